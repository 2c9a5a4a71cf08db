// The leg's cable display verbs wired to what the leg owns: its log, room, shared capture and
// outbox.
#include "engine/publisher/cable_verbs.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"

namespace kovra {

void Publisher::makeCableVerbs()
{
    const std::weak_ptr<Publisher> weak = weak_from_this();
    CableVerbs::Leg leg;
    leg.legName = legName_;
    leg.log = [weak](const std::string& line) {
        if (auto self = weak.lock())
            self->plog(line);
    };
    leg.connectedURL = [weak] {
        auto self = weak.lock();
        return self ? self->connectedURL() : std::string();
    };
    leg.roomViewers = [weak] {
        auto self = weak.lock();
        return self && self->room_ ? ViewerTracker::viewersOnly(self->remoteIdentities())
                                   : std::vector<std::string>();
    };
    const std::shared_ptr<ScreenStreamer> streamer = streamer_;
    leg.capturedDisplay = [streamer] { return streamer->capturedDisplayID(); };
    leg.wantsCursor = [streamer] { return streamer->wantsCursor(); };
    leg.setCablePark = [streamer](bool park, const QUuid& owner) { streamer->setCablePark(park, owner); };
    leg.holdsCablePark = [streamer](const QUuid& owner) { return streamer->holdsCablePark(owner); };
    leg.anyCablePark = [streamer] { return streamer->isCableParked(); };
    leg.viewingDevices = [weak] {
        auto self = weak.lock();
        return self ? self->viewers_->viewingDevicesStaying() : 0;
    };
    leg.send = [weak](const std::string& to, const nlohmann::json& message) {
        if (auto self = weak.lock())
            self->announcements_->sendCableDisplay(to, message);
    };
    leg.facilities.capture = streamer->captureFacility();
    leg.facilities.displays = streamer->displaysFacility();
    leg.facilities.power = streamer->powerFacility();
    cable_ = CableVerbs::create(std::move(leg));
}

} // namespace kovra
