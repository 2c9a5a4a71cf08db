// The session's picture reveal poll and its once-a-second statistics tick: the host's
// introduction asks, presence, the session telemetry and the receive-stage diagnostics.
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/seams/usage_journal.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "engine/input/input_clocks.h"
#include "parlane/track/remote_video_track.h"

namespace kovra {

// ---- ticks ------------------------------------------------------------------------------------

void TarnwellController::startRevealPoll()
{
    delete revealPoll_;
    revealPoll_ = repeating(0.1, &TarnwellController::revealTick);
}

void TarnwellController::revealTick()
{
    const bool gapWasOpen = reveal_.pictureGapStartedAt.has_value();
    PictureReveal::Context context;
    context.now = now();
    context.viewWidth = viewPixelWidth;
    context.connectStartedAt = connectStartedAt;
    context.deviceName = deviceName;
    context.log = [this](const std::string& line) { log(line); };
    context.firstFrame = [this](long long ms) {
        UsageStoreSim::shared().firstFrame(UsageStore::sessionKey(deviceId, deviceName), ms);
    };
    const auto outcome = reveal_.tick(gate_->snapshot(), context);
    if (!outcome.sawFrame)
        return;
    if (*connectStage < 5)
        connectStage.set(4);
    manualIntentAt.reset();
    if (gapWasOpen && !reveal_.pictureGapStartedAt) {
        // The picture is back: the link trouble is over and the ladder starts from the bottom.
        regeneratingSince.reset();
        rejoinAttempts = 0;
        linkTroubleAttempt.set(std::nullopt);
    }
    if (reveal_.revealed)
        revealed.set(true);
    if (outcome.stop) {
        delete revealPoll_;
        revealPoll_ = nullptr;
    }
}

RxFields TarnwellController::readReceiveStages()
{
    return rx_.read(videoTrack_ ? videoTrack_->statistics() : nullptr, now(), wallSeconds());
}

void TarnwellController::statsTick()
{
    if (!hostHeardThisJoin && phase->kind == PhaseKind::live && connectedAt && now() - *connectedAt >= 3
        && hostIntroAsks <= 5 && (!hostIntroAskedAt || now() - *hostIntroAskedAt >= 5)) {
        ++hostIntroAsks;
        hostIntroAskedAt = now();
        log("tarnwell: " + deviceName + " has not said what it offers "
            + std::to_string(static_cast<long long>(now() - *connectedAt))
            + " s after connecting; asking it to (ask " + std::to_string(hostIntroAsks) + " of 6)");
        transmit({ { "t", "listDisplays" } });
    }
    const bool presenceEligible
        = phase->kind == PhaseKind::live && hostHeardThisJoin && hostCaps.count("hereIdle");
    std::optional<std::vector<double>> idles;
    if (presenceEligible) {
        const bool hands = hostCaps.count("lease") > 0;
        if (deps_.idles) {
            idles = deps_.idles(hands);
        } else {
            HardwareInputClock::start();
            idles = hands ? HardwareInputClock::handsIdlesNow() : HardwareInputClock::idlesNow();
        }
    }
    watches_.presenceTick(presenceEligible, idles, now());

    const auto snap = gate_->snapshot();
    const int renderedFps = snap.frames - lastStatFrames;
    lastStatFrames = snap.frames;
    const std::string res
        = snap.w > 0 ? std::to_string(snap.w) + "\u00d7" + std::to_string(snap.h) : RxFields::dash;
    const std::string fps = snap.w > 0 ? std::to_string(renderedFps) : RxFields::dash;
    RxFields f = readReceiveStages();
    nlohmann::ordered_json telemetry;
    telemetry["label"] = "native \u00b7 connected";
    telemetry["rtt"] = f.rtt;
    telemetry["kbps"] = f.kbps;
    telemetry["cal"] = RxFields::dash;
    telemetry["rec"] = "0";
    telemetry["res"] = res;
    telemetry["fps"] = fps;
    SessionTelemetry::shared().update(telemetry.dump());
    lastTelemetryLine = telemetry.dump();

    if (snap.w <= 0 || (lastDiagAt && now() - *lastDiagAt < 5))
        return;
    lastDiagAt = now();
    log(RxStages::diagLine(renderedFps, snap.w, snap.h, f));
    if (rx_.lastRx() && RxStages::rawLineDue(diagTick, f, renderedFps, true))
        log(RxStages::rawLine(*rx_.lastRx(), rx_.rxTrace()));
    ++diagTick;
}

} // namespace kovra
