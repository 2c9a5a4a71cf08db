// Screen control for an agent, on the main thread: decides each request (ScreenControlPolicy),
// asks the person with the consent panel when someone may be at the computer, records the lease,
// shows the control bar while it is live, and ends it the moment the person takes over (any
// input of theirs the hardware input clock sees, or Stop), the agent ends it, or it runs out.
// Only a fresh left click of the person at this computer answers the panels: the very press and
// release handed to the button, XInput 2 events (a client's XSendEvent never is, and a click with
// a sent copy of the same time is nobody's) whose source is a physical device, on a panel that has
// been in sight, in its place and as the app made it for a moment before it (a click too soon is
// refused and the panel says so). XTest input through the XTest devices never does, whoever made
// it: the agent's own ("AGNT"), another program's, or a viewer's, which this app posts through
// XTest. A program of the session that fakes input naming the physical device, or draws on the
// panel, is not told apart: X11 reports the first as that device's own and says nothing of the
// second; the panel says that another program of the session can answer it.
// The panel and bar are hidden from every capture from before they are shown.
#pragma once

#include "app/agent/screen_control_views.h"
#include "engine/agent/control_lease.h"
#include "engine/agent/screen_control_policy.h"
#include "platform/event_poster.h"
#include "platform/pointer_sources.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra {

class ScreenControl : public QObject {
public:
    struct ControlRefusal {
        int status = 0;
        std::string reason;
    };
    using Result = std::variant<ControlLease, ControlRefusal>;

    struct Services {
        std::function<std::optional<double>()> idleSeconds;
        std::function<bool()> screenLocked;
        ControlLeaseStore* leases = &ControlLeaseStore::shared();
        std::function<void(const std::string&)> log;
        /// Whether the person's input can be watched (the hardware input clock's tap runs).
        std::function<bool()> canWatch;
        /// The pointer, desktop coordinates (y down).
        std::function<std::optional<platform::DesktopPoint>()> pointer;
        std::function<ControlLease::Clock::time_point()> wallNow = [] { return ControlLease::Clock::now(); };
        /// The kind of an XInput 2 source device (default: asked of the X server).
        std::function<platform::InputSourceKind(uint16_t deviceId)> deviceKind;
        /// Judges a button's current release (default: clickVerdict with `deviceKind`).
        std::function<ScreenControlPolicy::ClickVerdict(PersonOnlyButton*, QWidget* panel)> isPerson;
        /// How long the consent panel waits before it declines by itself (the agent listener's
        /// limit for control/request is set from the same value).
        double consentSeconds = ScreenControlPolicy::consentTimeout;
    };

    static ScreenControl& shared();
    void configure(Services services);

    /// `minutes` already clamped; `done` gets exactly one result, on the main thread. Gives the
    /// ticket of a request left waiting for the person's answer, 0 for one answered at once.
    uint64_t request(const std::string& requester, const std::string& reason, int minutes,
        std::function<void(Result)> done);
    /// The agent of waiting request `ticket` stopped waiting (its connection closed): it is
    /// answered 410 and leaves the ask; the panel goes, unanswered and without a quiet period,
    /// once no request waits for it.
    void gaveUp(uint64_t ticket);
    bool endByAgent(const std::optional<std::string>& id);
    /// Whether the answer carrying a new lease `id` reached the agent that waited for it. Every
    /// waiting ask gets its own answer; the lease is withdrawn (ended, the bar says "You're in
    /// control.") only once none of the answers it went out in reached its agent.
    void heard(const std::string& id, bool reached);
    /// Ends the live lease `id` whose grant never reached its agent; false when that lease is not
    /// the live one.
    bool withdraw(const std::string& id);
    ControlLeaseStore& leases() const { return *services_.leases; }
    void allowClicked();
    void denyClicked();
    void stopClicked();

    /// Whether the click being handled on `button` is the person's own fresh left click: the very
    /// XInput 2 press and release Qt handed it (never a client's sent event), from a source device
    /// `deviceKind` calls physical, on a panel in sight whole and unchanged for a moment before it;
    /// too soon when only the last fails.
    static ScreenControlPolicy::ClickVerdict clickVerdict(PersonOnlyButton* button, QWidget* panel,
        const std::function<platform::InputSourceKind(uint16_t)>& deviceKind);
    /// One watched input (tap thread's type and marker) while a lease is live.
    void observe(platform::InputEventType type, int64_t marker);
    /// The bar's frame in desktop coordinates, from any thread; none without a bar.
    static std::optional<platform::DesktopRect> barFrameCG();
    /// Moves the bar to the other edge (an agent's click landed on it).
    void moveBarToOtherEdge();

    /// Requests waiting for the person's answer.
    size_t waiting() const { return pending_.size(); }
    QWidget* consentPanel() const { return consentPanel_; }
    ConsentView* consentView() const { return consentView_; }
    QWidget* barPanel() const { return barPanel_; }
    ControlBarView* barView() const { return barView_; }

private:
    ScreenControl() = default;
    void showConsent(const std::string& requester, const std::string& reason, int minutes);
    void consentTick();
    void answer(bool allowed, const std::string& why);
    bool start(const ControlLease& lease);
    void showBar(const ControlLease& lease);
    void hideBar(const QString& returned);
    bool installTakeoverWatch();
    void removeTakeoverWatch();
    void takeover(const std::string& how);
    void publishBarFrame();
    void registerExclusions();
    void followSight(QWidget* panel);
    void log(const std::string& line);
    // Logs a refused click on `what` ("an Allow", …) of the consent panel (`consent`) or the bar,
    // and says on the consent panel why, where the person can do something about it.
    void refused(ScreenControlPolicy::ClickVerdict verdict, const std::string& what, bool consent);

    struct Ask {
        std::string requester;
        std::string reason;
        int minutes = 10;
    };
    // The answers a new lease went out in, until one reached its agent or all were heard of.
    struct Handout {
        std::string id;
        size_t unheard = 0;
    };
    void handOut(const ControlLease& lease, size_t answers);

    Services services_;
    std::optional<Handout> handout_;
    QPointer<QWidget> consentPanel_;
    QPointer<ConsentView> consentView_;
    std::vector<std::pair<uint64_t, std::function<void(Result)>>> pending_;
    uint64_t nextTicket_ = 1;
    std::optional<Ask> pendingAsk_;
    double consentDeadline_ = 0;
    QPointer<QTimer> consentTimer_;
    QPointer<QWidget> barPanel_;
    QPointer<ControlBarView> barView_;
    QPointer<QWidget> fading_; // a bar showing its last words
    QPointer<QTimer> barTimer_;
    bool barAtBottom_ = false;
    int watchId_ = 0;
    static std::mutex frameLock_;
    static std::optional<platform::DesktopRect> barFrame_;
};

} // namespace kovra
