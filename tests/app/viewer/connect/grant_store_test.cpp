// The grant store against the cloud stand-in and a simulated keyring: grants and queued pairing
// secrets live in keyring items, never in the settings file, and a record that could not be read
// is never overwritten.
#include "../../host/cloud_fixture.h"
#include "app/account/device_registry.h"
#include "app/account/keychain_store.h"
#include "app/services/qr_code.h"
#include "app/viewer/connect/grant_store.h"
#include "app/viewer/connect/viewer_api.h"
#include "platform/sim/sim_keychain.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccountToken = "account-token-of-the-person";

class GrantStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::filesystem::path folder = cloud.home.path().toStdString();
        account::KeychainStore::Setup setup { keyring, platform::makeFileKeychain(folder / "Keychain"),
            &keyringLane, &fileLane, platform::Defaults(folder / "markers.ini"), "b1", nullptr };
        account::KeychainStore::replaceShared(std::make_shared<account::KeychainStore>(std::move(setup)));
        cloud.server->state().addAccountToken(kAccountToken);
    }
    void TearDown() override
    {
        keyring->setLocked(false);
        GrantStore::replaceShared(nullptr);
        for (int i = 0; i < 200 && !keyringLane.run<int>("drain", 2.0, [] { return 0; }).answered(); ++i)
            std::this_thread::sleep_for(10ms);
        account::KeychainStore::replaceShared(nullptr);
    }

    /// The app's store over the shared keychain store, with a manual clock and a signed-in account.
    GrantStore& makeStore()
    {
        auto services = GrantStore::Services::standard();
        services.now = [this] { return now; };
        services.accountToken
            = [this] { return signedIn ? std::optional<std::string>(kAccountToken) : std::nullopt; };
        services.viewerId = [] { return std::string("0a1b2c3d4e5f"); };
        services.log = [this](const std::string& line) { lines.push_back(line); };
        GrantStore::replaceShared(std::make_unique<GrantStore>(services));
        return GrantStore::shared();
    }

    void registerHost(const std::string& id, const std::string& name, const std::string& pairing,
        bool accountPairing = true)
    {
        cloud::DeviceRecord r;
        r.deviceId = id;
        r.installKey = "key-" + id;
        r.name = name;
        r.pairing = pairing;
        r.accountPairing = accountPairing;
        ASSERT_TRUE(cloud.server->state().registerDevice(r));
    }

    std::optional<std::string> keyringItem(const char* account) const
    {
        return keyring->peek(GrantStore::kService, account);
    }
    int logged(const std::string& part) const
    {
        return int(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    int accessed(const std::string& entry) const
    {
        const auto& log = cloud.server->accessLog();
        return int(std::count(log.begin(), log.end(), entry));
    }

    test::CloudFixture cloud;
    std::shared_ptr<platform::SimKeychain> keyring = std::make_shared<platform::SimKeychain>();
    account::KeychainBound keyringLane { "kovra.keychain.test-dp", 0.3 };
    account::KeychainBound fileLane { "kovra.keychain.test-file", 0.3 };
    double now = 5000;
    bool signedIn = true;
    std::vector<std::string> lines;
};

// A host's pairing link, as a person pastes it: the grant lands in the keyring item, the settings
// file holds none, and the stand-in accepts the grant's hash for the host's room.
TEST_F(GrantStoreTest, ARedeemedPairingLinkLandsInTheKeyring)
{
    const std::string secret = "host-lan-secret-of-alpha";
    registerHost("a1b2c3", "Alpha", LanHint::pairingID(secret));
    GrantStore& store = makeStore();
    // The link as the host's pairing card builds it (the secret rides in the fragment).
    const auto link = ViewerLink::parse(
        QR::connectURL("wss://relay.example", "kovra-a1b2c3", "kovrakey", secret, "Alpha").toStdString());
    ASSERT_TRUE(link && link->pairingSecret);

    const auto device = test::await(store.redeemOrQueue("  " + *link->pairingSecret + "\t"), 15s);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceId, "a1b2c3");
    EXPECT_EQ(device->name, "Alpha");
    EXPECT_EQ(device->room, "kovra-a1b2c3");
    EXPECT_EQ(store.grant(" A1B2C3 "), device->grant);
    EXPECT_TRUE(cloud.server->state().grantHashOpens(LanGrantHash::of(device->grant), "kovra-a1b2c3"));
    const auto item = keyringItem(GrantStore::kGrantsKey);
    ASSERT_TRUE(item);
    EXPECT_EQ(nlohmann::json::parse(*item), (nlohmann::json { { "a1b2c3", device->grant } }));
    EXPECT_FALSE(platform::Defaults::standard().contains(GrantStore::kGrantsKey));
    EXPECT_EQ(logged("grant: redeemed a1b2c3 (Alpha) from pasted pairing"), 1);
    EXPECT_EQ(logged("grant: the grant records are stored (1 grant(s))"), 1);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(device->grant), std::string::npos) << line;
    }

    // A later start reads the grant back from the keyring.
    GrantStore& again = makeStore();
    EXPECT_EQ(again.grant("a1b2c3"), device->grant);

    // A secret of spaces asks nothing and queues nothing.
    const std::size_t asked = cloud.server->accessLog().size();
    EXPECT_FALSE(test::await(again.redeemOrQueue(" \t "), 5s));
    EXPECT_EQ(cloud.server->accessLog().size(), asked);
    EXPECT_TRUE(again.pending().empty());
}

