// The connection code's small rules: retry pacing, join identities and unverified token claims,
// device rows and nicknames, leg memories and their windows, pairing codes, links (and which
// relay URLs a link may name), and the pair-request poll that never stacks polls.
#include "app/viewer/connect/host_addresses.h"
#include "app/viewer/connect/pair_requests_poll.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_ice.h"
#include "app/viewer/connect/viewer_services.h"
#include "parlane/support/continuation.h"
#include "platform/defaults.h"
#include "scripted_http.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(MintRetryRules, TimeoutsAndBackoffsStayInsideTheBudget)
{
    struct Case {
        int attempt;
        double elapsed;
        std::optional<double> timeout;
    } cases[] = { { 1, 0, 3 }, { 2, 3.4, 5 }, { 3, 8.9, 8 }, { 3, 12, 6 }, { 3, 17.2, std::nullopt },
        { 4, 0, std::nullopt }, { 0, 0, std::nullopt }, { 1, -5, 3 },
        { 2, std::numeric_limits<double>::quiet_NaN(), 5 } };
    for (const Case& c : cases)
        EXPECT_EQ(MintRetry::timeout(c.attempt, c.elapsed), c.timeout) << c.attempt << " at " << c.elapsed;
    EXPECT_DOUBLE_EQ(MintRetry::backoff(1, std::nullopt, 0), 0.3);
    EXPECT_DOUBLE_EQ(MintRetry::backoff(2, std::nullopt, 2), 1.25); // random clamped to 1
    EXPECT_DOUBLE_EQ(MintRetry::backoff(1, 30, 0.5), 18);
    EXPECT_DOUBLE_EQ(MintRetry::backoff(1, 0, 0.5), 0);
    EXPECT_DOUBLE_EQ(MintRetry::backoff(1, -5, 0), 0.3); // a negative wish is disregarded
    EXPECT_DOUBLE_EQ(MintRetry::backoff(3, std::nullopt, 0.5), 0);
    EXPECT_EQ(CableMintRetry::waitBeforeNextAsk(true, 503, 2), 1.8);
    EXPECT_EQ(CableMintRetry::waitBeforeNextAsk(true, 503, 3), std::nullopt);
    EXPECT_EQ(CableMintRetry::waitBeforeNextAsk(false, 503, 1), std::nullopt);
}

std::string jwtWithClaims(const std::string& claims)
{
    const QByteArray payload = QByteArray::fromStdString(claims).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString() + ".c2ln";
}

TEST(TokenClaims, AreReadOnlyFromWellFormedTokens)
{
    struct Case {
        std::string token;
        std::optional<double> exp;
        std::optional<std::string> sub;
    } cases[] = {
        { jwtWithClaims(R"({"exp":1700000000,"sub":"lan-viewer"})"), 1700000000, "lan-viewer" },
        { jwtWithClaims(R"({"exp":1700000000.5})"), 1700000000.5, std::nullopt },
        { jwtWithClaims(R"({"exp":"1700000000","sub":""})"), std::nullopt, std::nullopt },
        { jwtWithClaims(R"([1,2])"), std::nullopt, std::nullopt },
        { "a..c", std::nullopt, std::nullopt },
        { jwtWithClaims(R"({"exp":1})") + ".extra", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenExpiry::exp(c.token), c.exp) << c.token;
        EXPECT_EQ(ViewerJoinIdentity::identity(c.token), c.sub) << c.token;
    }
    const std::string early = jwtWithClaims(R"({"exp":100})");
    const std::string late = jwtWithClaims(R"({"exp":200})");
    const std::string never = jwtWithClaims(R"({"sub":"x"})");
    EXPECT_EQ(TokenExpiry::newest(early, late), late);
    EXPECT_EQ(TokenExpiry::newest(late, early), late);
    EXPECT_EQ(TokenExpiry::newest(never, late), never);
    EXPECT_EQ(TokenExpiry::newest(early, jwtWithClaims(R"({"exp":100,"sub":"y"})")), early);
}

TEST(JoinIdentity, KeepsOneValidTagPerInstall)
{
    test::TempHome home;
    const auto defaults = platform::Defaults::standard();
    defaults.setString(ViewerJoinIdentity::kInstallTagKey, "abcdef12"); // lower case: replaced
    const std::string tag = ViewerJoinIdentity::installTag(defaults);
    EXPECT_TRUE(ViewerJoinIdentity::isValidPart(tag));
    EXPECT_NE(tag, "abcdef12");
    const std::string a = ViewerJoinIdentity::fresh(true, defaults);
    const std::string b = ViewerJoinIdentity::fresh(false, defaults);
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(b.size(), 28u);
    EXPECT_EQ(a.substr(0, 19), "mac-viewer-" + tag);
    EXPECT_EQ(b.substr(0, 19), a.substr(0, 19));
    EXPECT_NE(a.substr(20, 8), b.substr(20, 8));
}

