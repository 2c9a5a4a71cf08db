// The account's preference document against the cloud stand-in over TLS on loopback: the pull hands
// each part to its real store and takes only what is newer, a refused or signed-out pull changes
// nothing, and each push lands in the account's document.
#include "app/account/device_identity.h"
#include "app/account/prefs_document.h"
#include "app/account/prefs_sync.h"
#include "app/host/cloud_fixture.h"
#include "app/lock/lock_policy.h"
#include "app/rail/rail_tunnel.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_services.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kovra {
namespace {

constexpr const char* kToken = "account-token-of-ada";

bool logged(const std::string& line)
{
    const auto lines = DiagLog::shared().lines();
    return std::any_of(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
}

class PrefsSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud.server->state().addAccountToken(kToken);
        saved = viewerConnectServices().accountToken;
        signIn(true);
    }
    void TearDown() override { viewerConnectServices().accountToken = saved; }
    void signIn(bool on)
    {
        viewerConnectServices().accountToken
            = [on]() { return on ? std::optional<std::string>(kToken) : std::nullopt; };
    }
    // The pull over stores of this test's settings; the tunnel's intent is recorded.
    void pull()
    {
        PrefsSync::Owners owners(defaults);
        owners.deviceId = [] { return account::DeviceIdentity::id(); };
        owners.tileLayout = [this](const nlohmann::json& document) { tiles.applyFromSyncDocument(document); };
        owners.lockPolicy
            = [this](const std::string& text, std::int64_t stamp) { return lock.applyFromSync(text, stamp); };
        owners.theme = [this](const std::string& id) { theme.applyFromSync(QString::fromStdString(id)); };
        owners.intent = [this](bool on) { intents.push_back(on); };
        owners.log = [this](const std::string& line) { lines.push_back(line); };
        test::await(PrefsSync::pull(std::move(owners)));
    }

    test::CloudFixture cloud;
    platform::Defaults defaults = platform::Defaults::standard();
    TileLayoutStore tiles { defaults };
    KovraLockPolicyStore lock { defaults };
    ThemeStore theme { defaults };
    std::vector<bool> intents;
    std::vector<std::string> lines;
    std::function<std::optional<std::string>()> saved;
};

