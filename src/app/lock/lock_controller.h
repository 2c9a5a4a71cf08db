#pragma once
// Kovra Lock's controller: puts the host lock up (covers on every screen, the computer's own
// keyboards and pointers held by the input gate, the display kept awake, the lock flag kept fresh
// for the watchdog) and takes it down (the password typed at the computer, or a viewer's request
// through the lock bridge). Main thread only, except `engagedNow()`.

#include "app/lock/local_key_watch.h"
#include "app/lock/lock_covers.h"
#include "app/lock/lock_flag_writer.h"
#include "app/lock/lock_gate.h"
#include "app/lock/lock_policy.h"
#include "app/lock/lock_rules.h"
#include "app/lock/secure_input_rule.h"
#include "app/lock/trust_decision.h"
#include "app/lock/watchdog_link.h"
#include "app/shell/kovra_lock_flag.h"
#include "platform/biometrics.h"
#include "platform/peer_process.h"
#include "platform/power.h"
#include "platform/screen_locker.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class KovraLockController : public QObject {
    Q_OBJECT
public:
    /// What the controller uses; every member has a working default (the real facilities).
    struct Dependencies {
        std::function<std::unique_ptr<KovraLockCovers>()> makeCovers;
        KovraLockGate::Starter startGate;
        /// Checks a password, wiping it; blocking (runs on a worker thread).
        std::function<bool(std::string& password)> checkPassword;
        /// The system's lock screen; blocking (runs on a worker thread).
        std::function<platform::ScreenLockOutcome()> lockScreen;
        std::function<platform::BatteryState()> battery;
        std::function<bool()> viewerConnected;
        /// Keeps the display awake while engaged: hold returns a token, release drops it.
        std::function<uint32_t()> holdAwake;
        std::function<void(uint32_t)> releaseAwake;
        std::function<double()> uptime;
        std::function<double()> wallClock;
        std::function<void(const std::string&)> log; ///< one line, already prefixed "kovra lock: "
        std::optional<std::filesystem::path> flagFolder;
        /// Publishes the covers' window ids to the screen capture.
        std::function<void(std::set<uint32_t>)> excludeFromCapture;
        /// The fingerprint read (Touch ID's place); simulated on Linux.
        std::shared_ptr<platform::Biometrics> biometrics;
        /// Another client holds the keyboard grab (a password prompt); read once a second.
        std::function<bool()> secureInput;
        /// The keyboard grab is this app's own (one of its popups is open).
        std::function<bool()> ownKeyboardGrab;
        /// Seconds since this app last posted a viewer's input (+inf when never).
        std::function<double()> engineRemoteAge;
        std::function<bool()> strictSecureInput;
        std::function<KovraLockMode()> mode;
        /// The network watch's verdict, accepting a reading up to `maxAge` seconds old.
        std::function<KovraLockTrust(double maxAge)> currentTrust;
        /// Seconds since the last trusted network went away; none when unknown.
        std::function<std::optional<double>()> lostTrustAgo;
        /// Seconds since the last input made at this computer's own devices; none when the
        /// input clock does not run.
        std::function<std::optional<double>()> localIdle;
        /// The system's lock screen is up (logind's LockedHint); blocking, worker thread.
        std::function<bool()> systemLocked;
        std::function<long long()> idleMinutesSetting;
        /// Wall seconds at which this computer booted.
        std::function<double()> bootedAt;
        /// The watchdog's heartbeat runs (fresh and its process alive).
        std::function<bool()> watchdogAlive;
        std::function<bool()> watchdogNeedsRepair;
        /// Where kovra-sentinel is registered (the user's systemd by default).
        std::shared_ptr<platform::ServiceRegistry> services;
        /// Only an installed copy registers the watchdog (default: decided from the program's folder).
        std::optional<bool> mayRegisterWatchdog;
        /// Starts the passive grab of Control+Alt+Super+L; `pressed` runs on the main loop. Returns
        /// what keeps the grab alive (null when it could not be taken) and says why in `failure`.
        std::function<std::shared_ptr<void>(std::function<void()> pressed, std::string* failure)> grabHotKey;
        /// The desktop's own key-press counter (`KeyCounter`); none while it does not run.
        std::function<std::optional<uint32_t>()> systemKeyDowns;
        /// Key presses this app posted for its viewers.
        std::function<uint64_t()> postedKeyDowns;
        /// The local key watch's mode from its two settings.
        std::function<KovraLockLocalKeyWatch::Mode()> keyWatchMode;
        /// Releases the modifiers the session still holds but this desk did not (after the gate
        /// stopped); none when nothing was stale.
        std::function<std::optional<platform::ModifierResync>(uint64_t seenHeld)> resyncModifiers;
        /// Whether Caps Lock is on in the session now (read as the lock goes up).
        std::function<bool()> sessionCapsLock;
        /// The process showing the desktop's lock screen now; blocking, worker thread.
        std::function<std::shared_ptr<platform::PeerProcess>()> findLockScreen;
        /// A line for the viewers about the lock (the lock bridge's).
        std::function<void(const std::string&)> tellViewers;
        /// A line for the person at this computer, in a window on its screen.
        std::function<void(const std::string&)> tellHere;
    };

    static KovraLockController& shared();
    explicit KovraLockController(Dependencies deps = {}, QObject* parent = nullptr);
    ~KovraLockController() override;

    /// Process-wide: the lock is up (the quit gate and the updater read it from any thread).
    static bool engagedNow();

    bool engaged() const { return engaged_; }
    /// Launch wiring, once: the bridge's hooks, and a flag or float record left by a run that died.
    void start();
    void engage(const std::string& by, bool fromViewer, bool force);
    void release(const std::string& reason);
    /// Gives this desk's devices back (the gate stops), then lets go of the modifiers the session
    /// still holds that this desk did not, such as a viewer's Shift whose release never came. The
    /// release and a quit while engaged both end the gate this way.
    void giveInputBack();

    /// The gate's callbacks (public for the drivers of tests).
    void key(const LockKey& key);
    void pointer(const KovraLockGate::Pointer& pointer);
    void noteLocalActivity();
    void capsLock(bool on);

    /// Hands the computer to the system's lock screen; the host lock is released only once that
    /// lock confirmed. Until the person unlocks that lock screen the computer stays handed over:
    /// when it goes away by other means, Kovra Lock comes back on.
    void fallBackToSystemLock(const std::string& reason);
    /// The computer was handed to the desktop's lock screen and nobody has unlocked it yet.
    bool handedOver() const { return handOver_.has_value(); }

    /// Re-arms idle locking from the mode and the idle minutes (launch and every settings change).
    void applySettings();
    /// One idle pass (every 5 s while armed; public for tests on a manual clock).
    void idleTick();
    bool idleArmed() const { return idleTimer_.isActive(); }
    /// An idle pass waits for the system lock screen's state.
    bool idleChecking() const { return idleChecking_; }
    /// At launch, after a restart that left the lock on: the system's lock screen, or none on a
    /// trusted network; the flag is cleared either way. `deadline` is on the uptime clock.
    void decideBootLock(int32_t previousPid, double deadline);
    /// The hot key was pressed (the grab calls it on the main loop).
    void hotKeyPressed();
    /// Whether the lock currently gives up the keyboard to a remote person's password prompt.
    bool secureYielding() const { return secureYielding_; }
    bool foregroundFightOver() const { return fight_.over; }
    bool engagedForUntrustedNetwork() const { return engagedForUntrustedNetwork_; }
    /// Starts one registration pass of the watchdog unless one runs.
    void ensureWatchdogRegistered();
    const std::string& watchdogStatus() const { return watchdogStatus_; }
    bool watchdogPassInFlight() const { return watchdogPassInFlight_; }
    const KovraLockLocalKeyWatch& localKeyWatch() const { return localKeys_; }