TEST(RelayIce, OfferedOnlyToRelayUrlsWhileFresh)
{
    ViewerIce::reset();
    const auto now = std::chrono::system_clock::now();
    auto server = std::make_shared<const parlane::IceServer>(
        std::vector<std::string> { "turn:a", "turns:b" }, std::string("u"), std::string("p"));
    ViewerIce::store({ server }, now - 2999s);
    ViewerIce::store({}, now); // an empty list changes nothing
    EXPECT_EQ(ViewerIce::servers("WSS://relay.test", now).size(), 1u);
    EXPECT_TRUE(ViewerIce::servers("ws://192.168.1.2:7880", now).empty());
    EXPECT_TRUE(ViewerIce::servers("wss://relay.test", now + 1s).empty());
    ViewerIce::reset();
}

TEST(DeviceRows, CodedFormEqualityAndLastSeen)
{
    ViewerDevice d;
    d.deviceId = "a1";
    d.name = "Studio";
    d.platform = "mac";
    d.room = "kovra-a1";
    d.lastSeen = 1000;
    const auto coded = d.toJson();
    EXPECT_FALSE(coded.contains("lanIps") || coded.contains("lanPort") || coded.contains("label"));
    const auto back = ViewerDevice::fromJson(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    ViewerDevice labelled = d;
    labelled.label = "Desk";
    EXPECT_NE(labelled, d);
    ViewerDevice port0 = d;
    port0.lanPort = 0;
    EXPECT_NE(port0, d);
    auto missing = coded;
    missing.erase("accountPairing");
    EXPECT_FALSE(ViewerDevice::fromJson(missing));

    const double now = 1e6;
    struct Case {
        double lastSeen;
        const char* label;
    } cases[] = { { 0, "unknown" }, { now - 89, "active now" }, { now - 90, "1m ago" },
        { now - 3599, "59m ago" }, { now - 3600, "1h ago" }, { now - 86399, "23h ago" },
        { now - 86400, "1d ago" }, { now + 5, "active now" } };
    for (const Case& c : cases) {
        ViewerDevice row = d;
        row.lastSeen = c.lastSeen;
        EXPECT_EQ(row.lastSeenLabel(now), c.label) << c.lastSeen;
    }
    EXPECT_EQ(trimmedAndCut("  Studio\n", 48), "Studio");
    EXPECT_EQ(trimmedAndCut(std::string(60, 'x'), 48), std::string(48, 'x'));
    EXPECT_EQ(trimmedAndCut("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301"); // graphemes, not code points
    EXPECT_EQ(DeviceNaming::display(std::string("  "), " Studio ", "a1"), "Studio");
    EXPECT_EQ(DeviceNaming::display(std::nullopt, "", "a1"), "a1");
}

// The addresses the LAN leg probes when Bonjour does not know a host: the host's published hint
// first, in its order, then the addresses an --open reached it at; only address literals, once.
TEST(HostAddressOrder, HintFirstThenOpenedAddressesEachOnce)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<V> published;
        V remembered;
        V probed;
    } cases[] = {
        { "nothing known", std::nullopt, {}, {} },
        { "hint only, its order kept", V { "192.168.1.20", "10.0.0.7" }, {}, { "192.168.1.20", "10.0.0.7" } },
        { "opened only", std::nullopt, { "192.168.1.30" }, { "192.168.1.30" } },
        { "hint before opened, duplicates once", V { "192.168.1.20" }, { "192.168.1.30", "192.168.1.20" },
            { "192.168.1.20", "192.168.1.30" } },
        { "trimmed; names, ports, garbage dropped", V { " 192.168.1.20 ", "studio.local", "1.2.3.4:80", "" },
            { "fe80::1%eth0", "0.0.0.0", "224.0.0.251", "255.255.255.255", "::1" },
            { "192.168.1.20", "::1" } },
        { "an empty hint leaves the opened ones", V {}, { "127.0.0.1" }, { "127.0.0.1" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostAddresses::ordered(c.published, c.remembered), c.probed) << c.name;
    V many;
    for (int i = 0; i < 40; ++i)
        many.push_back("10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(HostAddresses::ordered(many, {}).size(), HostAddresses::kMaxPerSource);

    // A listing row carries the hint under "lanIps": read as addresses, never anything else.
    const auto row = [](const char* text) { return nlohmann::json::parse(text); };
    EXPECT_EQ(HostAddresses::fromHint(row(R"(["192.168.1.20", 7, "x"])")), V { "192.168.1.20" });
    EXPECT_FALSE(HostAddresses::fromHint(row(R"("192.168.1.20")")));
    EXPECT_FALSE(HostAddresses::fromHint(row(R"(["host.example"])")));

    // What an --open reached, remembered per device (ids compared trimmed and lower-cased).
    test::TempHome home;
    EXPECT_TRUE(HostAddresses::remembered("A1B2").empty());
    HostAddresses::remember("A1B2", { "192.168.1.30" });
    HostAddresses::remember(" a1b2 ", { "192.168.1.31", "not an address" });
    EXPECT_EQ(HostAddresses::remembered("a1b2"), (V { "192.168.1.31", "192.168.1.30" }));
    ViewerDevice tile;
    tile.deviceId = "a1b2";
    tile.lanIps = V { "192.168.1.30", "10.0.0.7" };
    EXPECT_EQ(HostAddresses::of(tile), (V { "192.168.1.30", "10.0.0.7", "192.168.1.31" }));
}

TEST(DeviceNicknames, TrimRemoveAndSurviveARestart)
{
    test::TempHome home;
    DeviceAliases aliases;
    aliases.set(std::string("  Studio  "), "a1");
    aliases.set(std::string("Den"), "b2");
    aliases.set(std::string("   "), "b2");
    EXPECT_EQ(aliases.alias("a1"), "Studio");
    EXPECT_FALSE(aliases.alias("b2"));
    DeviceAliases reread;
    EXPECT_EQ(reread.map(), (std::map<std::string, std::string> { { "a1", "Studio" } }));
    // One value of another type makes the stored mapping unreadable as a whole.
    platform::Defaults::standard().setValue(
        DeviceAliases::key, QVariantMap { { "a1", "Studio" }, { "b2", 7 } });
    EXPECT_TRUE(DeviceAliases().map().empty());
}

class LegMemories : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = viewerConnectServices();
        viewerConnectServices().interfaces = [this] {
            std::vector<LocalInterface> list;
            if (!railAddress.empty())
                list.push_back({ "wg0", "wg0", PathMedium::wired, *platform::parseIpv4(railAddress),
                    *platform::parseIpv4("255.255.255.0") });
            return list;
        };
    }
    void TearDown() override { viewerConnectServices() = saved; }

    void stampAgo(const char* key, const std::string& entry, double seconds)
    {
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        platform::Defaults::standard().setValue(
            key, QVariantMap { { QString::fromStdString(entry), now - seconds } });
    }

    test::TempHome home;
    ViewerConnectServices saved;
    std::string railAddress = "10.77.0.5";
};

TEST_F(LegMemories, WindowsEndWhereTheyShould)
{
    using namespace ViewerAPI;
    stampAgo(CableMemory::kNotesKey, "r", 1799.5);
    EXPECT_EQ(CableMemory::recentNeverConnected("r"), 1799);
    stampAgo(CableMemory::kNotesKey, "r", 1800.5);
    EXPECT_FALSE(CableMemory::recentNeverConnected("r"));
    stampAgo(CableMemory::kNotesKey, "r", -60); // a clock that moved back
    EXPECT_FALSE(CableMemory::recentNeverConnected("r"));
    stampAgo(RailMemory::kFailuresKey, "10.77.0.5|r", 86399);
    EXPECT_TRUE(RailMemory::recentFailure("r"));
    stampAgo(RailMemory::kFailuresKey, "10.77.0.5|r", 86400.5);
    EXPECT_FALSE(RailMemory::recentFailure("r"));

    RailMemory::noteFailure("r");
    EXPECT_TRUE(RailMemory::recentFailure("r"));
    railAddress = "10.77.0.9"; // another tunnel address: the failure does not count
    EXPECT_FALSE(RailMemory::recentFailure("r"));
    railAddress.clear();
    RailMemory::noteFailure("r"); // stored under "-", never read without a rail address
    EXPECT_FALSE(RailMemory::recentFailure("r"));
    EXPECT_TRUE(platform::Defaults::standard().value(RailMemory::kFailuresKey)->toMap().contains("-|r"));

    // A memory holding anything but numbers reads as empty.
    platform::Defaults::standard().setValue(RailNeverConnected::kNotesKey,
        QVariantMap { { "r", double(QDateTime::currentSecsSinceEpoch()) }, { "s", "x" } });
    EXPECT_FALSE(RailNeverConnected::recentNeverConnected("r"));

    CableMemory::setQuietFor("q", 2.2);
    EXPECT_EQ(CableMemory::quietRemaining("q"), 3);
    CableMemory::setQuietFor("q", -1);
    EXPECT_FALSE(CableMemory::quietRemaining("q"));
}

TEST(PairCodes, KeepSixCharactersOfTheAlphabet)
{
    struct Case {
        const char* typed;
        const char* kept;
    } cases[]
        = { { "ab-c 2de", "ABC2DE" }, { "abc-def", "ABCDEF" }, { "abc1de", "ABCDE" }, { "io0-1ab", "AB" } };
    for (const Case& c : cases)
        EXPECT_EQ(ViewerAPI::normalizedPairCode(c.typed), c.kept) << c.typed;
    // Not six characters: no request at all (the pairing base here answers nothing).
    EXPECT_FALSE(test::await(ViewerAPI::requestPair("abc1de"), 2s));
}

TEST(PairRequestsPolling, SkipsATickWhileAPollIsInFlight)
{
    int fetches = 0;
    std::optional<parlane::Continuation<void>> release;
    PairRequestsPoll poll(
        [&]() -> QCoro::Task<std::vector<ViewerAPI::IncomingPair>> {
            ++fetches;
            co_await parlane::withContinuation<void>([&](parlane::Continuation<void> c) { release = c; });
            co_return std::vector<ViewerAPI::IncomingPair> { { "r1", "Laptop", 1 } };
        },
        1h);
    poll.tick();
    poll.tick();
    poll.tick();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(poll.skippedTicks(), 2);
    ASSERT_TRUE(release);
    release->resume();
    ASSERT_TRUE(test::pumpUntil([&] { return !poll.inFlight(); }, 2s));
    EXPECT_EQ(poll.requests().size(), 1u);
    poll.tick();
    EXPECT_EQ(fetches, 2);
    release->resume(); // ends the second poll
    EXPECT_TRUE(test::pumpUntil([&] { return !poll.inFlight(); }, 2s));
}

TEST(ViewerLinks, ParseRoomsFromQueriesFragmentsAndBareNames)
{
    struct Case {
        const char* text;
        std::optional<std::string> room, wss, token;
    } cases[] = {
        { "  kovra-a1  ", "kovra-a1", std::nullopt, std::nullopt },
        { "my room", "my room", std::nullopt, std::nullopt },
        { "kovradesktop://connect#room=r1&token=a+b", "r1", std::nullopt, "a+b" },
        { "https://x/connect?room=q&url=wss%3A%2F%2Frelay&token=t#room=f", "q", "wss://relay", "t" },
        { "https://x/connect?url=wss://relay", std::nullopt, std::nullopt, std::nullopt },
        { "https://x/connect?room=", std::nullopt, std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto parsed = ViewerLink::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.room.has_value()) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->room, *c.room) << c.text;
        EXPECT_EQ(parsed->wss, c.wss) << c.text;
        EXPECT_EQ(parsed->token, c.token) << c.text;
    }
}

