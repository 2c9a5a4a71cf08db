#include "app/lock/lock_policy.h"
#include "support/async_wait.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

using namespace kovra;

namespace {

const KovraLockTrustedNetwork home { "nhome", "Home Wi-Fi", "wifi", { "192.168.1.0/24" },
    { "a4:2b:b0:11:22:33" }, std::string("Home") };
const KovraLockTrustedNetwork office { "noffice", "Office", "wired", { "10.0.0.0/24" },
    { "0c:9d:92:aa:bb:cc" }, std::nullopt };

struct Recorder {
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::int64_t>> pushes;
    int changes = 0;
};

struct KovraLockPolicyStoreTest : ::testing::Test {
    QTemporaryDir dir;
    platform::Defaults defaults { std::filesystem::path(dir.path().toStdString()) / "lock.ini" };
    std::int64_t now = 1'700'000'000'000;
    Recorder seen;

    std::unique_ptr<KovraLockPolicyStore> make()
    {
        auto store = std::make_unique<KovraLockPolicyStore>(defaults, [this] { return now; });
        store->setHooks({ [this](const std::string& l) { seen.notes.push_back(l); },
            [this](const std::string& j, std::int64_t t) { seen.pushes.emplace_back(j, t); },
            [this] { ++seen.changes; } });
        return store;
    }
};

} // namespace

TEST(KovraLockPolicyJson, CompactSortedAndReadBackWithItsRules)
{
    const KovraLockPolicy policy { KovraLockMode::trusted, { home, office } };
    EXPECT_EQ(policy.json(),
        R"({"mode":"trusted","networks":[{"gatewayMACs":["a4:2b:b0:11:22:33"],"id":"nhome","kind":"wifi",)"
        R"("name":"Home Wi-Fi","ssid":"Home","subnets":["192.168.1.0/24"]},{"gatewayMACs":["0c:9d:92:aa:bb:cc"],)"
        R"("id":"noffice","kind":"wired","name":"Office","subnets":["10.0.0.0/24"]}]})");
    EXPECT_EQ(KovraLockPolicy::parse(policy.json()), policy);

    struct Case {
        const char* what;
        std::string text;
        std::optional<size_t> networks; // none: unparsable
    };
    const std::vector<Case> cases {
        { "no router MAC",
            R"({"mode":"trusted","networks":[{"id":"a","name":"A","kind":"wired","subnets":["10.0.0.0/24"],"gatewayMACs":[]}]})",
            0 },
        { "only malformed or zero MACs",
            R"({"mode":"trusted","networks":[{"id":"a","name":"A","kind":"wired","subnets":["10.0.0.0/24"],"gatewayMACs":["00:00:00:00:00:00","zz"]}]})",
            0 },
        { "no subnets",
            R"({"mode":"trusted","networks":[{"id":"a","name":"A","kind":"wired","subnets":[],"gatewayMACs":["aa:bb:cc:00:11:22"]}]})",
            0 },
        { "null ssid, extra keys",
            R"({"mode":"always","x":1,"networks":[{"id":"a","name":"A","kind":"wired","subnets":["10.0.0.0/24"],"gatewayMACs":["AA:BB:CC:0:11:22"],"ssid":null,"y":2}]})",
            1 },
        { "unknown mode", R"({"mode":"sometimes","networks":[]})", std::nullopt },
        { "missing networks", R"({"mode":"off"})", std::nullopt },
        { "network without kind",
            R"({"mode":"off","networks":[{"id":"a","name":"A","subnets":["10.0.0.0/24"],"gatewayMACs":["aa:bb:cc:00:11:22"]}]})",
            std::nullopt },
        { "not JSON", "{mode", std::nullopt },
        { "empty text", "", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto parsed = KovraLockPolicy::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.networks.has_value()) << c.what;
        if (parsed) {
            EXPECT_EQ(parsed->networks.size(), *c.networks) << c.what;
        }
    }
    const auto upper = KovraLockPolicy::parse(cases[3].text);
    EXPECT_EQ(upper->networks[0].gatewayMACs, std::vector<std::string> { "aa:bb:cc:00:11:22" });
    EXPECT_FALSE(upper->networks[0].ssid);
}

TEST_F(KovraLockPolicyStoreTest, FirstStartFollowsTheOlderSwitchAndWritesTheMirror)
{
    for (const auto& [enabled, mode] :
        std::vector<std::pair<std::optional<bool>, KovraLockMode>> { { true, KovraLockMode::trusted },
            { false, KovraLockMode::off }, { std::nullopt, KovraLockMode::off } }) {
        defaults.remove(KovraLockPolicyStore::policyKey);
        defaults.remove(KovraLockPolicyStore::enabledKey);
        if (enabled)
            defaults.setBool(KovraLockPolicyStore::enabledKey, *enabled);
        const auto store = make();
        EXPECT_EQ(store->policy(), (KovraLockPolicy { mode, {} }));
        EXPECT_TRUE(defaults.contains(KovraLockPolicyStore::enabledKey));
        EXPECT_EQ(defaults.boolValue(KovraLockPolicyStore::enabledKey), mode != KovraLockMode::off);
        EXPECT_FALSE(defaults.contains(KovraLockPolicyStore::policyKey));
    }
    // An unreadable stored policy falls back the same way and is left as it was.
    defaults.setString(KovraLockPolicyStore::policyKey, "{broken");
    defaults.setBool(KovraLockPolicyStore::enabledKey, true);
    EXPECT_EQ(make()->policy().mode, KovraLockMode::trusted);
    EXPECT_EQ(defaults.string(KovraLockPolicyStore::policyKey), "{broken");
}

