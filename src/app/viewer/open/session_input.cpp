#include "app/viewer/open/session_input.h"

#include "app/shell/diag_log.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/input/banner_hush.h"
#include "app/viewer/input/host_lock_coordinator.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/viewer_seats.h"
#include "platform/defaults.h"

#include <QApplication>
#include <QGuiApplication>

namespace kovra::viewer {

namespace {

void sessionInputLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

bool settingOr(const char* key, bool fallback)
{
    const auto settings = platform::Defaults::standard();
    return settings.contains(key) ? settings.boolValue(key) : fallback;
}

} // namespace

// The full-screen lock reaches the key tap through this.
class SessionInput::LockPort final : public KeyLockPort {
public:
    explicit LockPort(SystemKeyTap& tap)
        : tap_(tap)
    {
    }
    CaptureLevel level() const override { return tap_.level.get(); }
    bool lock() override { return tap_.lock(); }
    void releaseLock() override { tap_.releaseLock(std::nullopt); }
    std::optional<std::string> lockDropReason() const override { return tap_.lockDropReason.get(); }

private:
    SystemKeyTap& tap_;
};

SessionInput& SessionInput::shared()
{
    static SessionInput* input
        = new SessionInput(SystemKeyTap::shared(), QtGestureSource::platformSupported());
    return *input;
}

SessionInput::SessionInput(SystemKeyTap& keyTap, bool gesturesSupported, QObject* parent)
    : QObject(parent)
    , keyTap_(keyTap)
    , gesturesSupported_(gesturesSupported)
    , gestures_([] { return static_cast<GestureSeat*>(ViewerSeats::shared().keySeat()); }, sessionInputLine)
    , gestureSource_(new QtGestureSource(gestures_, this))
    , lockPort_(std::make_unique<LockPort>(keyTap))
{
    // The tap's gate opens only while a session seat's window is the active window; what it
    // takes goes to that seat, and ups still owed go to the seat that had the downs.
    auto& services = keyTap_.services();
    auto facts = services.gateFacts;
    services.gateFacts = [facts] {
        SystemKeyTap::GateFacts gate = facts ? facts() : SystemKeyTap::GateFacts {};
        gate.seatWindowKey = ViewerSeats::shared().keySeat() != nullptr;
        return gate;
    };
    services.deliverKey = [](uint16_t code, bool down, uint64_t flags) {
        return ViewerSeats::shared().deliverKey(code, down, flags);
    };
    services.deliverKeyTo = [](const std::string& seat, uint16_t code, bool down, uint64_t flags) {
        ViewerSeats::shared().deliverKeyTo(seat, code, down, flags);
    };
    levelWatch_ = keyTap_.level.subscribe([this](const CaptureLevel& level) {
        for (auto& [window, attached] : windows_)
            if (attached.lock)
                attached.lock->levelChanged(level);
        syncGestures();
    });
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        connect(app, &QApplication::focusChanged, this, [this] { refreshGates(); });
        connect(app, &QGuiApplication::applicationStateChanged, this, [this] { refreshGates(); });
    }
}

SessionInput::~SessionInput()
{
    levelWatch_.reset();
    for (auto& [window, attached] : windows_)
        ViewerSeats::shared().remove(window);
}

void SessionInput::attach(QWidget* window, const std::shared_ptr<NativeSession>& session)
{
    if (!window || !session || windows_.contains(window))
        return;
    const std::weak_ptr<NativeSession> weak = session;
    Attached attached;
    attached.seat = ViewerSeats::shared().add(
        window, "native",
        [weak](std::int64_t code, bool down, std::uint64_t flags) {
            if (auto s = weak.lock())
                s->keyFromTap(code, down, flags, false);
        },
        [weak](std::int64_t code, bool down, std::uint64_t flags) {
            if (auto s = weak.lock())
                s->keyFromTap(code, down, flags, true);
        },
        [weak](const std::string& json) {
            auto s = weak.lock();
            return s && s->jsonFromTap(json);
        });
    gestureSource_->watch(window);
    // While the tap holds the whole keyboard for this window, no secure prompt can hold it.
    session->channel().secureInputOn = [&tap = keyTap_] { return tap.secureInputOn(); };

    HostLockCoordinator::Parts parts { .keyTap = lockPort_.get(),
        .hush = &DesktopBannerHush::shared(),
        .defaults = platform::Defaults::standard(),
        .frameAge = [weak]() -> std::optional<double> {
            auto s = weak.lock();
            return s ? s->frameAge() : std::nullopt;
        },
        // A tab behind another in its host is not focused though the host window is.
        .focused =
            [view = QPointer<QWidget>(window)] {
                return view && view->isActiveWindow() && view->isVisible()
                    && QGuiApplication::applicationState() == Qt::ApplicationActive;
            },
        .log = sessionInputLine,
        .pollMs = 1000 };
    attached.lock = std::make_unique<HostLockCoordinator>(
        window, session->controller().deviceId, session->controller().deviceName, std::move(parts));

    const bool first = windows_.empty();
    windows_.emplace(window, std::move(attached));
    if (first)
        keyTap_.sessionDidStart();
    else
        keyTap_.refreshGate();
    syncGestures();
    refreshGates();
}

void SessionInput::detach(QWidget* window)
{
    const auto found = windows_.find(window);
    if (found == windows_.end())
        return;
    if (found->second.lock)
        found->second.lock->sessionClosed();
    // Keys forwarded down go up on this host before its session stops.
    keyTap_.seatLegEnded(found->second.seat);
    windows_.erase(found);
    if (windows_.empty())
        keyTap_.sessionDidEnd();
    ViewerSeats::shared().remove(window);
    keyTap_.refreshGate();
    syncGestures();
    refreshGates();
}

void SessionInput::syncGestures()
{
    GestureTapFacts facts;
    facts.sessionActive = !windows_.empty();
    facts.enabled = settingOr("viewer.capture.gestures", true);
    facts.supported = gesturesSupported_;
    facts.level = keyTap_.level.get();
    facts.trace = settingOr("viewer.gesture.trace", false);
    gestures_.sync(facts);
}

void SessionInput::refreshGates()
{
    gestures_.setGate(QGuiApplication::applicationState() == Qt::ApplicationActive,
        ViewerSeats::shared().keySeat() != nullptr);
}

} // namespace kovra::viewer