// With the service down, then with the host not registered yet, the secret is queued once (in the
// keyring item) and redeemed at the next roster fetch's retry once the host is known.
TEST_F(GrantStoreTest, ASecretThatCannotBeRedeemedYetIsQueuedAndRedeemedLater)
{
    const std::string secret = "host-lan-secret-of-beta";
    auto defaults = platform::Defaults::standard();
    const auto base = defaults.string("cloud.pairingBase");
    defaults.setString("cloud.pairingBase", "https://127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
    GrantStore& store = makeStore();
    EXPECT_FALSE(test::await(store.redeemOrQueue(secret), 15s));
    EXPECT_EQ(store.pending(), std::vector<std::string> { secret });
    EXPECT_EQ(logged("grant: pairing not redeemable yet (host offline?) — queued for retry"), 1);

    defaults.setString("cloud.pairingBase", *base);
    EXPECT_FALSE(test::await(store.redeemOrQueue(secret), 15s)); // no host has that pairing yet
    EXPECT_EQ(store.pending(), std::vector<std::string> { secret }); // not queued twice
    EXPECT_EQ(nlohmann::json::parse(keyringItem(GrantStore::kPendingKey).value_or("null")),
        nlohmann::json::array({ secret }));
    EXPECT_FALSE(defaults.contains(GrantStore::kPendingKey));
    EXPECT_FALSE(test::await(store.retryPending(), 15s));

    registerHost("b2c3d4", "Beta", LanHint::pairingID(secret));
    EXPECT_TRUE(test::await(store.retryPending(), 15s));
    EXPECT_TRUE(store.pending().empty());
    EXPECT_TRUE(store.grant("b2c3d4"));
    EXPECT_EQ(nlohmann::json::parse(keyringItem(GrantStore::kPendingKey).value_or("null")),
        nlohmann::json::array());
}

// The queue is bounded: the 33rd secret pushes out the oldest, and that is logged.
TEST_F(GrantStoreTest, ThePendingQueueKeepsTheNewest32)
{
    GrantStore& store = makeStore();
    for (size_t i = 0; i <= GrantStore::kPendingCap; ++i)
        EXPECT_FALSE(test::await(store.redeemOrQueue("never-" + std::to_string(i)), 15s));
    const auto pending = store.pending();
    ASSERT_EQ(pending.size(), GrantStore::kPendingCap);
    EXPECT_EQ(pending.front(), "never-1");
    EXPECT_EQ(pending.back(), "never-32");
    EXPECT_EQ(logged("pairing queue full — dropped the oldest queued pairing (32 kept)"), 1);
}

// Account pairing: an opted-in host is minted, one whose owner turned it off is refused with the
// opt-in explanation and left alone for 600 s, a removed host is never asked, and a held grant
// the grant listing no longer backs is dropped and minted again.
TEST_F(GrantStoreTest, TheAccountSweepMintsRefusesAndHoldsOff)
{
    registerHost("c1", "Gamma", "pc1");
    registerHost("c2", "Delta", "pc2", false);
    registerHost("c3", "Epsilon", "pc3");
    GrantStore& store = makeStore();
    store.remove("C3");
    auto listed = [](const std::string& id, const std::string& name, bool opted) {
        ViewerDevice d;
        d.deviceId = id;
        d.name = name;
        d.accountPairing = opted;
        return d;
    };
    const std::vector<ViewerDevice> devices { listed("c1", "Gamma", true), listed("c2", "Delta", true),
        listed("c3", "Epsilon", true) };

    EXPECT_TRUE(test::await(store.sweepAccountPairing(devices, std::nullopt), 20s));
    const auto first = store.grant("c1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(store.grant("c2"));
    EXPECT_FALSE(store.grant("c3"));
    EXPECT_EQ(
        logged("account-pairing: minted a grant for c1 (Gamma) from account ownership — nothing to scan"), 1);
    EXPECT_EQ(
        logged("account-pairing: /pair/account -> 403 for c2: the device's owner has the opt-in OFF"), 1);
    EXPECT_EQ(accessed("POST /pair/account 403"), 1);

    // Within 600 s the refusing host is not asked again; the held grant stands without a listing.
    now += 599;
    EXPECT_FALSE(test::await(store.sweepAccountPairing(devices, std::nullopt), 20s));
    EXPECT_EQ(accessed("POST /pair/account 403"), 1);
    EXPECT_EQ(store.grant("c1"), first);

    // After it, the host is asked again; an empty grant listing drops and re-mints c1's grant.
    now += 2;
    EXPECT_TRUE(test::await(store.sweepAccountPairing(devices, std::set<std::string> {}), 20s));
    EXPECT_EQ(accessed("POST /pair/account 403"), 2);
    ASSERT_TRUE(store.grant("c1"));
    EXPECT_NE(store.grant("c1"), first);
    EXPECT_FALSE(store.removed().count("c1"));
    EXPECT_TRUE(store.removed().count("c3"));
    EXPECT_EQ(accessed("POST /pair/account 200"), 2);

    // Nobody opted in: one line naming them all; signed out: skipped.
    EXPECT_FALSE(test::await(
        store.sweepAccountPairing({ listed("c2", "", false), listed("c9", "Nine", false) }, std::nullopt),
        5s));
    EXPECT_EQ(logged("no opted-in device in this account's registry — 2 visible [c2, Nine]"), 1);
    signedIn = false;
    EXPECT_FALSE(test::await(store.sweepAccountPairing(devices, std::nullopt), 5s));
    EXPECT_EQ(logged("account-pairing: skipped — not signed in"), 1);

    // A pairing redeemed again clears the removed mark.
    store.set("given-grant", "c3");
    EXPECT_FALSE(store.removed().count("c3"));
}

// A grants record the keyring would not give at start (locked) is not "empty": changes stay in
// memory, nothing is written while it is unread, and the first good read merges them.
TEST_F(GrantStoreTest, AnUnreadRecordIsNeverOverwritten)
{
    ASSERT_EQ(
        keyring->put(GrantStore::kService, GrantStore::kGrantsKey, R"({"kept":"g-kept","old":"g-old"})", ""),
        0);
    keyring->setLocked(true);
    GrantStore& store = makeStore();
    EXPECT_TRUE(store.grantsUnread());
    EXPECT_NE(store.missingGrantText("ab12").find("keyring that holds this computer's grants is locked"),
        std::string::npos)
        << "a locked keyring is not a missing grant";
    store.set("g-new", "new");
    store.remove("old");
    EXPECT_EQ(store.grant("new"), "g-new");
    EXPECT_EQ(keyringItem(GrantStore::kGrantsKey), R"({"kept":"g-kept","old":"g-old"})");
    EXPECT_EQ(logged("changes stay in memory and nothing is written until a read succeeds"), 1);

    keyring->setLocked(false);
    store.set("g-late", "late");
    EXPECT_FALSE(store.grantsUnread());
    EXPECT_EQ(
        store.missingGrantText("ab12"), "this install holds no grant for ab12; pair it by its code first");
    EXPECT_EQ(nlohmann::json::parse(keyringItem(GrantStore::kGrantsKey).value_or("null")),
        (nlohmann::json { { "kept", "g-kept" }, { "new", "g-new" }, { "late", "g-late" } }));
    EXPECT_EQ(store.grant("kept"), "g-kept");
    EXPECT_FALSE(store.grant("old"));
    EXPECT_EQ(logged("changes stay in memory"), 1);
}

// A keyring that answers only after the read's budget (stalled, then free again): the grant won
// meanwhile is written as soon as the keyring answers, over the record it holds, with no further
// change to prompt it. Left in memory, it would go with the process.
TEST_F(GrantStoreTest, AGrantWonWhileTheKeyringStalledIsWrittenOnceItAnswers)
{
    ASSERT_EQ(keyring->put(GrantStore::kService, GrantStore::kGrantsKey, R"({"kept":"g-kept"})", ""), 0);
    keyring->setStalled(true);
    GrantStore& store = makeStore();
    ASSERT_TRUE(store.grantsUnread());
    store.set("g-new", "new");
    EXPECT_TRUE(store.grantsUnread()) << "read while the keyring still stalls";
    EXPECT_EQ(store.grant("new"), "g-new");
    // Nothing is said stored while the grant is in memory only: a viewer that quits now loses it.
    EXPECT_EQ(logged("grant: the grant records are stored"), 0);

    keyring->setStalled(false);
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return nlohmann::json::parse(keyringItem(GrantStore::kGrantsKey).value_or("null"))
                == nlohmann::json { { "kept", "g-kept" }, { "new", "g-new" } };
        },
        10s))
        << keyringItem(GrantStore::kGrantsKey).value_or("(none)");
    EXPECT_FALSE(store.grantsUnread());
    EXPECT_EQ(store.grant("kept"), "g-kept");
    EXPECT_EQ(logged("grant: the grant records are stored (2 grant(s))"), 1);
}

// Grants and queued secrets of an earlier version are carried from the settings file into the
// keyring once, and leave the settings file.
TEST_F(GrantStoreTest, EarlierRecordsAreCarriedIntoTheKeyringOnce)
{
    auto defaults = platform::Defaults::standard();
    defaults.setValue(GrantStore::kGrantsKey, QVariantMap { { "h1", "g-one" } });
    defaults.setString(GrantStore::kPendingKey, R"(["queued-secret"])");
    GrantStore& store = makeStore();
    EXPECT_EQ(store.grant("h1"), "g-one");
    EXPECT_EQ(store.pending(), std::vector<std::string> { "queued-secret" });
    EXPECT_FALSE(defaults.contains(GrantStore::kGrantsKey));
    EXPECT_FALSE(defaults.contains(GrantStore::kPendingKey));
    EXPECT_EQ(keyringItem(GrantStore::kGrantsKey), R"({"h1":"g-one"})");
    EXPECT_EQ(keyringItem(GrantStore::kPendingKey), R"(["queued-secret"])");
}

} // namespace
} // namespace kovra
