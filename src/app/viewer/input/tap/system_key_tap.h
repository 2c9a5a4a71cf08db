// The viewer's system-wide keyboard capture. While a session window is the active window, keys the
// window would never see (Super+Tab, the desktop's own shortcuts) go to the viewed Mac instead of
// acting here: a key grab (platform KeyGrab) takes every key at the absorbing levels and the
// system chords at the shortcuts level, on a thread of its own, where each key is decided. The
// rest (levels, the gate, delivery, the guards, the remote-input file) runs on the main thread.
#pragma once

#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/tap/pressed_keys.h"
#include "app/viewer/input/tap/remote_input_file.h"
#include "app/viewer/input/tap/tap_decider.h"
#include "app/viewer/input/tap/tap_policies.h"
#include "app/viewer/support/published.h"
#include "platform/defaults.h"
#include "platform/event_tap.h"
#include "platform/power_events.h"
#include "platform/session_events.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra::viewer {

class SystemKeyTap : public QObject {
public:
    using Level = TapDecider::Level;

    /// What the gate is made of, read on the main thread.
    struct GateFacts {
        bool appActive = false;
        bool seatWindowKey = false; ///< some session seat's window is the active window
        bool textFieldHasKeyboard = false; ///< one of the app's own text fields has the focus
        bool ownMenuOpen = false; ///< one of the app's own menus is open (Escape closes it)
    };

    struct Services {
        explicit Services(platform::Defaults settings)
            : defaults(std::move(settings))
        {
        }
        platform::Defaults defaults;
        std::shared_ptr<const TapDecider> decider; ///< none: the tap never starts
        /// Makes the grab (nullptr: the display or its extensions cannot be used).
        std::function<std::unique_ptr<platform::KeyGrab>(
            platform::KeyGrab::Decide, platform::KeyGrab::Notify)>
            makeGrab;
        std::function<GateFacts()> gateFacts;
        /// Hands a key to the seat whose window is active; the seat's id, or none when no seat took it.
        std::function<std::optional<std::string>(uint16_t code, bool down, uint64_t flags)> deliverKey;
        /// Sends a key to one seat (ups still owed to it).
        std::function<void(const std::string& seat, uint16_t code, bool down, uint64_t flags)> deliverKeyTo;
        std::function<bool()> trusted; ///< input may be taken and posted on this display
        std::function<bool()> keyboardQuiet; ///< no key or modifier is held on this desktop
        std::function<void(const std::string&)> log; ///< diagnostics log
        std::function<void(const std::string&)> systemLog;
        RemoteInputFile* remoteInput = nullptr;
        /// This desktop's lock signals: logind's "Lock" and "Unlock", the screen saver's
        /// "ScreenSaverOn" and "ScreenSaverOff" (none: not heard). Listened to from the first session.
        std::function<std::unique_ptr<platform::SessionEvents>()> lockEvents;
        /// Sleep and wake (none: not heard).
        std::function<std::unique_ptr<platform::PowerEvents>()> powerEvents;
        std::chrono::milliseconds watchdogInterval { 2000 };
        std::chrono::milliseconds heartbeatInterval { 500 };
        /// Scales the retry and cool-off delays (tests shorten them).
        double delayScale = 1.0;

        /// The app's: settings, the X11 grab on $DISPLAY, Qt's focus for the gate, the
        /// diagnostics and system logs, the shared remote-input file, and the capture rules over
        /// the shared sources, which it loads now and keeps current (settings, the dictation and
        /// key-binding apps' files). No seats until the session wiring sets them.
        static Services standard();
    };
    /// The gate as the app's widgets make it: active or not, a text field or a menu of its own
    /// holding the keyboard (no seat: the session wiring adds it).
    static GateFacts appGateFacts();
    /// Reads the gate again each time one of the app's menus opens or closes.
    void followAppMenus();

    explicit SystemKeyTap(Services services, QObject* parent = nullptr);
    ~SystemKeyTap() override;
    /// The app's one tap, made on first use with Services::standard().
    static SystemKeyTap& shared();
    Services& services() { return services_; }

    Published<Level> level { Level::off };
    Published<std::optional<std::string>> lockDropReason;
    Published<std::string> tapPointLabel { "not capturing" };
    Published<std::optional<std::string>> degradeReason;
    Published<std::optional<std::string>> withheldReason;

    /// The person's stored choice (never locked); setting it stores it and applies it.
    Level standingLevel() const;
    void setStandingLevel(Level level);

