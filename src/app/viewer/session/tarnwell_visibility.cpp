// What the session tells the host about its window: hidden (the host idles its capture and the
// seat stays), visible again, or the system's screen-sharing viewer in front; the host lock's
// cover counts as hidden when nobody watches it. Also the cable display's tick, whose picture
// covers the video view, and the link tick treats as settling while it shows.
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "cable/cable_interface.h"

#include <QUrl>

namespace kovra {

namespace {

constexpr double kCableViaMemoSeconds = 5.0;

} // namespace

// ---- the window's visibility ------------------------------------------------------------------

void TarnwellController::windowVisibilityChanged(bool visible)
{
    if (watch.windowVisible == visible)
        return;
    watch.windowVisible = visible;
    applyWatch(watch.applyVisibility(now()));
}

void TarnwellController::visibilityLockStep()
{
    using Lock = viewer::WatchReport::Lock;
    const bool engaged = deps_.hostLockEngaged && deps_.hostLockEngaged();
    const bool watched = engaged && deps_.hostKeepaliveRunning && deps_.hostKeepaliveRunning();
    const Lock state = !engaged ? Lock::off : watched ? Lock::coveredWatched : Lock::coveredUnwatched;
    if (state == watch.lock)
        return;
    watch.lock = state;
    const auto action = watch.applyVisibility(now());
    // Nobody can see a covered screen that nobody views: the hidden report is due at once.
    if (state == Lock::coveredUnwatched)
        watch.hiddenSince = now() - 60;
    applyWatch(action);
}

void TarnwellController::followMeParked(bool parked)
{
    if (watch.followParked == parked)
        return;
    watch.followParked = parked;
    const auto action = watch.applyVisibility(now());
    // Nobody looks at a parked window: the hidden report is due at once.
    if (parked && !watch.visible)
        watch.hiddenSince = now() - 60;
    applyWatch(action);
}

void TarnwellController::screenSharingStep()
{
    const bool front = deps_.screenSharingInFront && deps_.screenSharingInFront();
    if (front == watch.screenSharingInFront)
        return;
    watch.screenSharingInFront = front;
    if (front)
        watch.screenSharingSince = now();
    else
        watch.screenSharingSince.reset();
}

std::optional<double> TarnwellController::pausedByHiddenFor() const
{
    if (!pause.at || (pause.ended && !watch.reportedHidden))
        return std::nullopt;
    return now() - *pause.at;
}

std::optional<double> TarnwellController::secondsSinceFrame() const
{
    const auto last = gate_->snapshot().last;
    if (!last)
        return std::nullopt;
    return now() - *last;
}

void TarnwellController::applyWatch(viewer::WatchReport::Action action)
{
    using Action = viewer::WatchReport::Action;
    switch (action) {
    case Action::none:
        return;
    case Action::hidden: {
        const bool ss = watch.reportedScreenSharing;
        log("tarnwell: window hidden for " + std::string(ss ? "2" : "60") + "s"
            + (ss ? " with the desktop's VNC viewer in front" : "") + "; telling " + deviceName
            + " to idle capture (seat stays connected)");
        transmit({ { "t", "watching" }, { "on", false }, { "ss", watch.screenSharingInFront } });
        pause.hiddenReported(now(), gate_->snapshot().last);
        return;
    }
    case Action::visible:
        pause.visibleReported();
        frozen.forgetProbe();
        log("tarnwell: window visible again; telling " + deviceName + " to resume capture");
        transmit({ { "t", "watching" }, { "on", true } });
        returnedFromAwayAt = now();
        awayHoldLogged = false;
        return;
    case Action::screenSharing:
        log("tarnwell: still hidden; the desktop's VNC viewer is "
            + std::string(watch.reportedScreenSharing ? "now" : "no longer") + " in front, telling "
            + deviceName);
        transmit({ { "t", "watching" }, { "on", false }, { "ss", watch.screenSharingInFront } });
        return;
    }
}

void TarnwellController::introduceWatching()
{
    if (phase->kind != PhaseKind::live || !hostHeardThisJoin || !hostCaps.count("watching"))
        return;
    if (!watch.visible || watch.introducedThisJoin)
        return;
    watch.introducedThisJoin = true;
    log("tarnwell: window in view at join; telling " + deviceName
        + " this seat is watching (clears any hidden word an earlier copy left)");
    transmit({ { "t", "watching" }, { "on", true } });
}

// ---- cable display ----------------------------------------------------------------------------

std::optional<std::string> TarnwellController::cableVia(const std::optional<std::string>& url)
{
    if (!url)
        return std::nullopt;
    const QUrl parsed(QString::fromStdString(*url));
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    const double t = now();
    if (cableViaMemo && cableViaMemo->ws == *url && t - cableViaMemo->at < kCableViaMemoSeconds)
        return cableViaMemo->via;
    const std::string host = parsed.host().toStdString();
    const auto link = cableDisplay.localLink(host);
    std::optional<std::string> via;
    if (link && cable::isCableInterface(link->interface))
        via = host;
    cableViaMemo = CableViaMemo { *url, via, t }; // a missing link is remembered too
    return via;
}

void TarnwellController::cablePictureChanged(bool shown)
{
    if (shown != watch.cablePicture) {
        watch.cablePicture = shown;
        if (shown)
            watch.cableEndedAt.reset();
        else
            watch.cableEndedAt = now();
    }
    // Back on the video picture: the frozen-picture watch starts over.
    if (!shown)
        frozen.forgetProbe();
}

void TarnwellController::cableDisplayTick()
{
    const double t = now();
    if (!cableDisplay.onPicture) {
        cableDisplay.deviceName = deviceName;
        cableDisplay.onPicture = [self = QPointer<TarnwellController>(this)](QWidget* view) {
            if (!self)
                return;
            if (self->showCablePicture)
                self->showCablePicture(view);
            self->cablePictureChanged(view != nullptr);
        };
    }
    const auto via = cableVia(connectedWs);
    const bool eligible = cableDisplay.enabled() && via && phase->kind == PhaseKind::live && hostHeardThisJoin
        && *revealed && hostCaps.count("cableDisplay") && !watch.reportedHidden
        && !(leaseShadeShown && leaseShadeShown());
    // The client's own messages take the session's send path.
    auto send = [self = QPointer<TarnwellController>(this)](const nlohmann::json& message) {
        if (self)
            self->transmit(message, true);
    };
    cableDisplay.tick({ eligible, via, watch.visible, t }, send);
    // While the cable carries the picture, the picture counts as arriving.
    if (cableDisplay.isLive())
        SessionTelemetry::shared().pictureCarriedByCable(deviceId);
}

void TarnwellController::cableDisplayMessage(const nlohmann::json& message)
{
    cableDisplay.handle(message, cableVia(connectedWs), now());
}

} // namespace kovra
