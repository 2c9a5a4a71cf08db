// The host screen: the permanent or substitute screen for the capture, the capture's request for
// one when it lists no display, the grant button, the screen-change handler and the debounced
// display re-send.
#include "app/host/cards/fit_return_prompt.h"
#include "app/host/display_keepalive.h"
#include "app/host/headless_display.h"
#include "app/host/host_controller.h"
#include "app/host/host_legs.h"
#include "app/host/screen_mode_keeper.h"
#include "app/host/viewing_devices.h"
#include "app/host/virtual_display_bridge.h"
#include "engine/displays/fit_state.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_control.h"
#include "engine/streamer/screen_streamer.h"
#include "platform/thread_handover.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

namespace kovra {

std::uint32_t HostController::ensureHostScreen()
{
    HeadlessDisplay* screens = services_.headless.get();
    if (!screens)
        return 0;
    const platform::Defaults defaults = services_.defaults;
    const auto permanentAllowed = [defaults] {
        return !defaults.contains("hostmode.permanentScreen")
            || defaults.boolValue("hostmode.permanentScreen");
    };
    const bool allowed = permanentAllowed();
    const bool isolated = hostIsolated_;
    screens->isolatedNow = isolated;
    screens->permanentPolicy = [screens, permanentAllowed] {
        return std::pair<bool, bool> { screens->isolatedNow, permanentAllowed() };
    };
    if (const std::uint32_t id = screens->ensurePermanent(isolated, allowed, 60)) {
        const auto size = screens->actualSize();
        log("hostmode: permanent screen " + std::to_string(id) + " up — " + std::to_string(size.pixelW) + "x"
            + std::to_string(size.pixelH) + " px, " + std::to_string(size.pointW) + "x"
            + std::to_string(size.pointH) + " pt, ceiling " + std::to_string(kovra_virtual_display_ceiling())
            + " px; sizes change in place and it is never torn down — " + screens->note());
        return id;
    }
    log("hostmode: no permanent screen on this computer — " + screens->permanentWhyNot(isolated, allowed));
    return screens->ensure(std::nullopt, std::nullopt, 60, isolated, true);
}

bool HostController::makeScreenForCapture()
{
    HeadlessDisplay* screens = services_.headless.get();
    if (!screens)
        return false;
    const auto displays = screens->onlineDisplays();
    const bool lidClosed = screens->clamshellClosed();
    if (!displays)
        return false;
    if (!hostShareable_ || !publishing_ || screens->active != 0)
        return false;
    for (const OnlineDisplay& display : *displays)
        if (showableDisplay(display, lidClosed))
            return false;
    const std::string lid = lidClosed ? "closed" : "open";
    const std::uint32_t id = ensureHostScreen();
    if (id == 0) {
        log("hostmode: capture found no display (lid " + lid + "), and no stand-in could be made — "
            + screens->note());
        return false;
    }
    virtualDisplayID_ = id;
    log("hostmode: capture found no display (lid " + lid + ", " + std::to_string(displays->size())
        + " online, none showable) → stand-in screen " + std::to_string(id) + " made for the viewer");
    return true;
}

void HostController::requestScreen()
{
    // This desktop asks no one: reading the content once is what registers a capture client
    // elsewhere, and the poll below notices the display opening.
    if (auto count = services_.countDisplays)
        QThreadPool::globalInstance()->start(platform::handedOver([count] { (void)count(); }));
    pollPermissions();
}

void HostController::screensChanged()
{
    // A monitor unplugged and plugged back, or the stand-in screen's coming and going, may leave
    // the screens in other modes: the keeper puts them back.
    if (services_.screenModes)
        services_.screenModes->screensChanged();
    HeadlessDisplay* screens = services_.headless.get();
    // A fit screen shaped for a viewer, or our own resize, changes the screens on purpose.
    if (FitState::shared().holder() || (screens && screens->isResizing))
        return;
    resendDisplaysSoon("the computer's screens changed");
    if (!screens)
        return;
    if (screens->active != 0) {
        if (screens->reconcile(hostIsolated_)) {
            log("hostmode: a real screen is back — virtual display removed (verified)");
            virtualDisplayID_ = 0;
            resendDisplaysSoon("the stand-in screen was removed");
            return;
        }
        if (!hostIsolated_ && screens->monitorArrived())
            log("hostmode: screens changed, virtual display " + std::to_string(screens->active)
                + " still up — " + kovra_virtual_display_last_destroy_note());
        return;
    }
    if (!publishing_ || !hostShareable_)
        return;
    const auto [isolated, allowed] = screens->permanentPolicy ? screens->permanentPolicy()
                                                              : std::pair<bool, bool> { hostIsolated_, true };
    if (const std::uint32_t id = screens->ensurePermanent(isolated, allowed, 60)) {
        virtualDisplayID_ = id;
        log("hostmode: permanent screen " + std::to_string(id) + " made after this computer's screens changed — "
            + screens->note());
    }
}

void HostController::resendDisplaysSoon(const std::string& reason)
{
    displaysResendReason_ = reason;
    if (displaysResend_) {
        displaysResend_->start(services_.timings.displaysResendDelay);
        return;
    }
    displaysResend_ = new QTimer(this);
    displaysResend_->setSingleShot(true);
    connect(displaysResend_, &QTimer::timeout, this, [this] {
        for (const auto& leg : allPublishers())
            leg->resendDisplays(displaysResendReason_);
    });
    displaysResend_->start(services_.timings.displaysResendDelay);
}

void HostController::installScreenHooks()
{
    QPointer<HostController> self(this);
    ScreenStreamer::setMakeScreenWhenNone([self] { return self ? self->makeScreenForCapture() : false; });
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui)
        return;
    const auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &HostController::screensChanged);
    };
    for (QScreen* screen : QGuiApplication::screens())
        watch(screen);
    connect(gui, &QGuiApplication::screenAdded, this, [this, watch](QScreen* screen) {
        watch(screen);
        screensChanged();
    });
    connect(gui, &QGuiApplication::screenRemoved, this, [this](QScreen*) { screensChanged(); });
}

} // namespace kovra