signals:
    /// A watchdog registration pass finished (tests wait for it).
    void watchdogChecked();

public:
    const KovraLockCoverState& coverState() const { return coverState_; }
    const KovraLockBackoff& backoff() const { return backoff_; }
    KovraLockGate& gate() { return *gate_; }
    KovraLockCovers* covers() { return covers_.get(); }
    /// One pass of the 0.1 s tick (public for tests on a manual clock).
    void tick();
    /// The flag with this process's pid and a fresh heartbeat; with `wait`, once it is on disk.
    void writeFlag(bool locked, bool wait = true);

signals:
    void engagedChanged(bool engaged);
    /// A password check finished (tests wait for it).
    void checked(bool ok);

private:
    void log(const std::string& text);
    void showField();
    void showWait(double wait);
    void submit(const std::string& password);
    void verdict(bool ok);
    void lockScreenThen(std::function<void(const platform::ScreenLockOutcome&)> then);
    void reattachLeftovers();
    void startTouchID();
    void setTouchArmed(bool armed);
    void refreshTouchID(const std::string& why);
    void touchReply(int generation, bool ok, const std::string& error);
    double now() const { return deps_.uptime(); }
    void secureInputStep(double t);
    /// One reading of the local key watch (mode step first); returns the watch's `found` before it.
    int64_t localKeyWatchStep(double t, KovraLockLocalKeyWatch::Mode mode);
    void resetLocalKeyWatch();
    void logLocalKeyWatchStretch(KovraLockLocalKeyWatch::Mode mode);
    void askForTheForeground(double t);
    void confirmWatchdog(double deadline);
    void beginHandOver(const std::string& reason);
    void watchHandOver();
    void lockScreenGone(const KovraLockFlag::LockScreenSeen& seen);
    void tellBrokenAtLaunch();
    void clearBootFlag(const std::string& note);
    void installHotKey();
    void restartIdleClock() { idleClockAt_ = now(); }

    Dependencies deps_;
    std::unique_ptr<KovraLockGate> gate_;
    std::unique_ptr<KovraLockCovers> covers_;
    std::unique_ptr<LockFlagWriter> flagWriter_;
    bool engaged_ = false;
    bool started_ = false;
    KovraLockCoverState coverState_;
    std::string password_;
    KovraLockBackoff backoff_;
    QTimer ticker_;
    double engagedAt_ = 0; ///< wall clock
    double lastBeat_ = 0;
    double lastReassert_ = 0;
    double lastPowerCheck_ = 0;
    KovraLockPowerWatch powerWatch_;
    double fieldAwakeUntil_ = 0;
    double lastCaret_ = 0;
    bool keyLogged_ = false;
    bool clickLogged_ = false;
    bool checking_ = false;
    bool handingOver_ = false;
    uint32_t awake_ = 0;
    int hotPosted_ = 0; ///< the input clock observer
    // Touch ID (the fingerprint read): the read listening now (0 = none) and its bookkeeping.
    uint64_t touchRead_ = 0;
    bool touchArmed_ = false;
    int touchGeneration_ = 0;
    std::string touchLastUnavailable_;
    double lastTouchCheck_ = 0;
    double touchStartedAt_ = 0;
    bool touchRefreshLogged_ = false;
    // Keyboard ownership while another client holds the keyboard.
    bool secureNow_ = false;
    bool secureYielding_ = false;
    double secureYieldSince_ = 0;
    double lastSecureLog_ = 0;
    bool foregroundWanted_ = false;
    double foregroundWantedSince_ = 0;
    int foregroundAsks_ = 0;
    double lastForegroundAskAt_ = 0;
    KovraLockForegroundFight fight_;
    // The local key watch and what it stood at when the current yield began.
    KovraLockLocalKeyWatch localKeys_;
    std::optional<KovraLockLocalKeyWatch::Mode> lastWatchMode_;
    double localKeyAt_ = 0;
    int localKeyLogs_ = 0;
    int watchReadings_ = 0;
    int watchSkipped_ = 0;
    uint64_t watchPostedAtLock_ = 0;
    int64_t watchGateAtLock_ = 0;
    int64_t yieldFoundAtStart_ = 0;
    uint64_t yieldPostedAtStart_ = 0;
    int yieldReadingsAtStart_ = 0;
    int yieldSkippedAtStart_ = 0;
    // Idle locking and the trusted-network release.
    QTimer idleTimer_;
    double idleClockAt_ = 0;
    bool idleTrustLogged_ = false;
    bool idleBlipLogged_ = false;
    bool idleChecking_ = false;
    bool engagedForUntrustedNetwork_ = false;
    double lastTrustRecheck_ = 0;
    std::shared_ptr<void> hotKey_;
    // The hand-over to the desktop's lock screen, watched until someone unlocks it.
    struct HandOver {
        std::string reason;
        std::shared_ptr<platform::PeerProcess> locker;
        std::string lockerName; ///< "i3lock (pid 812)"
    };
    std::optional<HandOver> handOver_;
    QTimer handOverTimer_;
    bool handOverReading_ = false;
    // The watchdog link.
    std::shared_ptr<KovraLockWatchdogLink> watchdog_;
    std::string watchdogStatus_ = "not checked";
    double launchedAt_ = 0;
    double lastWatchdogAttemptAt_ = -1'000'000;
    int watchdogAttempts_ = 0;
    bool watchdogPassInFlight_ = false;
    bool watchdogSeen_ = false; ///< this lock's watchdog was seen running; the tick watches it goes on

    double lastWatchdogLookAt_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra
