#include "engine/publisher/room_events.h"

#include "engine/admission/admission_leg.h"
#include "parlane/core/room.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"

namespace kovra {

std::shared_ptr<RoomEvents> RoomEvents::create(std::weak_ptr<PublisherLeg> leg,
    std::shared_ptr<ViewerTracker> viewers, std::shared_ptr<HostAnnouncements> announcements)
{
    std::shared_ptr<RoomEvents> events(
        new RoomEvents(std::move(leg), std::move(viewers), std::move(announcements)));
    if (auto strong = events->leg_.lock()) {
        if (auto room = strong->legRoom())
            room->add(events);
    }
    return events;
}

RoomEvents::RoomEvents(std::weak_ptr<PublisherLeg> leg, std::shared_ptr<ViewerTracker> viewers,
    std::shared_ptr<HostAnnouncements> announcements)
    : leg_(std::move(leg))
    , viewers_(std::move(viewers))
    , announcements_(std::move(announcements))
{
}

void RoomEvents::roomDidUpdateConnectionState(
    parlane::Room& room, parlane::ConnectionState state, parlane::ConnectionState oldState)
{
    auto leg = leg_.lock();
    if (!leg)
        return;
    // The deaf watch sees a state change whose handling holds the room's callback thread.
    struct Bracket {
        std::shared_ptr<AdmissionLeg> leg;
        explicit Bracket(std::shared_ptr<AdmissionLeg> l)
            : leg(std::move(l))
        {
            if (leg)
                leg->deafEnter("didUpdateConnectionState");
        }
        ~Bracket()
        {
            if (leg)
                leg->deafExit();
        }
    } bracket(leg->admissionLeg());
    leg->plog("room connection: " + parlane::description(oldState) + " → " + parlane::description(state));
    if (state != parlane::ConnectionState::connected) {
        leg->markUnpublished();
    } else if (oldState != parlane::ConnectionState::connected) {
        auto announcements = announcements_;
        parlane::detachedDiscarding([announcements](parlane::CancelToken) -> QCoro::Task<void> {
            std::string reason = "update";
            co_await announcements->sendDisplays(std::move(reason));
        });
        const auto viewerIds = viewers_->viewerIDs();
        const int viewers = static_cast<int>(viewerIds.size());
        int total = 0;
        for (const auto& [identity, participant] : room.remoteParticipants())
            total += identity.stringValue().empty() ? 0 : 1;
        if (total - viewers > 0)
            leg->plog("room joined with " + std::to_string(total - viewers)
                + " Kovra host connection(s) already present (not viewers; capture stays idle for them)");
        // Viewers of the room before the drop may have missed the last occupants: whatever was sent
        // before this connection no longer counts.
        auto admission = leg->admissionLeg();
        if (viewers > 0) {
            leg->plog("room joined with " + std::to_string(viewers)
                + " viewer(s) already present — counting them; leaving standby");
            if (auto streamer = leg->sharedStreamer())
                streamer->setStandby(false);
            leg->viewersChanged(viewers);
            announcements_->announceWatchers(std::nullopt);
            viewers_->recordLegViewers(viewers);
        }
        if (admission)
            admission->resendOccupants();
    }
    leg->reconcileStatsPark(std::nullopt, "room " + parlane::description(state));
}

void RoomEvents::roomParticipantDidDisconnect(
    parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& participant)
{
    auto leg = leg_.lock();
    if (!leg)
        return;
    std::optional<std::string> id;
    if (participant) {
        if (auto identity = participant->identity(); identity && !identity->stringValue().empty())
            id = identity->stringValue();
    }
    const std::string shown = id.value_or("?");
    leg->plog("viewer left: " + shown);
    leg->releaseModifiers("viewer left: " + shown);
    if (id)
        leg->viewerLeftCapture(*id, viewers_->sameDeviceSeat(*id));
    const int remaining = static_cast<int>(viewers_->viewerIdentities(id).size());
    leg->viewersChanged(remaining);
    if (id) {
        viewers_->forgetNotWatching(*id);
        leg->endCableDisplayFor(*id);
        leg->coherenceParticipantLeft(*id);
    }
    announcements_->announceWatchers(id);
    viewers_->recordLegViewers(remaining);
    leg->reconcileStatsPark(id, shown + " left, " + std::to_string(remaining) + " viewer(s) remain");
    leg->refit("a viewer left");
    if (id)
        leg->forgetViewerCodec(*id);
    leg->reconcileCodec(id);
    if (remaining == 0)
        leg->noViewersLeft();
}

} // namespace kovra
