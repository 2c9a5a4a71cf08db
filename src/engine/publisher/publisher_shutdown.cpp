// The ends of a leg: full shutdown, quit and the release of a leg that never connected. Each step
// runs whatever the previous one did; locks are taken for single reads or writes only.
#include "engine/access/host_state_watch.h"
#include "engine/coherence/coherence_responder.h"
#include "engine/displays/display_mode_controller.h"
#include "engine/input/space_switch.h"
#include "engine/publisher/cable_verbs.h"
#include "engine/publisher/chroma_arbiter.h"
#include "engine/publisher/publisher.h"
#include "engine/publisher/publisher_control.h"
#include "engine/publisher/publisher_fit.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/support/task_helpers.h"

#include <utility>

namespace kovra {

QCoro::Task<void> Publisher::beginShutdown()
{
    stopped_ = true;
    if (cable_)
        cable_->close();
    // The leg's 4:4:4 and 10-bit wishes stop binding the other legs; the capture keeps its chroma.
    ChromaArbiter::withdraw(legName_);
    retireSinks();
    deafWatch_->stop();
    if (frontApps_ && frontListener_)
        frontApps_->removeListener(frontListener_);
    if (hostStateSink_)
        hostStateWatch().removeSink(std::exchange(hostStateSink_, 0));
    lockBridgeToken_.reset();
    curtainToken_.reset();
    leaseToken_.reset();

    auto admission = this->admission();
    if (admission)
        admission->retire();

    // A viewer of this leg that held the floor lets go of it and disarms it; the other legs hear
    // the free floor.
    for (const auto& identity : viewerIDs()) {
        if (hostFloor().onLegShutdown(identity) == Floor::Outcome::changed) {
            plog("floor: released " + identity + "'s control as this leg shut down");
            const auto state = QByteArray::fromStdString(hostFloor().stateJSON());
            if (admission)
                admission->announce(state);
        }
    }
    std::shared_ptr<coherence::CoherenceAttachment> teleports;
    {
        std::lock_guard guard(coherenceLock_);
        teleports = coherence_;
    }
    if (teleports) {
        auto ending = teleports->shutdown();
        co_await ending;
    }
    endRemoteWork("the leg shuts down");
    outbox_->finish();
    cropEchoes_->finish();
}

QCoro::Task<void> Publisher::shutdown()
{
    co_await beginShutdown();
    viewers_->recordLegViewers(0);
    streamer_->setCongestionReport(std::nullopt, this, legName_);
    // The last leg with viewers is gone: workspace shortcuts turned on for a swipe go off again,
    // and a screen mode changed for a viewer goes back.
    if (viewers_->recordedViewersAcrossLegs() == 0) {
        SpaceSwitch::closeAll();
        using Kind = DisplayModeController::Outcome::Kind;
        const auto restored = DisplayModeController::shared().restore("the host session shut down");
        if (restored.kind == Kind::restored) {
            // The displays changed size: the next capture set-up reads them afresh.
            streamer_->forgetCachedContent();
        } else if (restored.kind == Kind::refused) {
            plog("display: the screen mode changed for a viewer could not be put back (" + restored.text
                + "); the next start puts it back");
        }
    }
    // The leg's fit, extra or own screen goes the whole way: panels unmirrored, modes and window
    // frames put back, the curtain dropped.
    if (fit_) {
        auto releasing = fit_->releaseClientScreen("the host session shut down");
        co_await releasing;
    }
    auto admission = this->admission();
    if (admission)
        co_await admission->tearDownSecondaries();
    co_await room_->disconnect();
    co_await releaseCapture();
    dropAdmission();
}

void Publisher::dropAdmission()
{
    // The admission glue holds this publisher; letting go of it ends the pair.
    std::shared_ptr<AdmissionLeg> admission;
    {
        std::lock_guard guard(stateLock_);
        admission.swap(admission_);
    }
    if (admission)
        room_->remove(admission);
    control_->detach();
}

QCoro::Task<void> Publisher::releaseCapture()
{
    {
        std::lock_guard guard(releaseLock_);
        if (releasedStreamer_)
            co_return;
        releasedStreamer_ = true;
    }
    const int left = streamer_->removeConsumer();
    if (left == 0) {
        co_await streamer_->stop();
    } else {
        plog("capture: released, " + std::to_string(left) + " leg(s) still watching — capture stays up");
    }
}

QCoro::Task<void> Publisher::leaveRoomForQuit()
{
    stopped_ = true;
    // Leaving the room runs alongside the teardown.
    auto room = room_;
    auto leaving
        = parlane::spawn([room](parlane::CancelToken) -> QCoro::Task<void> { co_await room->disconnect(); },
            parlane::CancelToken::create(), parlane::Executor::main());
    co_await beginShutdown();
    co_await leaving.join();
    dropAdmission();
}

QCoro::Task<void> Publisher::releaseNeverConnected()
{
    {
        std::lock_guard guard(releaseLock_);
        if (releasedStreamer_)
            co_return;
        releasedStreamer_ = true;
    }
    if (room_->connectionState() != parlane::ConnectionState::disconnected) {
        co_await room_->disconnect();
        plog("capture: leg never connected — left the room so no ghost participant remains");
    }
    const int left = streamer_->removeConsumer();
    if (left == 0) {
        co_await streamer_->stop();
        plog("capture: leg never connected, released the last consumer, capture stopped");
    } else {
        plog("capture: leg never connected, released its consumer, " + std::to_string(left)
            + " leg(s) still watching");
    }
}

} // namespace kovra
