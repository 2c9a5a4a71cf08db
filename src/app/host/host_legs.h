// The host's legs as publishers: a HostLeg over one Publisher, and the leg starter the controller
// uses to make, wire and join each leg (the LAN leg with a capture of its own, the relay and cable
// legs sharing the capture of the leg named in the join).
#pragma once

#include "app/host/host_controller.h"

#include <memory>
#include <string>

namespace kovra {

class Publisher;

class PublisherHostLeg final : public HostLeg {
public:
    explicit PublisherHostLeg(std::shared_ptr<Publisher> publisher);
    QCoro::Task<> shutdown() override;
    QCoro::Task<> leaveRoomForQuit() override;
    QCoro::Task<> reconnectRoom(std::string url, std::string token) override;
    LegHealth health() const override;
    std::vector<std::string> viewerIds() const override;
    void announceHostAway(const std::string& kind) override;
    void announceHostUpdate(const std::string& version, int seconds) override;
    const void* captureIdentity() const override;
    void setCaptureStandby(bool on) override;
    void resendDisplays(const std::string& reason) override;
    const std::shared_ptr<Publisher>& publisher() const { return publisher_; }

private:
    std::shared_ptr<Publisher> publisher_;
};

struct PublisherLegOptions {
    /// Media on loopback only (one-machine tests and demos).
    bool loopbackOnly = false;
    /// The X display captured ("" : $DISPLAY).
    std::string display;
};

/// Makes a Publisher for the join, installs the join's events, runs it into the join's room and
/// answers the leg; null when it did not come up, the error's description in `join.failure`.
std::function<QCoro::Task<std::shared_ptr<HostLeg>>(LegJoin)> publisherLegStarter(
    PublisherLegOptions options);

} // namespace kovra
