// Publishing a DNS-SD service on the local network: Avahi over D-Bus when its daemon runs,
// a simulated advert (recorded, never on the wire) otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kovra::platform {

/// One published service; stopping (or destroying) it withdraws the advert.
class BonjourAdvert {
public:
    virtual ~BonjourAdvert() = default;
    /// Publishes `name` of `type` ("_http._tcp.") in `domain` ("local.") on `port`; false when
    /// the advert could not be placed.
    virtual bool publish(
        const std::string& name, const std::string& type, const std::string& domain, uint16_t port)
        = 0;
    virtual void stop() = 0;
    virtual bool published() const = 0;
    /// "avahi" or "sim".
    virtual std::string backend() const = 0;
};

/// Avahi when its daemon answers on the system bus, else the sim.
std::unique_ptr<BonjourAdvert> createBonjourAdvert();

/// The sim: remembers what it was asked to publish.
class SimBonjourAdvert : public BonjourAdvert {
public:
    bool publish(
        const std::string& name, const std::string& type, const std::string& domain, uint16_t port) override;
    void stop() override { published_ = false; }
    bool published() const override { return published_; }
    std::string backend() const override { return "sim"; }

    std::string name, type, domain;
    uint16_t port = 0;
    int publishCount = 0;

private:
    bool published_ = false;
};

} // namespace kovra::platform
