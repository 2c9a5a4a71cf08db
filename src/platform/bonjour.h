// Publishing a DNS-SD service on the local network: Avahi over D-Bus when its daemon runs,
// a simulated advert (recorded, never on the wire) otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    /// The TXT keys and values the next publish() carries.
    std::map<std::string, std::string> txt;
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

/// One resolved service instance of a browse.
struct BonjourService {
    std::string name; // the advertised instance name
    std::string hostName; // the host it resolved to ("studio.local.", or an address)
    uint16_t port = 0;
    std::map<std::string, std::string> txt; // TXT keys and values
};

/// Browsing for one service type; found services arrive resolved. Callbacks run on the main loop.
class BonjourBrowser {
public:
    virtual ~BonjourBrowser() = default;
    /// Starts browsing `type` ("_kovramymac._tcp.") in `domain` ("local."); false when it cannot.
    virtual bool start(const std::string& type, const std::string& domain) = 0;
    virtual void stop() = 0;
    virtual bool browsing() const = 0;
    /// "avahi" or "sim".
    virtual std::string backend() const = 0;

    std::function<void(const BonjourService&)> onResolved;
    std::function<void(const std::string& name)> onRemoved;
};

/// Avahi when its daemon answers on the system bus, else the sim.
std::unique_ptr<BonjourBrowser> createBonjourBrowser();

/// The sim: finds only what a test or demo announces through it.
class SimBonjourBrowser : public BonjourBrowser {
public:
    bool start(const std::string& type, const std::string& domain) override;
    void stop() override { browsing_ = false; }
    bool browsing() const override { return browsing_; }
    std::string backend() const override { return "sim"; }

    /// Reports `service` as resolved (at once while browsing; else at the next start).
    void announce(const BonjourService& service);
    void withdraw(const std::string& name);

    std::string type, domain;
    int startCount = 0;

private:
    bool browsing_ = false;
    std::map<std::string, BonjourService> known_;
};

/// Resolving one ".local" host name to IPv4 addresses on one interface only (so a link-local
/// address on a cable is found). Blocking; callable from any thread.
class BonjourHostResolver {
public:
    virtual ~BonjourHostResolver() = default;
    /// The addresses found on interface `interfaceIndex` within `timeoutMs` (empty when none).
    virtual std::vector<std::string> resolveIPv4(const std::string& host, int interfaceIndex, int timeoutMs)
        = 0;
    virtual std::string backend() const = 0;
};

/// Avahi when its daemon answers on the system bus, else the sim.
std::shared_ptr<BonjourHostResolver> createBonjourHostResolver();

/// The sim: answers what a test put in, per (lower-cased host, interface index).
class SimBonjourHostResolver : public BonjourHostResolver {
public:
    std::vector<std::string> resolveIPv4(const std::string& host, int interfaceIndex, int timeoutMs) override;
    std::string backend() const override { return "sim"; }
    void set(const std::string& host, int interfaceIndex, std::vector<std::string> addresses);
    int asked() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::vector<std::string>> answers_;
    int asked_ = 0;
};

} // namespace kovra::platform
