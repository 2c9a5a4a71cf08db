// The session's join-time signals to the host (floor hello, pointer sync) and the window's screen
// events that re-run the fit tick. Keys and gestures reach the host through the native session's
// tap path (NativeSession::keyFromTap).
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/seams/viewer_display.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/pointer_afterimage.h"

namespace kovra {

namespace {

std::string cursorBoolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// ---- join-time signals ------------------------------------------------------------------------

void TarnwellController::transmit(const nlohmann::json& message, bool reliable)
{
    if (stopped || !outboxOpen_)
        return;
    const auto verb = json_fields::stringField(message, "t").value_or("");
    if (reliable && (verb == "key" || verb == "click" || verb == "scroll" || verb == "text"))
        watches_.noteReliableInput(now());
    out_->transmit(message, reliable);
}

void TarnwellController::seatRejoined()
{
    notices_->post(SessionNotice::seatRejoined, deviceName);
}

void TarnwellController::floorHello()
{
    if (floorKnown || floorHelloAttempts > 2)
        return;
    ++floorHelloAttempts;
    const bool alone = room_->remoteParticipants().size() < 2;
    transmit({ { "t", "floor" }, { "a", alone ? "take" : "status" }, { "hello", true } });
    QTimer::singleShot(floorHelloAttempts == 1 ? 400 : 1200, this, [this] {
        if (!stopped)
            floorHello();
    });
}

void TarnwellController::syncRemoteCursor(bool force, const std::string& trigger, int attempt)
{
    if (stopped || phase->kind == PhaseKind::disconnected || !outboxOpen_)
        return;
    const bool afterimage
        = (deps_.afterimage ? *deps_.afterimage : viewer::PointerAfterimage::shared()).show();
    const bool hide = controlOn && !afterimage;
    if (!force && pointerHideAsked && *pointerHideAsked == hide)
        return;
    transmit({ { "t", "cursor" }, { "on", !hide } });
    pointerHideAsked = hide;
    log("tarnwell: cursor verb sent on:" + cursorBoolText(!hide) + " trigger=" + trigger
        + " attempt=" + std::to_string(attempt) + " canDrive=" + cursorBoolText(controlOn) + " afterimage="
        + cursorBoolText(afterimage) + " floorKnown=" + cursorBoolText(floorKnown) + " for " + deviceName);
}

void TarnwellController::syncRemoteCursorWithRetries(const std::string& trigger)
{
    for (auto& t : pointerRetryTimers_)
        delete t;
    pointerRetryTimers_.clear();
    pointerHideAsked.reset();
    syncRemoteCursor(true, trigger, 1);
    for (const auto& [ms, attempt] : { std::pair { 1200, 2 }, std::pair { 4000, 3 } }) {
        auto* t = new QTimer(this);
        t->setSingleShot(true);
        connect(t, &QTimer::timeout, this,
            [this, trigger, attempt = attempt] { syncRemoteCursor(true, trigger, attempt); });
        t->start(ms);
        pointerRetryTimers_.emplace_back(t);
    }
}

// ---- screen events ----------------------------------------------------------------------------

std::optional<TarnwellScreen::Key> TarnwellController::viewScreenKey() const
{
    if (viewScreenDisplayID == 0)
        return std::nullopt;
    return TarnwellScreen::keyOf(viewScreenDisplayID,
        deps_.screenFacts ? deps_.screenFacts(viewScreenDisplayID) : std::nullopt, viewWindowFullScreen);
}

void TarnwellController::viewScreenEvent(TarnwellScreen::Event event)
{
    if (event == TarnwellScreen::Event::displaysChanged)
        fitDisplaysChangedAt = now();
    const auto key = viewScreenKey();
    if (stopped || !connectedAt || !key)
        return;
    if (viewer::screenMadeForAnotherFit(viewScreenDisplayID))
        return;
    if (!fitAsked)
        return;
    const auto previous = fitEventScreen ? fitEventScreen : fitLastAskScreen;
    fitEventScreen = key->uuid;
    if (previous && *previous == key->uuid) {
        if (event != TarnwellScreen::Event::displaysChanged || fitScreenChange)
            return;
        fitScreenChange = TarnwellScreen::Change { now(), key->uuid, false, true, false };
    } else {
        fitScreenChange = TarnwellScreen::Change { now(), key->uuid,
            event == TarnwellScreen::Event::exitedFullScreen, false, false };
        log("tarnwell: this window is now on " + key->name + " (" + TarnwellScreen::reasonText(event)
            + "); the other computer follows at once [" + deviceName + "]");
    }
    for (int ms : { 50, 350, 700, 1200 })
        QTimer::singleShot(ms, this, [this] {
            if (!stopped && fitTick)
                fitTick(true);
        });
}

} // namespace kovra
