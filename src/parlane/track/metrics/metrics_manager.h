#pragma once
// Reports quality metrics of the local participant's media to the media server: follows every track
// the local participant publishes and every track it subscribes to, and turns each statistics update
// of such a track into one metrics batch sent reliably through the room. One per room. Its state is
// touched only on the thread it was created on (the room's); callbacks from other threads are
// queued there.

#include "parlane/core/room_delegate.h"
#include "parlane/support/continuation.h"
#include "parlane/track/track.h"
#include "zadivur_models.pb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

class MetricsManager : public RoomDelegate,
                       public TrackDelegate,
                       public std::enable_shared_from_this<MetricsManager> {
public:
    // Sends a packet; fails when the room's send fails.
    using Transport = std::function<QCoro::Task<void>(zadivur::DataPacket)>;

    MetricsManager();
    ~MetricsManager() override;

    // Adds the manager to the room's delegates (for the room's lifetime).
    void registerRoom(Room& room);

    void roomLocalParticipantDidPublishTrack(Room& room, const std::shared_ptr<LocalParticipant>& participant,
        const std::shared_ptr<LocalTrackPublication>& publication) override;
    void roomParticipantDidSubscribeTrack(Room& room, const std::shared_ptr<RemoteParticipant>& participant,
        const std::shared_ptr<RemoteTrackPublication>& publication) override;
    void roomLocalParticipantDidUnpublishTrack(Room& room,
        const std::shared_ptr<LocalParticipant>& participant,
        const std::shared_ptr<LocalTrackPublication>& publication) override;
    void roomParticipantDidUnsubscribeTrack(Room& room, const std::shared_ptr<RemoteParticipant>& participant,
        const std::shared_ptr<RemoteTrackPublication>& publication) override;
    void trackDidUpdateStatistics(Track& track, std::shared_ptr<const TrackStatistics> statistics,
        SimulcastStatistics simulcastStatistics) override;

    // Follows `track` (when it has a sid): batches of its statistics go through `transport`,
    // attributed to `identity`. Replaces an earlier entry of the same sid.
    void follow(
        const std::shared_ptr<Track>& track, std::optional<std::string> identity, Transport transport);
    // Stops following `track`.
    void unfollow(const std::shared_ptr<Track>& track);
    bool isFollowing(const std::string& trackSid) const;

private:
    struct TrackProperties {
        std::optional<std::string> identity;
        Transport transport;
        // The snapshot whose batch was last sent: snapshots compare by identity, and holding it keeps
        // its address from being reused by a later one.
        std::shared_ptr<const TrackStatistics> lastSent;
    };
    void registerTrack(
        const std::shared_ptr<Track>& track, Room& room, const std::shared_ptr<LocalParticipant>& local);
    void forget(const std::shared_ptr<Track>& track);
    QCoro::Task<void> sendMetrics(std::string trackSid, std::shared_ptr<const TrackStatistics> statistics);
    // Runs `work` on the manager's thread, holding the manager weakly.
    void onManagerThread(std::function<void(MetricsManager&)> work);

    std::map<std::string, TrackProperties> trackProperties_;
    const Executor executor_;
};

} // namespace parlane
