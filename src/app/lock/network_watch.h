// The live answer to "is this computer on a trusted network": the watch follows the network
// path, reads the links (address, router, the router's MAC, the Wi-Fi name), lets a changed
// network settle, judges each reading against the lock policy's trusted networks, logs each new
// verdict once and remembers when trust was lost. All its state lives on its own queue
// ("kovra.lock.network"); `currentTrust` and `lostTrustAgo` wait for that queue, the first at
// most 2 s (then it answers the last verdict, or untrusted in place of a trusted one).
#pragma once

#include "app/lock/trust_decision.h"
#include "platform/network_links.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class AppShell;

namespace platform {
class PathMonitor;
}

namespace KovraLockNet {
using StoreFacts = std::map<std::string, std::string>;
/// The router's MAC from the service facts: the resolved neighbour when it is the router,
/// else the network signature ("IPv4.Router=…;IPv4.RouterHardwareAddress=…"), else (only
/// for a translated hotspot router in 192.0.0.0/29) the IPv6 signature; empty otherwise.
std::string routerMACFromStore(const StoreFacts& ipv4, const StoreFacts& ipv6, const std::string& router);
/// The router MAC of one signature; with `routerMustBe`, only when "<family>.Router" is it.
std::string fromSignature(
    const StoreFacts& facts, const std::string& family, const std::optional<std::string>& routerMustBe);
} // namespace KovraLockNet

class KovraLockNetworkWatch {
public:
    /// The queue and clocks the watch runs on: a thread of its own with the system clocks, or a
    /// manual one for tests.
    class Queue {
    public:
        using Handle = std::uint64_t;
        virtual ~Queue() = default;
        virtual void async(std::function<void()> work) = 0;
        /// Runs `work` after `seconds`; cancel() with the handle drops it.
        virtual Handle after(double seconds, std::function<void()> work) = 0;
        virtual void cancel(Handle handle) = 0;
        /// Seconds of system uptime (awake time), and of the clock that counts sleep too.
        virtual double uptime() const = 0;
        virtual double sleepInclusive() const = 0;
        /// Waits inside a work item (the router's neighbour entry to appear).
        virtual void pause(double seconds) = 0;
        /// Hands `work` to the main thread (published values).
        virtual void toMain(std::function<void()> work) = 0;
        /// Stops running work; later items are dropped. Idempotent.
        virtual void stop() = 0;
    };
    static std::unique_ptr<Queue> systemQueue();

    struct Environment {
        std::shared_ptr<platform::NetworkLinks> links;
        std::unique_ptr<Queue> queue;
        /// The trusted networks (default: the lock policy store's).
        std::function<std::vector<KovraLockTrustedNetwork>()> networks;
        /// Made and started on the main thread by start(); none: paths come through pathChanged().
        std::function<std::unique_ptr<platform::PathMonitor>()> pathMonitor;
        /// The program's: the system's links and queue, the policy store's networks and the
        /// kernel's path monitor (its link and route changes start each re-reading).
        static Environment standard();
    };

    /// The process's watch over the system's links, path monitor and the policy store.
    static KovraLockNetworkWatch& shared();
    explicit KovraLockNetworkWatch(Environment environment);
    ~KovraLockNetworkWatch();
    KovraLockNetworkWatch(const KovraLockNetworkWatch&) = delete;
    KovraLockNetworkWatch& operator=(const KovraLockNetworkWatch&) = delete;

    /// Receives "kovra lock: network …" lines.
    void setNote(std::function<void(const std::string&)> note);
    /// Main thread: starts the path monitor and the 10-minute check once.
    void start();
    /// A new path from the monitor (any thread).
    void pathChanged(bool satisfied);
    /// One full evaluation, queued.
    void reevaluate(const std::string& why);
    /// The last verdict when fresh (no change since, settled, younger than `maxAge`), else a new
    /// evaluation; when that takes more than 2 s, the last verdict if it was untrusted, else
    /// untrusted ("could not be read in time").
    KovraLockTrust currentTrust(double maxAge);
    /// Seconds since trust was lost; none while trusted or never trusted since launch.
    std::optional<double> lostTrustAgo();

    /// Main thread: the last full reading and the last verdict as published, and a function
    /// told of each publication.
    const std::optional<KovraLockNetReading>& reading() const { return reading_; }
    const KovraLockTrust& trust() const { return trust_; }
    void setOnPublished(std::function<void()> observer) { onPublished_ = std::move(observer); }

    /// The change key of a path: "<if>|<address>|<gateway>" per link, "," between, "|up"/"|down".
    static std::string physicalKey(const std::vector<KovraLockLink>& links, bool satisfied);

private:
    std::vector<KovraLockLink> readLinks(bool withMAC);
    std::string routerMAC(const std::string& router, const std::string& interface);
    void pathChangedLocked(bool satisfied);
    KovraLockTrust evaluateLocked(const std::string& why);
    KovraLockTrust currentTrustLocked(double maxAge);
    void publish(
        std::optional<KovraLockNetReading> reading, const KovraLockTrust& verdict, const std::string& why);
    void scheduleRefresh();

    Environment env_;
    // Queue-owned state.
    bool started_ = false;
    double lastChange_ = 0;
    bool usable_ = false;
    double readAt_ = 0;
    std::optional<Queue::Handle> pending_;
    std::string lastLogged_;
    std::optional<std::string> physicalKey_;
    std::optional<double> lostTrustAt_;
    bool lastWasTrusted_ = false;
    std::optional<std::vector<std::string>> wifi_;
    // The last verdict, also read by currentTrust when the queue is late.
    mutable std::mutex cachedMutex_;
    KovraLockTrust trustLocked_ = KovraLockTrust::no("not read yet");
    std::function<void(const std::string&)> note_;
    // Main thread.
    std::unique_ptr<platform::PathMonitor> monitor_;
    std::optional<KovraLockNetReading> reading_;
    KovraLockTrust trust_ = KovraLockTrust::no("not read yet");
    std::function<void()> onPublished_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

/// Starts the shared watch with the app's launch, its lines going to the diagnostics log.
void installNetworkWatchLaunch(AppShell& shell);

} // namespace kovra