// The document's reading and the two decisions the pull makes itself.
TEST(PrefsDocumentTest, TakesOnlyWhatIsNewerAndWellFormed)
{
    const std::string me = "0a1b2c3d4e5f";
    struct Case {
        const char* document;
        std::int64_t localTheme, localIntent;
        std::optional<std::string> theme;
        std::optional<bool> intent;
    };
    const Case cases[] = {
        { R"({"theme":"ocean","updatedAt":5})", 5, 0, std::nullopt, std::nullopt },
        { R"({"theme":"ocean","updatedAt":5})", 4, 0, "ocean", std::nullopt },
        { R"({"theme":"ocean","updatedAt":5.9})", 4, 0, "ocean", std::nullopt },
        { R"({"theme":"","updatedAt":9})", 0, 0, std::nullopt, std::nullopt },
        { R"({"theme":7,"updatedAt":9})", 0, 0, std::nullopt, std::nullopt },
        { R"({"devices":{"0a1b2c3d4e5f":{"anywhere":false,"updatedAt":7}}})", 0, 6, std::nullopt, false },
        { R"({"devices":{"0a1b2c3d4e5f":{"anywhere":true,"updatedAt":7}}})", 0, 7, std::nullopt,
            std::nullopt },
        { R"({"devices":{"ffffffffffff":{"anywhere":true,"updatedAt":7}}})", 0, 0, std::nullopt,
            std::nullopt },
        { R"({"devices":{"0a1b2c3d4e5f":{"updatedAt":7}}})", 0, 0, std::nullopt, std::nullopt },
        { R"({"devices":{"0a1b2c3d4e5f":{"anywhere":"yes","updatedAt":7}}})", 0, 0, std::nullopt,
            std::nullopt },
        { R"({"devices":[1]})", 0, 0, std::nullopt, std::nullopt },
        { R"(["theme","ocean"])", 0, 0, std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto document = PrefsDocument::read(nlohmann::json::parse(c.document), me);
        EXPECT_EQ(themeToTake(document, c.localTheme), c.theme) << c.document;
        EXPECT_EQ(intentToTake(document, c.localIntent), c.intent) << c.document;
    }
    const auto read = PrefsDocument::read(
        nlohmann::json::parse(R"({"lockPolicy":"{}","lockPolicyUpdatedAt":12.7,"tileLayout":3})"), me);
    EXPECT_EQ(read.lockPolicy, "{}");
    EXPECT_EQ(read.lockPolicyUpdatedAt, 12);
    EXPECT_EQ(read.tileLayout, "");
}

// Every part goes to its owner, once: a second pull of the same document takes nothing again.
TEST_F(PrefsSyncTest, PullHandsEachNewerPartToItsOwner)
{
    const std::string me = account::DeviceIdentity::id();
    const std::int64_t policyStamp = 1'765'000'000'000;
    nlohmann::json document {
        { "tileLayout", R"({"sizes":{"a":"large"}})" },
        { "tileLayoutUpdatedAt", 1000 },
        { "lockPolicy", KovraLockPolicy { KovraLockMode::always, {} }.json() },
        { "lockPolicyUpdatedAt", policyStamp },
        { "theme", "ocean" },
        { "updatedAt", 5 },
        { "devices",
            { { me, { { "anywhere", false }, { "updatedAt", 7 } } },
                { "ffffffffffff", { { "anywhere", true }, { "updatedAt", 99 } } } } },
    };
    cloud.server->setPrefs(kToken, document);
    defaults.setInteger(PrefsSync::kThemeStampKey, 4);
    pull();
    EXPECT_EQ(cloud.server->prefsPulls, 1);
    EXPECT_EQ(tiles.sizes.at("a"), TileSize::large);
    EXPECT_EQ(lock.policy().mode, KovraLockMode::always);
    EXPECT_EQ(theme.schemeID(), QStringLiteral("ocean"));
    EXPECT_EQ(defaults.string(ThemeStore::storageKey), std::optional<std::string>("ocean"));
    EXPECT_EQ(defaults.integer(PrefsSync::kThemeStampKey), 5);
    EXPECT_EQ(intents, std::vector<bool> { false });
    EXPECT_EQ(defaults.integer(rail::kIntentStampKey), 7);
    EXPECT_EQ(lines,
        std::vector<std::string> {
            "kovra lock: account policy sync applied (remote stamp " + std::to_string(policyStamp) + ")" });

    // The person picks another scheme here meanwhile: the account's equal stamp leaves it alone.
    theme.select(QStringLiteral("gold"));
    lines.clear();
    pull();
    EXPECT_EQ(theme.schemeID(), QStringLiteral("gold"));
    EXPECT_EQ(intents, std::vector<bool> { false });
    EXPECT_EQ(lines,
        std::vector<std::string> {
            "kovra lock: account policy sync same (remote stamp " + std::to_string(policyStamp) + ")" });
}

// Signed out nothing is asked; a refused answer changes nothing and logs nothing.
TEST_F(PrefsSyncTest, NothingMovesWithoutASignInOrAGoodAnswer)
{
    cloud.server->setPrefs(kToken, { { "theme", "ember" }, { "updatedAt", 5 } });
    signIn(false);
    pull();
    EXPECT_EQ(cloud.server->prefsPulls, 0);
    signIn(true);
    for (const int status : { 500, 304, 401 }) {
        cloud.server->prefsStatus = status;
        pull();
        EXPECT_EQ(theme.schemeID(), QStringLiteral("kovra")) << status;
        EXPECT_FALSE(defaults.contains(PrefsSync::kThemeStampKey)) << status;
        EXPECT_TRUE(lines.empty()) << status;
    }
    cloud.server->prefsStatus = 0;
    pull();
    EXPECT_EQ(theme.schemeID(), QStringLiteral("ember"));
}

// Each push puts its part in the account's document; the lock policy's says how it went.
TEST_F(PrefsSyncTest, PushesLandInTheAccountsDocument)
{
    const std::string me = account::DeviceIdentity::id();
    const std::string policy = KovraLockPolicy { KovraLockMode::always, {} }.json();
    PrefsSync::pushLockPolicy(policy, 1234);
    PrefsSync::pushTileLayout(R"({"sizes":{"b":"mini"}})", 55);
    defaults.setBool(rail::kIntentKey, false);
    defaults.setInteger(rail::kIntentStampKey, 77);
    PrefsSync::pushDeviceState();
    ASSERT_TRUE(test::pumpUntil([&] { return cloud.server->prefsPushes == 3 && logged("push HTTP 200"); }));
    const nlohmann::json stored = cloud.server->prefs(kToken);
    EXPECT_EQ(stored.value("lockPolicy", ""), policy);
    EXPECT_EQ(stored.value("lockPolicyUpdatedAt", 0), 1234);
    EXPECT_EQ(stored.value("tileLayout", ""), R"({"sizes":{"b":"mini"}})");
    EXPECT_EQ(stored.value("tileLayoutUpdatedAt", 0), 55);
    EXPECT_EQ(stored["devices"][me], (nlohmann::json { { "anywhere", false }, { "updatedAt", 77 } }));
    EXPECT_TRUE(logged("kovra lock: account policy push HTTP 200 (stamp 1234)"));

    // The person's scheme: stamped now, stored first, then sent with that stamp.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                            .count();
    PrefsSync::pushTheme("ember");
    const std::int64_t themeStamp = defaults.integer(PrefsSync::kThemeStampKey);
    EXPECT_GE(themeStamp, before);
    ASSERT_TRUE(test::pumpUntil([&] { return cloud.server->prefsPushes == 4; }));
    EXPECT_EQ(cloud.server->prefs(kToken).value("theme", ""), "ember");
    EXPECT_EQ(cloud.server->prefs(kToken).value("updatedAt", std::int64_t(0)), themeStamp);

    // Signed out nothing goes; a service that cannot be reached leaves its line with -1.
    signIn(false);
    PrefsSync::pushLockPolicy(policy, 2222);
    defaults.remove(PrefsSync::kThemeStampKey);
    PrefsSync::pushTheme("ocean");
    EXPECT_GE(defaults.integer(PrefsSync::kThemeStampKey), themeStamp) << "stored, signed in or not";
    signIn(true);
    platform::Defaults::standard().setString("cloud.pairingBase", "https://127.0.0.1:1");
    PrefsSync::pushLockPolicy(policy, 3333);
    ASSERT_TRUE(
        test::pumpUntil([] { return logged("push HTTP -1 (stamp 3333)"); }, std::chrono::seconds(10)));
    EXPECT_FALSE(logged("(stamp 2222)"));
    EXPECT_EQ(cloud.server->prefsPushes, 4);
}

} // namespace
} // namespace kovra
