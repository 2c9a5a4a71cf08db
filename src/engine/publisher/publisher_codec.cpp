// The leg's codec: the choice applied at each publish, the host-wide chroma verdict, and the
// swap of the screen track when the viewers' declarations call for another codec.
#include "engine/admission/host_lease.h"
#include "engine/admission/session_admission.h"
#include "engine/publisher/chroma_arbiter.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/video_parameters.h"

namespace kovra {

namespace {

std::string chromaName(bool c444)
{
    return c444 ? "4:4:4" : "4:2:0";
}

} // namespace

std::vector<std::string> Publisher::advertisedCaps()
{
    return kovra::advertisedCaps(HostLease::enabled(), HostLease::backbone());
}

std::vector<std::string> Publisher::countedViewers(const std::optional<std::string>& excluding) const
{
    auto ids = viewers_->viewerIdentities(excluding);
    if (viewers_->leaseOn())
        ids = viewers_->countedUnderLease(ids);
    return ids;
}

Publisher::CodecChoice Publisher::chooseCodecForPublish()
{
    CodecChoice choice;
    const auto counted = countedViewers(std::nullopt);
    const auto declarations = &codec_.declarations();
    choice.codec = CodecNegotiation::decide(codecMode_, counted, declarations->h265());
    if (choice.codec == "h265") {
        choice.c444 = CodecNegotiation::decideChroma444(choice.codec, counted, declarations->chroma444());
        choice.ten = CodecNegotiation::decideTenBit(choice.codec, counted, declarations->tenBit());
    }
    const auto verdict = ChromaArbiter::declare(legName_, choice.codec == "h265", choice.c444, choice.ten);
    if (verdict.c444 != choice.c444)
        plog("chroma: this leg wants " + chromaName(choice.c444) + " and the room is on "
            + chromaName(verdict.c444) + " because another leg needs it — not overriding");
    streamer_->setFullChroma(verdict.c444);
    return choice;
}

void Publisher::codecPublished(const CodecChoice& choice)
{
    codec_.published({ choice.codec, choice.c444, choice.ten });
    // The occupants carry each viewer's codec; they go out again with the new one.
    if (auto admission = this->admission())
        admission->resendOccupants();
}

void Publisher::codecPublishFailed(const CodecChoice& choice, int code)
{
    // One leg that cannot publish must not hold the other legs in 4:4:4.
    if (code == 104 || !choice.c444)
        return;
    const auto verdict = ChromaArbiter::declare(legName_, false, false, false);
    streamer_->setFullChroma(verdict.c444);
}

void Publisher::resetCodecForReconnect()
{
    codec_.reset();
    const auto verdict = ChromaArbiter::declare(legName_, false, false, false);
    streamer_->setFullChroma(verdict.c444);
}

void Publisher::reconcileCodec(const std::optional<std::string>& excluding)
{
    CodecNegotiation::ReconcileFacts facts;
    facts.mode = codecMode_;
    facts.stopped = stopped_.load();
    facts.published = ledger_.published() && ledger_.publication() != nullptr;
    if (facts.mode != CodecMode::negotiated || facts.stopped || !facts.published)
        return;
    facts.counted = countedViewers(excluding);
    facts.viewers = viewers_->viewerIdentities(excluding);
    facts.roster = static_cast<int>(room_->remoteParticipants().size());
    facts.now = uptimeNow();
    const auto plan = codec_.reconcile(std::move(facts));
    using Kind = CodecNegotiation::ReconcilePlan::Kind;
    if (plan.kind == Kind::defer) {
        plog(plan.line);
        scheduleCodecRecheck();
        return;
    }
    if (plan.kind != Kind::swap)
        return;
    auto publication = ledger_.takePublication();
    plog(plan.line);
    auto self = shared_from_this();
    parlane::spawn(
        [self, publication](
            parlane::CancelToken) -> QCoro::Task<void> { co_await self->swapCodecTrack(publication); },
        parlane::CancelToken::create(), parlane::Executor::main());
}

void Publisher::scheduleCodecRecheck()
{
    std::weak_ptr<Publisher> weak = weak_from_this();
    parlane::spawn(
        [weak](parlane::CancelToken token) -> QCoro::Task<void> {
            try {
                co_await parlane::taskSleep(CodecNegotiation::downgradeGraceSeconds, token);
            } catch (...) {
            }
            if (auto leg = weak.lock()) {
                leg->codec_.recheckDue();
                leg->reconcileCodec(std::nullopt);
            }
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

QCoro::Task<void> Publisher::swapCodecTrack(std::shared_ptr<parlane::LocalTrackPublication> publication)
{
    if (publication) {
        try {
            co_await room_->localParticipant()->unpublish(publication, true);
        } catch (const std::exception& e) {
            plog(std::string("codec swap: unpublish FAILED (ghost-stream risk): ") + e.what());
        }
    }
    if (auto old = track()) {
        old->delegates().remove(statsLoop_);
        try {
            co_await old->stop();
        } catch (const std::exception& e) {
            plog(std::string("codec swap: old track stop failed: ") + e.what());
        }
    }
    auto fresh = parlane::LocalVideoTrack::createBufferTrack(parlane::Track::screenShareVideoName,
        parlane::Track::Source::screenShareVideo,
        parlane::BufferCaptureOptions(parlane::Dimensions::h1080_169, 15), true);
    watchTrackStatistics(fresh);
    try {
        co_await fresh->start();
    } catch (const std::exception& e) {
        plog(std::string("codec swap: fresh track start failed: ") + e.what());
    }
    {
        std::lock_guard guard(stateLock_);
        track_ = fresh;
        capturer_ = std::dynamic_pointer_cast<parlane::BufferCapturer>(fresh->capturer());
    }
    try {
        co_await parlane::taskSleep(0.3, parlane::CancelToken::create());
    } catch (...) {
    }
    statsLoop_->resetPipeCounters();
    codec_.swapSettled();
    ledger_.withdrawForSwap();
    reconcileStatsPark(std::nullopt, "codec swap settled");
}

} // namespace kovra
