#include "app/lock/network_watch.h"
#include "lock/lock_netns.h"
#include "platform/path_monitor.h"
#include "platform/sim/sim_network_links.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kovra;

namespace {

// The watch's queue on a manual clock: work runs at once on the caller's thread, delayed work
// when the clock is moved past its time.
class ManualQueue final : public KovraLockNetworkWatch::Queue {
public:
    double now = 1000;
    double boot = 50000;
    int paused = 0;

    void async(std::function<void()> work) override { work(); }
    Handle after(double seconds, std::function<void()> work) override
    {
        items_.push_back({ now + seconds, ++next_, std::move(work) });
        return next_;
    }
    void cancel(Handle handle) override
    {
        std::erase_if(items_, [&](const Item& i) { return i.handle == handle; });
    }
    double uptime() const override { return now; }
    double sleepInclusive() const override { return boot; }
    void pause(double seconds) override
    {
        ++paused;
        now += seconds;
        boot += seconds;
    }
    void toMain(std::function<void()> work) override { work(); }
    void stop() override { items_.clear(); }

    void advance(double seconds)
    {
        const double target = now + seconds;
        for (int guard = 0; guard < 1000; ++guard) {
            auto due = std::min_element(
                items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.due < b.due; });
            if (due == items_.end() || due->due > target)
                break;
            boot += std::max(0.0, due->due - now);
            now = std::max(now, due->due);
            auto work = std::move(due->work);
            items_.erase(due);
            work();
        }
        boot += target - now;
        now = target;
    }

private:
    struct Item {
        double due;
        Handle handle;
        std::function<void()> work;
    };
    std::vector<Item> items_;
    Handle next_ = 0;
};

const std::string R = "a4:2b:b0:11:22:33";

struct Watched {
    std::shared_ptr<platform::SimNetworkLinks> links = std::make_shared<platform::SimNetworkLinks>();
    ManualQueue* queue = nullptr;
    std::vector<KovraLockTrustedNetwork> networks;
    std::vector<std::string> notes;
    std::unique_ptr<KovraLockNetworkWatch> watch;

    Watched()
    {
        auto q = std::make_unique<ManualQueue>();
        queue = q.get();
        watch = std::make_unique<KovraLockNetworkWatch>(
            KovraLockNetworkWatch::Environment { links, std::move(q), [this] { return networks; }, {} });
        watch->setNote([this](const std::string& line) { notes.push_back(line); });
    }
};

platform::NetworkLinkFacts homeLink(std::string address = "192.168.1.119")
{
    return { "en0", address, "192.168.1.254", {} };
}

} // namespace

