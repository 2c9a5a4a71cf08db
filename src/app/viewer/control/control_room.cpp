#include "app/viewer/control/control_room.h"

#include "app/viewer/support/host_destinations.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/types/data_publish_options.h"

#include <stdexcept>

namespace kovra::viewer::control {

namespace {

class ParlaneControlRoom final : public ControlRoom {
public:
    explicit ParlaneControlRoom(std::shared_ptr<parlane::Room> room)
        : room_(std::move(room))
    {
    }
    std::optional<std::string> localIdentity() const override
    {
        auto local = room_->localParticipant();
        if (!local)
            return std::nullopt;
        auto identity = local->identity();
        if (!identity || identity->stringValue().empty())
            return std::nullopt;
        return identity->stringValue();
    }
    H265Rules::ConnState connectionState() const override
    {
        return stateOf(static_cast<int>(room_->connectionState()));
    }
    QCoro::Task<void> publish(QByteArray payload, bool reliable) override
    {
        auto room = room_;
        auto local = room->localParticipant();
        if (!local)
            throw std::runtime_error("no local participant");
        // Addressed to the host alone: an empty list would reach every participant of the room.
        auto hosts = co_await hostDestinationsSoon(room);
        if (hosts.empty())
            throw std::runtime_error("no host in the room");
        auto publishing = local->publish(std::move(payload),
            parlane::DataPublishOptions(std::nullopt, std::move(hosts), "control", reliable));
        co_await publishing;
    }

private:
    std::shared_ptr<parlane::Room> room_;
};

} // namespace

std::shared_ptr<ControlRoom> ControlRoom::of(std::shared_ptr<parlane::Room> room)
{
    return std::make_shared<ParlaneControlRoom>(std::move(room));
}

H265Rules::ConnState ControlRoom::stateOf(int parlaneState)
{
    using S = parlane::ConnectionState;
    switch (static_cast<S>(parlaneState)) {
    case S::disconnected:
        return H265Rules::ConnState::disconnected;
    case S::connecting:
        return H265Rules::ConnState::connecting;
    case S::reconnecting:
        return H265Rules::ConnState::reconnecting;
    case S::connected:
        return H265Rules::ConnState::connected;
    case S::disconnecting:
        return H265Rules::ConnState::disconnecting;
    }
    return H265Rules::ConnState::disconnected;
}

} // namespace kovra::viewer::control