TEST_F(KovraLockPolicyStoreTest, EditsStoreStampLogAndPush)
{
    auto store = make();
    store->setMode(KovraLockMode::off); // the current mode: nothing at all
    EXPECT_TRUE(seen.notes.empty());
    EXPECT_TRUE(seen.pushes.empty());
    EXPECT_FALSE(defaults.contains(KovraLockPolicyStore::updatedAtKey));

    store->setMode(KovraLockMode::trusted);
    store->trust(home);
    now += 5;
    store->trust(office);
    // Same router MAC under another id: replaced in place.
    auto moved = home;
    moved.id = "nother";
    moved.name = "Home again";
    now += 5;
    store->trust(moved);
    EXPECT_EQ(store->policy().networks, (std::vector { moved, office }));
    store->remove("nope"); // not stored: nothing
    now += 5;
    store->remove("noffice");
    EXPECT_EQ(store->policy(), (KovraLockPolicy { KovraLockMode::trusted, { moved } }));

    EXPECT_EQ(seen.notes,
        (std::vector<std::string> { "kovra lock: mode set to Off on trusted networks",
            "kovra lock: trusted Home Wi-Fi (192.168.1.0/24, router a4:2b:b0:11:22:33)",
            "kovra lock: trusted Office (10.0.0.0/24, router 0c:9d:92:aa:bb:cc)",
            "kovra lock: trusted Home again (192.168.1.0/24, router a4:2b:b0:11:22:33)",
            "kovra lock: removed Office from trusted networks" }));
    ASSERT_EQ(seen.pushes.size(), 5u);
    EXPECT_EQ(seen.pushes.back(), std::make_pair(store->policy().json(), now));
    EXPECT_EQ(seen.changes, 5);
    EXPECT_EQ(defaults.integer(KovraLockPolicyStore::updatedAtKey), now);
    EXPECT_EQ(defaults.string(KovraLockPolicyStore::policyKey), store->policy().json());
    EXPECT_TRUE(defaults.boolValue(KovraLockPolicyStore::enabledKey));
    // A new store reads back what was stored.
    EXPECT_EQ(make()->policy(), store->policy());
}

TEST_F(KovraLockPolicyStoreTest, AccountSyncVerdicts)
{
    auto store = make();
    const std::string remote = KovraLockPolicy { KovraLockMode::always, { office } }.json();
    // A local side that never stored a policy: an older remote is "same".
    EXPECT_EQ(store->applyFromSync(remote, -1), "same");
    EXPECT_EQ(store->applyFromSync("", now + 1), "same"); // newer but unreadable
    EXPECT_EQ(store->applyFromSync(remote, now), "applied");
    EXPECT_EQ(store->policy(), (KovraLockPolicy { KovraLockMode::always, { office } }));
    EXPECT_EQ(defaults.integer(KovraLockPolicyStore::updatedAtKey), now);
    EXPECT_TRUE(seen.pushes.empty()); // an applied copy is not sent back
    EXPECT_EQ(seen.notes.back(), "kovra lock: policy from the account (Always on, 1 trusted network(s))");
    EXPECT_EQ(store->applyFromSync(remote, now), "same"); // equal stamps

    now += 1000;
    store->setMode(KovraLockMode::off);
    seen.pushes.clear();
    EXPECT_EQ(store->applyFromSync(remote, now - 1), "pushed");
    ASSERT_EQ(seen.pushes.size(), 1u);
    EXPECT_EQ(seen.pushes[0], std::make_pair(store->policy().json(), now));
    EXPECT_EQ(store->policy().mode, KovraLockMode::off);
    EXPECT_FALSE(defaults.boolValue(KovraLockPolicyStore::enabledKey));
}

TEST_F(KovraLockPolicyStoreTest, AChangeFromAnotherThreadLandsOnTheMainThreadAfterTheDefaults)
{
    auto store = make();
    bool onMain = false;
    bool storedFirst = false;
    store->setHooks({ {}, {}, [&] {
                         onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
                         storedFirst = defaults.string(KovraLockPolicyStore::policyKey).has_value();
                         ++seen.changes;
                     } });
    std::thread([&] {
        store->applyFromSync(KovraLockPolicy { KovraLockMode::always, {} }.json(), now);
    }).join();
    EXPECT_EQ(store->policy().mode, KovraLockMode::off); // not yet: queued to the main thread
    ASSERT_TRUE(test::pumpUntil([&] { return seen.changes == 1; }));
    EXPECT_EQ(store->policy().mode, KovraLockMode::always);
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(storedFirst);
}
