#include "parlane/track/metrics/metrics_manager.h"

#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/metrics/metrics_batch.h"

namespace parlane {

MetricsManager::MetricsManager()
    : executor_(Executor::current())
{
}

MetricsManager::~MetricsManager() = default;

void MetricsManager::registerRoom(Room& room)
{
    room.add(std::static_pointer_cast<RoomDelegate>(shared_from_this()));
}

void MetricsManager::onManagerThread(std::function<void(MetricsManager&)> work)
{
    std::weak_ptr<MetricsManager> weak = weak_from_this();
    executor_.post([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void MetricsManager::roomLocalParticipantDidPublishTrack(Room& room,
    const std::shared_ptr<LocalParticipant>& participant,
    const std::shared_ptr<LocalTrackPublication>& publication)
{
    if (!publication)
        return;
    auto track = publication->track();
    if (!track)
        return;
    std::weak_ptr<Room> weakRoom = room.weak_from_this();
    onManagerThread([track, weakRoom, participant](MetricsManager& self) {
        if (auto room = weakRoom.lock())
            self.registerTrack(track, *room, participant);
    });
}

void MetricsManager::roomParticipantDidSubscribeTrack(Room& room, const std::shared_ptr<RemoteParticipant>&,
    const std::shared_ptr<RemoteTrackPublication>& publication)
{
    if (!publication)
        return;
    auto track = publication->track();
    if (!track)
        return;
    // Received tracks are measured by the local participant, so their metrics are
    // attributed to it.
    std::weak_ptr<Room> weakRoom = room.weak_from_this();
    onManagerThread([track, weakRoom](MetricsManager& self) {
        if (auto room = weakRoom.lock())
            self.registerTrack(track, *room, room->localParticipant());
    });
}

void MetricsManager::roomLocalParticipantDidUnpublishTrack(Room&, const std::shared_ptr<LocalParticipant>&,
    const std::shared_ptr<LocalTrackPublication>& publication)
{
    if (publication)
        forget(publication->track());
}

void MetricsManager::roomParticipantDidUnsubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
    const std::shared_ptr<RemoteTrackPublication>& publication)
{
    if (publication)
        forget(publication->track());
}

void MetricsManager::forget(const std::shared_ptr<Track>& track)
{
    if (!track || !track->sid())
        return;
    onManagerThread([track](MetricsManager& self) { self.unfollow(track); });
}

void MetricsManager::registerTrack(
    const std::shared_ptr<Track>& track, Room& room, const std::shared_ptr<LocalParticipant>& local)
{
    if (!track->sid())
        return;
    std::optional<std::string> identity;
    if (local)
        if (auto id = local->identity())
            identity = id->stringValue();
    std::weak_ptr<Room> weakRoom = room.weak_from_this();
    follow(track, identity, [weakRoom](zadivur::DataPacket packet) -> QCoro::Task<void> {
        // A room that is gone makes the send a success that does nothing.
        if (auto room = weakRoom.lock()) {
            auto send = room->send(std::move(packet));
            co_await send;
        }
    });
}

void MetricsManager::follow(
    const std::shared_ptr<Track>& track, std::optional<std::string> identity, Transport transport)
{
    const auto sid = track ? track->sid() : std::nullopt;
    if (!sid)
        return;
    trackProperties_[sid->stringValue()]
        = TrackProperties { std::move(identity), std::move(transport), nullptr };
    // The track holds its delegates as a set: following again adds no second
    // entry.
    track->add(std::static_pointer_cast<TrackDelegate>(shared_from_this()));
}

void MetricsManager::unfollow(const std::shared_ptr<Track>& track)
{
    const auto sid = track ? track->sid() : std::nullopt;
    if (!sid)
        return;
    track->remove(std::static_pointer_cast<TrackDelegate>(shared_from_this()));
    trackProperties_.erase(sid->stringValue());
}

bool MetricsManager::isFollowing(const std::string& trackSid) const
{
    return trackProperties_.count(trackSid) > 0;
}

void MetricsManager::trackDidUpdateStatistics(
    Track& track, std::shared_ptr<const TrackStatistics> statistics, SimulcastStatistics)
{
    const auto sid = track.sid();
    if (!sid || !statistics)
        return;
    onManagerThread([sid = sid->stringValue(), statistics](MetricsManager& self) {
        spawn([weak = self.weak_from_this(), sid, statistics](CancelToken) -> QCoro::Task<void> {
            if (auto manager = weak.lock()) {
                auto send = manager->sendMetrics(sid, statistics);
                co_await send;
            }
        });
    });
}

QCoro::Task<void> MetricsManager::sendMetrics(
    std::string trackSid, std::shared_ptr<const TrackStatistics> statistics)
{
    auto entry = trackProperties_.find(trackSid);
    if (entry == trackProperties_.end())
        co_return;
    if (entry->second.lastSent == statistics)
        co_return; // this very snapshot was sent already
    zadivur::DataPacket packet;
    // The packet kind is deprecated in the protocol; the room still picks the reliable channel by it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    packet.set_kind(zadivur::DataPacket::RELIABLE);
#pragma GCC diagnostic pop
    *packet.mutable_metrics() = makeMetricsBatch(*statistics, entry->second.identity);
    Transport transport = entry->second.transport;
    std::weak_ptr<MetricsManager> weak = weak_from_this();
    try {
        auto send = transport(std::move(packet));
        co_await send;
    } catch (const std::exception& error) {
        PARLANE_LOG_WARNING("MetricsManager", std::string("Failed to send metrics: ") + error.what());
        co_return;
    }
    auto self = weak.lock();
    if (!self)
        co_return;
    // An entry removed meanwhile is not brought back.
    if (auto again = self->trackProperties_.find(trackSid); again != self->trackProperties_.end())
        again->second.lastSent = statistics;
}

} // namespace parlane