    void sessionDidStart();
    void sessionDidEnd();
    void setLevel(Level level);
    bool lock();
    void releaseLock(std::optional<std::string> reason);
    void toggleLock();
    void handKeyboardBack();
    void sync();
    /// Re-reads the gate (the app's activation, the active window, the focused text field).
    void refreshGate();
    /// A seat's leg ended or moved: the ups still owed to it are sent now.
    void seatLegEnded(const std::string& seat);
    /// Quit paths: lets the keyboard go at once, ends the session, writes the resting file state.
    void quitNow();

    bool tapRunning() const { return grab_ != nullptr; }
    /// The keyboard is left to this desktop's screen locker until the person is back in the window.
    bool standingAsideForLocker() const { return standAside_.aside(); }
    /// Whether a secure prompt holds the keyboard here (another client's grab; unknown counts as
    /// on). Never while this tap holds the whole keyboard itself: no prompt can hold it then.
    bool secureInputOn() const;
    int tapRetries() const { return tapRetries_; }
    bool degraded() const { return degraded_; }
    RemoteInputFile::State remoteInputState() const;
    /// The grab rows of this process as a tap list.
    static std::vector<TapOrder::Entry> systemTapList();
    static std::string processName(int64_t pid);
    static std::string secureInputHolder();
    /// The key-grab self test on $DISPLAY: 0 all cases pass, 1 a case failed, 2 not measured
    /// (the display refused a grab or cannot be used).
    static int selftestCLI();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What a session's start or end clears.
    void resetForSession(bool active);
    struct Mirror {
        Level level = Level::immersive;
        bool sessionActive = false;
        bool appActive = false;
        bool viewerKey = false;
    };

    void start();
    void stop();
    platform::KeyGrabMode modeFor(Level level) const;
    void requestMode();
    void publishRemoteInput();
    void changeLevel(Level next);
    void sendOwedUps();
    void onNotice(const platform::KeyGrabNotice& notice);
    void onTapHeld();
    void listenForLockers();
    void desktopLockSignal(const std::string& what);
    void endStandAsideIfBack();

    // Tap thread.
    platform::GrabVerdict handle(const platform::GrabbedKey& key);
    platform::GrabVerdict decide(const platform::GrabbedKey& key);
    void noteBodyTime(double ms);
    void hop(std::function<void()> work);

    void deliver(uint16_t code, bool down, uint64_t flags);
    void scheduleTapRetry();
    void watchdogTick();
    void checkHookHealth(std::optional<TapOrder::HookHealth> health);
    void checkTapOrder();
    void degrade(const std::string& reason, double coolOff);
    void logLine(const std::string& line) const;
    void systemLogLine(const std::string& line) const;

    Services services_;
    bool sessionActive_ = false;
    std::unique_ptr<platform::KeyGrab> grab_;
    platform::KeyGrabMode requested_ = platform::KeyGrabMode::none;
    bool heldReported_ = false;
    bool stalled_ = false;
    QTimer watchdog_;
    QTimer heartbeat_;
    QTimer rearmTimer_;
    PressedKeys pressed_;
    bool gateWasOpen_ = false;

    // Tap thread (the main thread touches them only while no grab exists, or under gateLock_).
    std::set<uint16_t> chordDowns_;
    KeyPairing pairing_; // the key-downs that stayed here, so their key-ups do too
    std::set<uint16_t> keptDowns_; // of those, the ones kept here for a reason
    std::set<std::string> localLogged_;
    ModifierHold modifierHold_;
    TapBudget budget_;

    mutable std::mutex gateLock_;
    Mirror mirror_;
    std::optional<bool> lastGateLogged_; // under gateLock_

    bool degraded_ = false;
    int withheldRebuilds_ = 0;
    bool withheldStandDown_ = false;
    bool lastEditingLogged_ = false;
    bool lastMenuLogged_ = false;
    std::optional<TapOrder::HookHealth> lastHookHealth_;
    int tapRetries_ = 0;
    bool tapRetryPending_ = false;
    std::map<int32_t, int> reseatsByRival_;
    int orderTick_ = 0;
    std::string lastOrderNote_;
    std::set<int32_t> heldOffLogged_;
    LockerStandAside standAside_;
    std::unique_ptr<platform::SessionEvents> lockEvents_;
    std::unique_ptr<platform::PowerEvents> powerEvents_;
    bool listeningForLockers_ = false;
};

} // namespace kovra::viewer