TEST(KovraLockNetworkWatch, ChangeKeysAndRouterMacsFromTheStoreFacts)
{
    const KovraLockLink wifi { "en0", "192.168.1.119", "192.168.1.254", R, "Home", true };
    auto otherMac = wifi;
    otherMac.gatewayMAC = "0c:9d:92:aa:bb:cc";
    otherMac.ssid = "";
    auto otherAddress = wifi;
    otherAddress.address = "192.168.1.120";
    auto otherRouter = wifi;
    otherRouter.gateway = "192.168.1.1";
    const auto key = KovraLockNetworkWatch::physicalKey({ wifi }, true);
    EXPECT_EQ(key, "en0|192.168.1.119|192.168.1.254|up");
    EXPECT_EQ(KovraLockNetworkWatch::physicalKey({ otherMac }, true), key);
    EXPECT_NE(KovraLockNetworkWatch::physicalKey({ otherAddress }, true), key);
    EXPECT_NE(KovraLockNetworkWatch::physicalKey({ otherRouter }, true), key);
    EXPECT_EQ(KovraLockNetworkWatch::physicalKey({ wifi }, false), "en0|192.168.1.119|192.168.1.254|down");
    EXPECT_EQ(KovraLockNetworkWatch::physicalKey({ wifi, otherAddress }, true),
        "en0|192.168.1.119|192.168.1.254,en0|192.168.1.120|192.168.1.254|up");

    using Facts = KovraLockNet::StoreFacts;
    const Facts hotspotV6 { { "NetworkSignature", "IPv6.RouterHardwareAddress=5E:11:22:33:44:55" } };
    struct Case {
        const char* what;
        Facts ipv4, ipv6;
        std::string router, mac;
    };
    const std::vector<Case> cases {
        { "resolved router",
            { { "ARPResolvedIPAddress", "10.0.0.1" }, { "ARPResolvedHardwareAddress", "AA:BB:CC:0:11:22" } },
            {}, "10.0.0.1", "aa:bb:cc:00:11:22" },
        { "signature",
            { { "NetworkSignature", "IPv4.Router=10.0.0.1;IPv4.RouterHardwareAddress=AA:BB:CC:00:11:22" } },
            {}, "10.0.0.1", "aa:bb:cc:00:11:22" },
        { "resolved address is another host",
            { { "ARPResolvedIPAddress", "10.0.0.7" }, { "ARPResolvedHardwareAddress", "aa:bb:cc:00:11:22" } },
            {}, "10.0.0.1", "" },
        { "signature names another router",
            { { "NetworkSignature", "IPv4.Router=10.0.0.9;IPv4.RouterHardwareAddress=aa:bb:cc:00:11:22" } },
            {}, "10.0.0.1", "" },
        { "signature without a router",
            { { "NetworkSignature", "IPv4.RouterHardwareAddress=aa:bb:cc:00:11:22" } }, {}, "10.0.0.1", "" },
        { "translated hotspot router", {}, hotspotV6, "192.0.0.1", "5e:11:22:33:44:55" },
        { "IPv6 signature never for an ordinary router", {}, hotspotV6, "192.168.1.254", "" },
        { "translated router, empty IPv6 facts", {}, {}, "192.0.0.1", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KovraLockNet::routerMACFromStore(c.ipv4, c.ipv6, c.router), c.mac) << c.what;
}

TEST(KovraLockNetworkWatch, SettlesJudgesCachesAndKeepsTheLostTrustClock)
{
    Watched w;
    w.links->setLinks({ homeLink() });
    w.links->setNeighbour("192.168.1.254", R);
    w.networks = { *KovraLockNet::entry({ "en0", "192.168.1.119", "192.168.1.254", R, "", false }) };
    w.watch->start();
    w.watch->pathChanged(true);
    EXPECT_EQ(w.watch->trust().why, "the network changed and is still settling");
    EXPECT_FALSE(w.watch->reading());
    EXPECT_FALSE(w.watch->lostTrustAgo()); // never trusted since launch
    w.queue->advance(5.4);
    EXPECT_EQ(w.links->readsWithNeighbours(), 0);
    w.queue->advance(0.1);
    ASSERT_TRUE(w.watch->trust().trusted) << w.watch->trust().summary();
    ASSERT_TRUE(w.watch->reading());
    EXPECT_EQ(w.watch->reading()->links[0].gatewayMAC, R);
    EXPECT_EQ(w.notes,
        (std::vector<std::string> {
            "kovra lock: network not trusted (the network changed and is still settling) [network change]",
            "kovra lock: network trusted (Wired 192.168.1.0/24: en0 192.168.1.119 in 192.168.1.0/24, router "
                + R + ") [network settled]" }));

    // The same path again changes nothing; a fresh verdict is answered from the cache.
    w.watch->pathChanged(true);
    w.queue->advance(7 * 60);
    EXPECT_TRUE(w.watch->currentTrust(600).trusted);
    EXPECT_EQ(w.links->readsWithNeighbours(), 1);
    // Older than the asked age: read again. The 10-minute check repeats the verdict unlogged.
    EXPECT_TRUE(w.watch->currentTrust(60).trusted);
    EXPECT_EQ(w.links->readsWithNeighbours(), 2);
    w.queue->advance(4 * 60);
    EXPECT_EQ(w.links->readsWithNeighbours(), 3);
    EXPECT_EQ(w.notes.size(), 2u);

    // A new address: settling at once, trust counted lost at the change; asked 2 s later the
    // watch reads afresh and still says it settles; the settled network is trusted again.
    w.links->setLinks({ homeLink("192.168.1.120") });
    w.watch->pathChanged(true);
    EXPECT_FALSE(w.watch->trust().trusted);
    w.queue->advance(2);
    EXPECT_NEAR(w.watch->lostTrustAgo().value_or(-1), 2.0, 1e-6);
    EXPECT_EQ(w.watch->currentTrust(600).why, "the network changed 2 s ago and is still settling");
    w.queue->advance(3.5);
    EXPECT_TRUE(w.watch->trust().trusted);
    EXPECT_FALSE(w.watch->lostTrustAgo());

    // The router goes away: untrusted, the clock runs (sleep included) until trust comes back.
    w.links->setLinks({});
    w.watch->pathChanged(false);
    EXPECT_EQ(w.watch->trust().why, "no network");
    w.queue->advance(30);
    EXPECT_EQ(w.watch->trust().why, "no network");
    EXPECT_NEAR(w.watch->lostTrustAgo().value_or(-1), 30.0, 1e-6);
    EXPECT_EQ(
        w.notes.back(), "kovra lock: network not trusted (no network) [network change]"); // repeated unlogged
}

TEST(KovraLockNetworkWatch, AnUnresolvedRouterIsNudgedAndRetriedForAboutASecondAndAHalf)
{
    Watched w;
    w.links->setLinks({ homeLink() });
    w.networks = { *KovraLockNet::entry({ "en0", "192.168.1.119", "192.168.1.254", R, "", false }) };
    w.links->setNeighbour("192.168.1.254", R, 1); // answers after the first nudge
    w.watch->start();
    w.watch->pathChanged(true);
    w.queue->advance(6);
    EXPECT_TRUE(w.watch->trust().trusted) << w.watch->trust().summary();
    EXPECT_EQ(w.links->nudges(), 1);
    EXPECT_EQ(w.queue->paused, 1);

    w.links->setNeighbour("192.168.1.254", R, 100); // never within the retries
    w.watch->reevaluate("Settings opened");
    EXPECT_EQ(w.watch->trust().why, "en0: the router at 192.168.1.254 could not be identified");
    EXPECT_EQ(w.links->nudges(), 3); // attempts 1 and 4
    EXPECT_EQ(w.queue->paused, 7); // six waits of 250 ms
    EXPECT_EQ(w.notes.back(),
        "kovra lock: network not trusted (en0: the router at 192.168.1.254 could not be identified) "
        "[Settings opened]");
}

TEST(KovraLockNetworkWatch, AnAnswerNeverWaitsMoreThanTwoSecondsForABusyQueue)
{
    // The real queue, held up by a reading that hangs until released.
    struct Hanging final : platform::NetworkLinks {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::string backendName() const override { return "hanging"; }
        std::vector<platform::NetworkLinkFacts> links(bool) override
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            return {};
        }
        std::string neighbourMAC(const std::string&, const std::string&) override { return {}; }
        void nudge(const std::string&) override { }
        std::vector<std::string> wifiInterfaces() override { return {}; }
        std::string wifiName(const std::string&) override { return {}; }
    };
    auto links = std::make_shared<Hanging>();
    KovraLockNetworkWatch watch({ links, KovraLockNetworkWatch::systemQueue(),
        [] { return std::vector<KovraLockTrustedNetwork> {}; }, {} });
    const auto started = std::chrono::steady_clock::now();
    const auto answer = watch.currentTrust(600);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.why, "not read yet");
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    {
        std::lock_guard lock(links->m);
        links->release = true;
    }
    links->cv.notify_all();
}