// A link's credentials are used only on the configured relay; any other server gets a fresh
// mint for the link's room, so a link cannot send this Mac's keyboard to a stranger's server.
TEST(ViewerLinks, ForeignMediaServersAreNeverJoinedFromALink)
{
    test::TempHome home;
    test::ScriptedHttp cloud([](const test::ScriptedRequest&) {
        return test::ScriptedAnswer { 200, R"({"url":"wss://relay.test","token":"minted+tok"})", {}, false };
    });
    auto defaults = platform::Defaults::standard();
    defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud.port()));
    defaults.setBool("cloud.allowPlainForTests", true);
    defaults.setString("cloud.defaultRelayUrl", "wss://relay.test");
    defaults.setString("cloud.webViewerOrigin", "https://view.test");
    struct Case {
        const char* link;
        bool mints;
        const char* token;
    } cases[] = {
        { "https://view.test/connect?room=r&url=wss://relay.test&token=given", false, "given" },
        { "https://view.test/connect?room=r&url=wss://evil.example&token=given", true, "minted+tok" },
        { "https://view.test/connect?room=r&url=ws://relay.test&token=given", true, "minted+tok" },
        { "https://view.test/connect?room=r&token=given", true, "minted+tok" },
    };
    for (const Case& c : cases) {
        cloud.clear();
        const auto parsed = ViewerLink::parse(c.link);
        ASSERT_TRUE(parsed);
        const auto page = test::await(ViewerLink::connectURL(*parsed), 10s);
        ASSERT_TRUE(page) << c.link;
        EXPECT_EQ(cloud.requestsTo("/token").size(), c.mints ? 1u : 0u) << c.link;
        // The page reads back: its relay URL and token are the ones registered for the seat.
        const auto again = ViewerLink::parse(page->toString(QUrl::FullyEncoded).toStdString());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->token, c.token) << c.link;
        EXPECT_EQ(again->wss, "wss://relay.test");
        const auto creds = NativeSeat::lookup(page->toString(QUrl::FullyEncoded).toStdString());
        ASSERT_TRUE(creds);
        EXPECT_EQ(creds->ws, "wss://relay.test");
    }
}

} // namespace
} // namespace kovra
