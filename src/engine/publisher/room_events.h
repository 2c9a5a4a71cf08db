// A leg's own reactions to its room: connection-state changes (the screen must be published
// again, viewers already present are counted and the occupants sent afresh on every connect) and
// the publisher's side of a departure (admission frees the floor, lease, roster entry and
// screens).
#pragma once

#include "engine/publisher/host_announcements.h"
#include "engine/publisher/publisher_leg.h"
#include "engine/publisher/viewer_tracker.h"
#include "parlane/core/room_delegate.h"

#include <memory>
#include <optional>
#include <string>

namespace kovra {

class RoomEvents : public parlane::RoomDelegate, public std::enable_shared_from_this<RoomEvents> {
public:
    /// Adds itself to the leg's room as a delegate when the leg has one.
    static std::shared_ptr<RoomEvents> create(std::weak_ptr<PublisherLeg> leg,
        std::shared_ptr<ViewerTracker> viewers, std::shared_ptr<HostAnnouncements> announcements);

    void roomDidUpdateConnectionState(
        parlane::Room&, parlane::ConnectionState state, parlane::ConnectionState oldState) override;
    void roomParticipantDidDisconnect(
        parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& participant) override;

private:
    RoomEvents(std::weak_ptr<PublisherLeg> leg, std::shared_ptr<ViewerTracker> viewers,
        std::shared_ptr<HostAnnouncements> announcements);

    std::weak_ptr<PublisherLeg> leg_;
    std::shared_ptr<ViewerTracker> viewers_;
    std::shared_ptr<HostAnnouncements> announcements_;
};

} // namespace kovra