// A queue held up past the answer's bound may hide a change of network behind it: the trusted
// verdict from before is not the answer then.
TEST(KovraLockNetworkWatch, AQueueHeldUpNeverAnswersAnOlderTrustedVerdict)
{
    // The real queue, its uptime put ahead once the watch is made so its network counts as settled.
    struct AheadQueue final : KovraLockNetworkWatch::Queue {
        std::unique_ptr<KovraLockNetworkWatch::Queue> real = KovraLockNetworkWatch::systemQueue();
        std::atomic<double> ahead { 0 };
        void async(std::function<void()> work) override { real->async(std::move(work)); }
        Handle after(double seconds, std::function<void()> work) override
        {
            return real->after(seconds, std::move(work));
        }
        void cancel(Handle handle) override { real->cancel(handle); }
        double uptime() const override { return real->uptime() + ahead; }
        double sleepInclusive() const override { return real->sleepInclusive(); }
        void pause(double seconds) override { real->pause(seconds); }
        void toMain(std::function<void()> work) override { real->toMain(std::move(work)); }
        void stop() override { real->stop(); }
    };
    // The home link, until a reading is told to hang (until released).
    struct HomeThenHanging final : platform::NetworkLinks {
        std::mutex m;
        std::condition_variable cv;
        bool hang = false;
        bool release = false;
        std::string backendName() const override { return "home-then-hanging"; }
        std::vector<platform::NetworkLinkFacts> links(bool) override
        {
            std::unique_lock lock(m);
            if (hang)
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            platform::NetworkLinkFacts facts = homeLink();
            facts.ipv4 = { { "ARPResolvedIPAddress", facts.gateway }, { "ARPResolvedHardwareAddress", R } };
            return { facts };
        }
        std::string neighbourMAC(const std::string&, const std::string&) override { return {}; }
        void nudge(const std::string&) override { }
        std::vector<std::string> wifiInterfaces() override { return {}; }
        std::string wifiName(const std::string&) override { return {}; }
    };
    auto links = std::make_shared<HomeThenHanging>();
    auto queue = std::make_unique<AheadQueue>();
    AheadQueue* clock = queue.get();
    KovraLockNetworkWatch watch({ links, std::move(queue),
        [] {
            return std::vector<KovraLockTrustedNetwork> { { "home", "Home Wi-Fi", "wifi",
                { "192.168.1.0/24" }, { R }, {} } };
        },
        {} });
    clock->ahead = 60;
    const auto before = watch.currentTrust(600);
    ASSERT_TRUE(before.trusted) << before.summary();
    {
        std::lock_guard lock(links->m);
        links->hang = true;
    }
    watch.reevaluate("10-minute check"); // holds the queue up
    const auto answer = watch.currentTrust(600);
    EXPECT_FALSE(answer.trusted) << answer.summary();
    EXPECT_EQ(answer.why, "the network could not be read in time");
    {
        std::lock_guard lock(links->m);
        links->release = true;
    }
    links->cv.notify_all();
}

