#include "app/lock/network_watch.h"

#include "app/account/prefs_sync.h"
#include "app/lock/lock_controller.h"
#include "app/lock/lock_policy.h"
#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_sequence.h"
#include "platform/path_monitor.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

namespace kovra {

namespace {

constexpr double kSettleDelay = 5.5; // the 5 s settle rule plus half a second
constexpr double kRefreshEvery = 600;
constexpr auto kAnswerBound = std::chrono::seconds(2);

double clockSeconds(clockid_t id)
{
    timespec t {};
    ::clock_gettime(id, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::string> pieces(const std::string& text, char at)
{
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == at) {
            if (!piece.empty())
                out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        out.push_back(piece);
    return out;
}

// The watch's serial queue: one thread running work in order, delayed work by its due time.
class ThreadQueue final : public KovraLockNetworkWatch::Queue {
public:
    ThreadQueue()
        : thread_([this] { run(); })
    {
    }
    ~ThreadQueue() override { stop(); }

    void async(std::function<void()> work) override { schedule(0, std::move(work)); }
    Handle after(double seconds, std::function<void()> work) override
    {
        return schedule(seconds, std::move(work));
    }
    void cancel(Handle handle) override
    {
        std::lock_guard lock(mutex_);
        std::erase_if(items_, [&](const Item& i) { return i.handle == handle; });
    }
    double uptime() const override { return clockSeconds(CLOCK_MONOTONIC); }
    double sleepInclusive() const override { return clockSeconds(CLOCK_BOOTTIME); }
    void pause(double seconds) override
    {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    void toMain(std::function<void()> work) override
    {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
    }
    void stop() override
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            items_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    using Due = std::chrono::steady_clock::time_point;
    struct Item {
        Due due;
        Handle handle;
        std::function<void()> work;
    };

    Handle schedule(double seconds, std::function<void()> work)
    {
        std::lock_guard lock(mutex_);
        const Handle handle = ++next_;
        if (stopping_)
            return handle;
        const Due due = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::max(0.0, seconds)));
        // Stable by due time, so work queued at once keeps its order.
        const auto at = std::upper_bound(
            items_.begin(), items_.end(), due, [](Due d, const Item& i) { return d < i.due; });
        items_.insert(at, Item { due, handle, platform::handedOver(std::move(work)) });
        wake_.notify_all();
        return handle;
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (items_.empty()) {
                wake_.wait(lock);
                continue;
            }
            if (items_.front().due > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, items_.front().due);
                continue;
            }
            auto work = std::move(items_.front().work);
            items_.erase(items_.begin());
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> items_;
    Handle next_ = 0;
    bool stopping_ = false;
    std::thread thread_; // last: it starts with the fields above in place
};

void lockLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

} // namespace

std::string KovraLockNet::fromSignature(
    const StoreFacts& facts, const std::string& family, const std::optional<std::string>& routerMustBe)
{
    const auto signature = facts.find("NetworkSignature");
    if (signature == facts.end())
        return {};
    std::map<std::string, std::string> values;
    for (const auto& piece : pieces(signature->second, ';')) {
        const auto at = piece.find('=');
        if (at == std::string::npos || at == 0 || at + 1 == piece.size())
            continue;
        values[piece.substr(0, at)] = piece.substr(at + 1);
    }
    if (routerMustBe) {
        const auto router = values.find(family + ".Router");
        if (router == values.end() || router->second != *routerMustBe)
            return {};
    }
    const auto mac = values.find(family + ".RouterHardwareAddress");
    return mac == values.end() ? std::string() : normalizeMAC(mac->second);
}

std::string KovraLockNet::routerMACFromStore(
    const StoreFacts& ipv4, const StoreFacts& ipv6, const std::string& router)
{
    const auto resolved = ipv4.find("ARPResolvedIPAddress");
    const auto hardware = ipv4.find("ARPResolvedHardwareAddress");
    if (resolved != ipv4.end() && resolved->second == router && hardware != ipv4.end()) {
        if (auto mac = normalizeMAC(hardware->second); !mac.empty())
            return mac;
    }
    if (auto mac = fromSignature(ipv4, "IPv4", router); !mac.empty())
        return mac;
    const auto address = KovraLockNet::ipv4(router);
    if (address && cidrContains("192.0.0.0/29", *address))
        return fromSignature(ipv6, "IPv6", std::nullopt);
    return {};
}

std::unique_ptr<KovraLockNetworkWatch::Queue> KovraLockNetworkWatch::systemQueue()
{
    return std::make_unique<ThreadQueue>();
}

KovraLockNetworkWatch::Environment KovraLockNetworkWatch::Environment::standard()
{
    Environment environment;
    environment.links = std::shared_ptr<platform::NetworkLinks>(platform::createNetworkLinks());
    environment.queue = systemQueue();
    environment.pathMonitor = [] { return platform::createLinuxPathMonitor(); };
    return environment;
}

KovraLockNetworkWatch& KovraLockNetworkWatch::shared()
{
    static auto* watch = new KovraLockNetworkWatch(Environment::standard());
    return *watch;
}

KovraLockNetworkWatch::KovraLockNetworkWatch(Environment environment)
    : env_(std::move(environment))
{
    if (!env_.networks)
        env_.networks = [] { return KovraLockPolicyStore::shared().policy().networks; };
    lastChange_ = env_.queue->uptime();
}

KovraLockNetworkWatch::~KovraLockNetworkWatch()
{
    if (monitor_)
        monitor_->cancel();
    env_.queue->stop();
}

void KovraLockNetworkWatch::setNote(std::function<void(const std::string&)> note)
{
    env_.queue->async([this, note = std::move(note)]() mutable { note_ = std::move(note); });
}

void KovraLockNetworkWatch::start()
{
    if (monitor_ || !env_.pathMonitor) {
        env_.queue->async([this] { scheduleRefresh(); });
        return;
    }
    monitor_ = env_.pathMonitor();
    env_.queue->async([this] { scheduleRefresh(); });
    if (monitor_)
        monitor_->start([this](const platform::NetworkPath& path) {
            pathChanged(path.status == platform::PathStatus::satisfied);
        });
}

void KovraLockNetworkWatch::scheduleRefresh()
{
    // The path monitor counts as started from here: its paths decide "usable".
    if (started_)
        return;
    started_ = true;
    struct Repeat {
        static void arm(KovraLockNetworkWatch* watch)
        {
            watch->env_.queue->after(kRefreshEvery, [watch] {
                watch->evaluateLocked("10-minute check");
                arm(watch);
            });
        }
    };
    Repeat::arm(this);
}

void KovraLockNetworkWatch::pathChanged(bool satisfied)
{
    env_.queue->async([this, satisfied] { pathChangedLocked(satisfied); });
}

void KovraLockNetworkWatch::reevaluate(const std::string& why)
{
    env_.queue->async([this, why] { evaluateLocked(why); });
}

KovraLockTrust KovraLockNetworkWatch::currentTrust(double maxAge)
{
    auto answer = std::make_shared<std::promise<KovraLockTrust>>();
    auto future = answer->get_future();
    env_.queue->async([this, maxAge, answer] { answer->set_value(currentTrustLocked(maxAge)); });
    if (future.wait_for(kAnswerBound) == std::future_status::ready)
        return future.get();
    // A change of network may wait behind the work that holds the queue up, so a trusted verdict
    // of before is never the answer: the lock errs on the side of locking.
    std::lock_guard lock(cachedMutex_);
    if (trustLocked_.trusted)
        return KovraLockTrust::no("the network could not be read in time");
    return trustLocked_;
}

std::optional<double> KovraLockNetworkWatch::lostTrustAgo()
{
    auto answer = std::make_shared<std::promise<std::optional<double>>>();
    auto future = answer->get_future();
    env_.queue->async([this, answer] {
        answer->set_value(
            lostTrustAt_ ? std::optional(env_.queue->sleepInclusive() - *lostTrustAt_) : std::nullopt);
    });
    if (future.wait_for(kAnswerBound) == std::future_status::ready)
        return future.get();
    return std::nullopt;
}

std::string KovraLockNetworkWatch::physicalKey(const std::vector<KovraLockLink>& links, bool satisfied)
{
    std::string key;
    for (size_t i = 0; i < links.size(); ++i)
        key += (i ? "," : "") + links[i].interface + "|" + links[i].address + "|" + links[i].gateway;
    return key + (satisfied ? "|up" : "|down");
}

std::vector<KovraLockLink> KovraLockNetworkWatch::readLinks(bool withMAC)
{
    if (!wifi_)
        wifi_ = env_.links->wifiInterfaces();
    std::vector<KovraLockLink> links;
    for (const auto& facts : env_.links->links(withMAC)) {
        if (facts.address.empty() || facts.gateway.empty() || facts.address.rfind("169.254.", 0) == 0)
            continue;
        if (std::any_of(
                links.begin(), links.end(), [&](const auto& l) { return l.interface == facts.interface; }))
            continue;
        KovraLockLink link;
        link.interface = facts.interface;
        link.address = facts.address;
        link.gateway = facts.gateway;
        link.wifi = std::find(wifi_->begin(), wifi_->end(), facts.interface) != wifi_->end();
        if (withMAC) {
            link.gatewayMAC = KovraLockNet::routerMACFromStore(facts.ipv4, {}, facts.gateway);
            if (link.gatewayMAC.empty())
                link.gatewayMAC = routerMAC(facts.gateway, facts.interface);
            if (link.wifi)
                link.ssid = env_.links->wifiName(facts.interface);
        }
        links.push_back(std::move(link));
    }
    std::stable_sort(
        links.begin(), links.end(), [](const auto& a, const auto& b) { return a.interface < b.interface; });
    return links;
}

std::string KovraLockNetworkWatch::routerMAC(const std::string& router, const std::string& interface)
{
    // The neighbour table first (no process); then up to six more looks 250 ms apart, the first
    // and fourth after a datagram that makes the system resolve the router: about 1.5 s.
    if (auto mac = KovraLockNet::normalizeMAC(env_.links->neighbourMAC(router, interface)); !mac.empty())
        return mac;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        if (attempt == 1 || attempt == 4)
            env_.links->nudge(router);
        env_.queue->pause(0.25);
        if (auto mac = KovraLockNet::normalizeMAC(env_.links->neighbourMAC(router, interface)); !mac.empty())
            return mac;
    }
    return {};
}

void KovraLockNetworkWatch::pathChangedLocked(bool satisfied)
{
    const auto links = readLinks(false);
    const std::string key = physicalKey(links, satisfied);
    if (physicalKey_ && *physicalKey_ == key)
        return;
    physicalKey_ = key;
    lastChange_ = env_.queue->uptime();
    usable_ = satisfied;
    publish(std::nullopt,
        KovraLockTrust::no(satisfied ? "the network changed and is still settling" : "no network"),
        "network change");
    if (pending_)
        env_.queue->cancel(*pending_);
    pending_ = env_.queue->after(kSettleDelay, [this] {
        pending_.reset();
        evaluateLocked("network settled");
    });
}

KovraLockTrust KovraLockNetworkWatch::evaluateLocked(const std::string& why)
{
    const double now = env_.queue->uptime();
    KovraLockNetReading reading;
    reading.links = readLinks(true);
    reading.usable = usable_ || !started_;
    // Reading the routers may take a while: the settle time counts from the start.
    reading.settledFor = now - lastChange_;
    const auto verdict = KovraLockNet::decide(reading, env_.networks());
    readAt_ = now;
    publish(reading, verdict, why);
    return verdict;
}

KovraLockTrust KovraLockNetworkWatch::currentTrustLocked(double maxAge)
{
    const double now = env_.queue->uptime();
    if (lastChange_ > readAt_ || now - readAt_ > maxAge || now - lastChange_ < 5)
        return evaluateLocked("asked at the lock decision");
    std::lock_guard lock(cachedMutex_);
    return trustLocked_;
}

void KovraLockNetworkWatch::publish(
    std::optional<KovraLockNetReading> reading, const KovraLockTrust& verdict, const std::string& why)
{
    {
        std::lock_guard lock(cachedMutex_);
        trustLocked_ = verdict;
    }
    std::string key;
    if (!verdict.trusted) {
        if (lastWasTrusted_)
            lostTrustAt_ = env_.queue->sleepInclusive();
        lastWasTrusted_ = false;
        static const std::regex countdown(R"(\d+ s ago)");
        key = "U|" + std::regex_replace(verdict.why, countdown, "");
    } else {
        lostTrustAt_.reset();
        lastWasTrusted_ = true;
        key = "T|" + verdict.name + "|" + verdict.why;
    }
    if (key != lastLogged_) {
        lastLogged_ = key;
        if (note_)
            note_("kovra lock: network " + verdict.summary() + " [" + why + "]");
    }
    env_.queue->toMain([this, alive = std::weak_ptr<int>(alive_), reading = std::move(reading), verdict] {
        if (alive.expired())
            return;
        if (reading)
            reading_ = reading;
        trust_ = verdict;
        if (onPublished_)
            onPublished_();
    });
}

void installNetworkWatchLaunch(AppShell& shell)
{
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::hostLock), QStringLiteral("network watch"),
        []() -> std::optional<int> {
            auto& watch = KovraLockNetworkWatch::shared();
            watch.setNote(lockLine);
            // The policy's changes are logged, pushed to the account and re-judged at once (the
            // lock controller adds its own settings to the change when it starts).
            KovraLockPolicyStore::shared().setHooks(
                { lockLine, &PrefsSync::pushLockPolicy, [] {
                     KovraLockNetworkWatch::shared().reevaluate("trusted networks changed");
                     KovraLockController::shared().applySettings(); // the mode arms or ends idle locking
                 } });
            // The monitor's first path settles into the first verdict.
            watch.start();
            return std::nullopt;
        });
}

} // namespace kovra
