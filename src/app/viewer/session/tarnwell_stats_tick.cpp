// The session's picture reveal poll and its once-a-second statistics tick: the host's
// introduction asks, presence, the session telemetry, the receive-stage diagnostics and the
// automatic quality they feed.
#include "app/journal/usage_store.h"
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/picture/present_stages.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/connect_timeline.h"
#include "engine/input/input_clocks.h"
#include "parlane/track/remote_video_track.h"

#include <algorithm>

namespace kovra {

namespace {

// The figures the automatic quality reads, from the round's printed receive fields. Its loss is
// the link's before repair, over the whole round: a packet resent in time still tells of the link.
viewer::RxFields decisionFields(const RxFields& f)
{
    viewer::RxFields out;
    out.srcFps = f.srcFps;
    out.rtt = f.rtt;
    out.jitterMs = f.jitterMs;
    out.loss = f.linkLoss;
    out.jbufMs = f.jbufMs;
    out.jbufTargetMs = f.jbufTargetMs;
    out.decodeMs = f.decodeMs;
    out.packetsExpected = f.linkPacketsExpected;
    out.stallMs = f.stallMs;
    return out;
}

} // namespace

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
        UsageStore::shared().firstFrame(UsageStore::sessionKey(deviceId, deviceName), ms);
    };
    context.hasTrack = videoTrack_ != nullptr;
    context.trackSubscribedAt = subscribedAt;
    context.pictureOnView = viewHoldsPicture.value_or(true);
    const auto outcome = reveal_.tick(gate_->snapshot(), context);
    if (!outcome.sawFrame)
        return;
    viewer::ConnectTimeline::shared().step(deviceId.value_or(""), "first frame decoded");
    if (*connectStage < 5)
        connectStage.set(4);
    manualIntentAt.reset();
    if (gapWasOpen && !reveal_.pictureGapStartedAt) {
        // The picture is back: the link trouble is over and the ladder starts from the bottom.
        regeneratingSince.reset();
        rejoinAttempts = 0;
        HostBack::forget(hostBack_);
        linkTroubleAttempt.set(std::nullopt);
        pressStep.set("");
        // A gap past a minute marked the session failed while it kept trying (an ended one is
        // stopped): the picture that came back makes it live again.
        if (phase->kind == PhaseKind::failed && !stopped)
            phase.set({ PhaseKind::live, {} });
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

std::pair<bool, std::optional<std::vector<double>>> TarnwellController::presenceFacts() const
{
    const bool eligible = phase->kind == PhaseKind::live && hostHeardThisJoin && hostCaps.count("hereIdle");
    std::optional<std::vector<double>> idles;
    if (eligible) {
        const bool hands = hostCaps.count("lease") > 0;
        if (deps_.idles) {
            idles = deps_.idles(hands);
        } else {
            HardwareInputClock::start();
            idles = hands ? HardwareInputClock::handsIdlesNow() : HardwareInputClock::idlesNow();
        }
    }
    return { eligible, std::move(idles) };
}

void TarnwellController::sayHandsNow()
{
    const auto [eligible, idles] = presenceFacts();
    watches_.sayHandsNow(eligible, idles, now());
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
    const auto [presenceEligible, idles] = presenceFacts();
    watches_.presenceTick(presenceEligible, idles, now());
    if (leaseTick)
        leaseTick();
    if (fitTick)
        fitTick(false);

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
    // The record's picture gap closes as this seat's own does: on a frame of the track still held.
    SessionTelemetry::PictureSample picture;
    picture.trackSubscribed = videoTrack_ != nullptr;
    if (subscribedAt)
        picture.trackAge = now() - *subscribedAt;
    if (snap.last)
        picture.frameAge = now() - *snap.last;
    picture.shown = reveal_.revealed;
    SessionTelemetry::shared().update(telemetry.dump(), picture);
    lastTelemetryLine = telemetry.dump();

    if (snap.w <= 0 || (lastDiagAt && now() - *lastDiagAt < 5))
        return;
    const auto roundFrom = lastDiagAt;
    lastDiagAt = now();
    // The renderer's last leg since the previous round.
    const viewer::PresentFields present = viewer::PresentStages::shared().drain();
    f.presentHopMs = present.hopMs;
    f.vsyncWaitMs = present.vsyncWaitMs;
    f.refreshMs = present.refreshMs;
    f.presentN = present.n;
    f.presentNotReady = present.notReady;
    f.stallMs = present.stallMs;
    if (const auto link = rx_.takeLinkLoss()) {
        f.linkLoss = RxStages::fmt(link->pct, 1);
        f.linkPacketsExpected = RxStages::fmt(link->expected, 0);
    }
    log(RxStages::diagLine(renderedFps, snap.w, snap.h, f));
    viewer::DiagSample sample = viewer::DiagSample::from(renderedFps, decisionFields(f));
    // A round the host was held silent, gone from the room or being rejoined in, or one such a
    // time ended in, measured the outage's gap, not the link.
    const bool outageNow = hostSilentSince->has_value() || hostLeftAt->has_value() || *hostBack
        || regeneratingSince || rejoining;
    sample.outage = outageNow || outageAtLastRound_
        || (lastOutageEndedAt_ && (!roundFrom || *lastOutageEndedAt_ >= *roundFrom));
    outageAtLastRound_ = outageNow;
    viewer::DiagSampleStore::shared().record(sample, deviceName);
    // Quality is judged only on a picture that is watched and settled: not right after the window
    // was shown, resumed, or the cable carried the picture.
    const auto recent = [this](const std::optional<double>& at) { return at && now() - *at < 10; };
    const bool settledAndShown = watch.visible && !watch.reportedHidden && !watch.cablePicture
        && !recent(watch.resumedAt) && !recent(watch.cableEndedAt) && !recent(watch.shownAt);
    if (settledAndShown)
        autoQualityTick(sample);
    if (codecCheck && !watch.reportedHidden && !watch.cablePicture && !recent(watch.resumedAt)
        && !recent(watch.cableEndedAt))
        codecCheck(snap.last && now() - *snap.last < 2, std::max(snap.w, snap.h));
    if (rx_.lastRx() && RxStages::rawLineDue(diagTick, f, renderedFps, settledAndShown))
        log(RxStages::rawLine(*rx_.lastRx(), rx_.rxTrace()));
    ++diagTick;
}

void TarnwellController::autoQualityTick(const viewer::DiagSample& sample)
{
    const auto& quality = deps_.quality ? *deps_.quality : viewer::QualityStore::shared();
    if (quality.resolve(deviceId.value_or("")) != "autoSharp")
        return;
    const double wall = wallSeconds();
    const std::optional<int> others = SessionTelemetry::shared().otherViewerCount();
    if (others && *others < 1) {
        autoSharedHostLogged = false;
    } else if (!autoSharedHostLogged) {
        autoSharedHostLogged = true;
        log(viewer::AutoSharp::sharedHostNote(others) + " (" + deviceName + ")");
    }
    const std::optional<viewer::LinkStat> link = viewer::LinkStatStore::shared().latest(deviceName);
    const std::optional<std::string> leg = link ? link->leg : std::nullopt;
    restoreAutoFindingIfNeeded(leg, wall);
    const auto decision = autoDriver.tick(sample, link, wall, others);
    saveAutoFindingIfChanged(leg);
    if (!decision)
        return;
    log(viewer::AutoSharp::logLine(*decision));
    const auto& to = decision->to;
    notices_->post(SessionNotice::autoQualityStep, deviceName,
        { { "rung", to.id }, { "maxDim", to.maxDim }, { "cropDim", to.cropDim }, { "fps", to.fpsCap },
            { "chroma444", to.chroma444 },
            { "action", viewer::AutoQualityPolicy::rawValue(decision->action) },
            { "reason", decision->reason } });
}

} // namespace kovra