TEST(KovraLockNetworkWatchNamespace, JudgesTheLiveLinkOfAPrivateNetwork)
{
    LOCK_IN_NAMESPACE();
    using test::runIn;
    const std::string mac = "02:4b:56:00:00:01";
    for (const std::vector<std::string>& step :
        std::vector<std::vector<std::string>> {
            { "ip", "link", "add", "kvlan0", "type", "veth", "peer", "name", "kvlan1" },
            { "ip", "addr", "add", "10.77.5.2/24", "dev", "kvlan0" }, { "ip", "link", "set", "kvlan0", "up" },
            { "ip", "link", "set", "kvlan1", "up" }, { "ip", "route", "add", "default", "via", "10.77.5.1" },
            { "ip", "neigh", "replace", "10.77.5.1", "lladdr", mac, "nud", "permanent", "dev", "kvlan0" } }) {
        const auto r = runIn(step);
        ASSERT_TRUE(r.status.succeeded()) << step[1] << " " << step[2] << ": " << r.standardError;
    }
    // The program's environment: its links, and its path monitor whose changes start the readings.
    auto environment = KovraLockNetworkWatch::Environment::standard();
    std::shared_ptr<platform::NetworkLinks> links = environment.links;
    const auto facts = links->links(true);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].interface, "kvlan0");
    EXPECT_EQ(facts[0].gateway, "10.77.5.1");
    EXPECT_EQ(facts[0].ipv4.at("ARPResolvedHardwareAddress"), mac);

    auto q = std::make_unique<ManualQueue>();
    ManualQueue* queue = q.get();
    std::vector<KovraLockTrustedNetwork> networks;
    environment.queue = std::move(q);
    environment.networks = [&] { return networks; };
    KovraLockNetworkWatch watch(std::move(environment));
    watch.start();
    const auto says = [&](const std::string& why) {
        return test::pumpUntil([&] { return watch.trust().why == why; }, std::chrono::seconds(5));
    };
    ASSERT_TRUE(says("the network changed and is still settling")) << watch.trust().summary();
    queue->advance(5.5);
    ASSERT_EQ(watch.trust().why, "kvlan0: 10.77.5.2 behind router " + mac + " is not a trusted network");

    // "Trust This Network" from the live link.
    ASSERT_TRUE(watch.reading() && watch.reading()->links.size() == 1);
    networks = { *KovraLockNet::entry(watch.reading()->links[0]) };
    watch.reevaluate("trusted networks changed");
    ASSERT_TRUE(watch.trust().trusted) << watch.trust().summary();

    // A new address in the same range: settling for the rule's time, then trusted again.
    for (const std::vector<std::string>& step :
        std::vector<std::vector<std::string>> { { "ip", "addr", "del", "10.77.5.2/24", "dev", "kvlan0" },
            { "ip", "addr", "add", "10.77.5.9/24", "dev", "kvlan0" },
            { "ip", "route", "replace", "default", "via", "10.77.5.1" },
            { "ip", "neigh", "replace", "10.77.5.1", "lladdr", mac, "nud", "permanent", "dev", "kvlan0" } })
        ASSERT_TRUE(runIn(step).status.succeeded()) << step[1] << " " << step[2];
    ASSERT_TRUE(test::pumpUntil([&] {
        const auto now = links->links(false);
        return watch.trust().why == "the network changed and is still settling" && now.size() == 1
            && now[0].address == "10.77.5.9";
    })) << watch.trust().summary();
    EXPECT_NEAR(watch.lostTrustAgo().value_or(-1), 0.0, 1e-6);
    queue->advance(5);
    EXPECT_FALSE(watch.currentTrust(600).trusted);
    queue->advance(0.5);
    EXPECT_TRUE(watch.trust().trusted) << watch.trust().summary();
    EXPECT_FALSE(watch.lostTrustAgo());

    // The router's entry goes away: it cannot be identified, and the lost-trust clock runs.
    ASSERT_TRUE(runIn({ "ip", "neigh", "del", "10.77.5.1", "dev", "kvlan0" }).status.succeeded());
    watch.reevaluate("Settings opened");
    EXPECT_EQ(watch.trust().why, "kvlan0: the router at 10.77.5.1 could not be identified");
    const auto lost = watch.lostTrustAgo();
    ASSERT_TRUE(lost);
    queue->advance(20);
    EXPECT_NEAR(*watch.lostTrustAgo() - *lost, 20.0, 1e-6);
    // And the default route going away is no network at all.
    ASSERT_TRUE(runIn({ "ip", "route", "del", "default" }).status.succeeded());
    ASSERT_TRUE(says("no network")) << watch.trust().summary();
}
