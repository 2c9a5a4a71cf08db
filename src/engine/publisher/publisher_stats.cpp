// The leg's statistics loop and probes wired to its room, track, outbox and shared capture: the
// loop's hooks, the statistics park, the pong and the two state getters of the host controller.
#include "engine/input/input_injector.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/data_publish_options.h"

namespace kovra {

void Publisher::makeLegExtras()
{
    std::weak_ptr<Publisher> weak = weak_from_this();
    StatsLoop::Hooks h;
    h.log = [weak](const std::string& line) {
        if (auto leg = weak.lock())
            leg->plog(line);
    };
    h.env = [weak] {
        auto leg = weak.lock();
        return leg && leg->options_.env ? *leg->options_.env : processEnvironment();
    };
    h.url = [weak] {
        auto leg = weak.lock();
        return leg ? leg->connectedURL() : std::string();
    };
    h.legName = [weak] {
        auto leg = weak.lock();
        return leg ? leg->legName_ : std::string();
    };
    h.budget = [weak] {
        auto leg = weak.lock();
        return leg ? leg->screenEncodeBudget() : int64_t(0);
    };
    h.healthFacts = [weak] {
        HealthFacts facts;
        auto leg = weak.lock();
        if (!leg)
            return facts;
        const auto published = leg->codec_.current();
        facts.codec = published.codec;
        facts.budgetBps = leg->screenEncodeBudget();
        facts.wishedFull = published.c444 || published.ten;
        facts.fallbackEngaged = parlane::KovraVideoPolicy::fallbackEngaged();
        if (auto observed = parlane::KovraVideoPolicy::observed())
            facts.observed = std::make_pair(observed->chroma, observed->depth);
        return facts;
    };
    h.viewers = [weak] {
        auto leg = weak.lock();
        return leg ? static_cast<int>(leg->viewers_->viewerIDs().size()) : 0;
    };
    // The pipe line names the fit the shared capture runs at (a viewer's size, congestion, an
    // explicit long edge, or native).
    h.fitTag = [weak] {
        auto leg = weak.lock();
        return leg ? leg->streamer_->fitTag() : std::string("native");
    };
    h.currentTrack = [weak]() -> const void* {
        auto leg = weak.lock();
        return leg ? static_cast<const void*>(leg->track().get()) : nullptr;
    };
    h.send = [outbox = outbox_](const nlohmann::json& message) { outbox->enqueueControl(message); };
    h.congestionReport = [weak](std::optional<CongestionCap::LegReport> report) {
        auto leg = weak.lock();
        if (!leg)
            return;
        std::optional<LegCongestionReport> shared;
        if (report)
            shared = LegCongestionReport { report->cappedLevel };
        leg->streamer_->setCongestionReport(shared, leg.get(), leg->legName_);
    };
    h.setEstimate = [weak](std::optional<int64_t> minBps, std::optional<int64_t> currentBps,
                        std::optional<int64_t> maxBps) -> QCoro::Task<bool> {
        auto room = [&]() -> std::shared_ptr<parlane::Room> {
            auto leg = weak.lock();
            return leg ? leg->room_ : nullptr;
        }();
        if (!room)
            co_return false;
        co_return co_await room->kovraSetPublisherBandwidthEstimate(minBps, currentBps, maxBps);
    };
    h.hasPublisherTransport = [weak] {
        auto leg = weak.lock();
        return leg && leg->room_->kovraHasPublisherTransport();
    };
    h.tick = [weak] {
        if (auto leg = weak.lock())
            leg->reapStalledPublish("narrator tick");
    };
    h.pipeLogInterval = options_.pipeLogInterval;
    statsLoop_ = std::make_shared<StatsLoop>(std::move(h));
    statsPark_ = std::make_unique<StatsParkLatch>();
    auto legLog = [weak](const std::string& line) {
        if (auto leg = weak.lock())
            leg->plog(line);
    };
    speedProbes_ = std::make_unique<SpeedProbes>(outbox_, legLog);
    micRouter_ = std::make_shared<ViewerMicRouter>(
        legLog, [legLog]() { return ViewerMicRouter::standardOutput(legLog); });
    // The exit goes to the admission the entry marked, even if the leg has a new one by then.
    micRouter_->setCallbackBracket([weak](const std::string& name) -> std::function<void()> {
        auto leg = weak.lock();
        auto admission = leg ? leg->admissionLeg() : nullptr;
        if (!admission)
            return nullptr;
        admission->deafEnter(name);
        return [admission] { admission->deafExit(); };
    });
    room_->add(micRouter_);
}

void Publisher::watchTrackStatistics(const std::shared_ptr<parlane::LocalVideoTrack>& track)
{
    if (track)
        track->delegates().add(statsLoop_);
}

void Publisher::reportCongestion(int audience)
{
    statsLoop_->reportCongestion(audience);
}

void Publisher::recallCongestion(int audience)
{
    statsLoop_->recallCongestion(audience);
}

void Publisher::reconcileStatsPark(const std::optional<std::string>& excluding, const std::string& why)
{
    auto track = this->track();
    if (!track)
        return;
    static const bool parkEnabled = IdleStatsPark::enabled(processEnvironment());
    const bool enabled = options_.env ? IdleStatsPark::enabled(*options_.env) : parkEnabled;
    const int viewers = static_cast<int>(viewers_->viewerIdentities(excluding).size());
    const bool want
        = IdleStatsPark::shouldReport(viewers, ledger_.publishInFlight(), codec_.swapping(), enabled);
    const auto apply = statsPark_->transition(want, track.get());
    if (!apply)
        return;
    plog(*apply ? "stats: resumed (" + why + ")"
                : "stats: parked, no viewers on this leg and no publish in flight (" + why + ")");
    const bool on = *apply;
    std::weak_ptr<parlane::LocalVideoTrack> weakTrack = track;
    statsPark_->enqueue([weakTrack, on] {
        // The track's setters run on the main loop; posts keep the order of the steps.
        parlane::spawn(
            [weakTrack, on](parlane::CancelToken) -> QCoro::Task<void> {
                if (auto t = weakTrack.lock())
                    co_await t->setReportStatistics(on);
            },
            parlane::CancelToken::create(), parlane::Executor::main());
    });
}

void Publisher::startPointerAndCropEcho()
{
    std::weak_ptr<Publisher> weak = weak_from_this();
    cropEchoes_->startDraining(std::static_pointer_cast<PublisherLeg>(shared_from_this()));
    const QUuid cropSink
        = streamer_->addCropSink([weak](const platform::CaptureRect& rect, int pxW, int pxH, int v) {
              auto leg = weak.lock();
              if (!leg || leg->stopped())
                  return;
              leg->cropEchoes_->enqueueControl(PointerStream::cropMessage(rect, pxW, pxH, v));
          });
    keepSink(cropSink);
    // A remote-help session runs none of the ambient streams.
    if (assistMode_.load())
        return;

    auto poster = injector_->poster();
    PointerStream::Hooks h;
    h.watched = [weak] {
        auto leg = weak.lock();
        return leg && leg->hasViewers();
    };
    h.pointer = [poster]() -> std::optional<std::pair<double, double>> {
        auto at = poster ? poster->pointerLocation() : std::nullopt;
        if (!at)
            return std::nullopt;
        return std::make_pair(at->x, at->y);
    };
    h.displayBounds = [weak, poster]() -> std::optional<platform::CaptureRect> {
        auto leg = weak.lock();
        if (!leg || !poster)
            return std::nullopt;
        auto b = poster->displayBounds(leg->streamer_->capturedDisplayID());
        if (!b)
            return std::nullopt;
        return platform::CaptureRect { b->x, b->y, b->width, b->height };
    };
    h.crop = [weak] {
        auto leg = weak.lock();
        return leg ? leg->streamer_->appliedCrop() : platform::CaptureRect { 0, 0, 1, 1 };
    };
    h.send = [weak](const nlohmann::json& message) {
        const std::string text = message.dump();
        parlane::spawn(
            [weak, data = QByteArray(text.data(), qsizetype(text.size()))](
                parlane::CancelToken) -> QCoro::Task<void> {
                auto leg = weak.lock();
                auto participant = leg ? leg->room_->localParticipant() : nullptr;
                if (!participant)
                    co_return;
                try {
                    auto publishing = participant->publish(
                        data, parlane::DataPublishOptions(std::nullopt, {}, "control", false));
                    co_await publishing;
                } catch (...) {
                    // A lost pointer sample is replaced by the next one.
                }
            },
            parlane::CancelToken::create(), parlane::Executor::main());
    };
    h.slowWhenIdle = IdleTimers::pointerSlowEnabled(options_.env ? *options_.env : processEnvironment());
    pointer_ = std::make_unique<PointerStream>(std::move(h));
    pointer_->start();
}

bool Publisher::pointerStreamRuns() const
{
    return pointer_ != nullptr;
}

void Publisher::wakePointerStream()
{
    if (pointer_)
        pointer_->wake();
}

bool Publisher::isHealthy() const
{
    // A quick resume leaves the room "connected" while its signal connection is gone: not healthy
    // until the resume completes (it may wait on a port that never answers).
    const auto state = room_->state().copy();
    return state.connectionState == parlane::ConnectionState::connected && !state.isReconnectingWithMode
        && ledger_.published();
}

QCoro::Task<void> Publisher::sendPong(std::optional<int64_t> nonce)
{
    SpeedProbes::PongFacts facts;
    facts.standby = streamer_->isStandby();
    facts.capFps = streamer_->recentCaptureRate();
    facts.stalled = streamer_->captureStalled();
    for (const auto& [identity, participant] : room_->remoteParticipants()) {
        const auto& id = identity.stringValue();
        facts.viewers += !id.empty() && ViewerTracker::isViewer(id) ? 1 : 0;
    }
    facts.sinceFrame = streamer_->secondsSinceLastFrame().value_or(-1.0);
    const std::string text = SpeedProbes::pong(facts, nonce).dump();
    auto participant = room_->localParticipant();
    if (!participant)
        co_return;
    try {
        auto publishing = participant->publish(QByteArray(text.data(), qsizetype(text.size())),
            parlane::DataPublishOptions(std::nullopt, {}, "control", true));
        co_await publishing;
    } catch (...) {
        // The viewer's next ping asks again.
    }
}

} // namespace kovra
