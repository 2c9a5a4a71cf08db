// The legs' pure rules and small stores: diagnostics lines into scores, per-network verdicts with
// their exploration budget, network signatures, leg declines and failure sentences, metered
// ceilings, the network change signal's settling, the mirror-loop question and the viewer tally.
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/leg_viewer_tally.h"
#include "app/viewer/connect/mint_retry.h"
#include "app/viewer/connect/mirror_loop_guard.h"
#include "app/viewer/connect/network_change_signal.h"
#include "platform/defaults.h"
#include "platform/network_interfaces.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

using namespace std::chrono_literals;

std::string diagLine(const std::string& words)
{
    return "kovradiag " + words;
}

TEST(LegScoreLines, DeadAndLiveLinesAreToldApart)
{
    struct Case {
        std::string line;
        bool live;
        std::optional<double> jitter;
    } cases[] = {
        { diagLine("rendered_fps=30 kbps=0"), false, std::nullopt },
        { diagLine("rendered_fps=30"), true, std::nullopt },
        { diagLine("rendered_fps=30 kbps=fast"), true, std::nullopt },
        { diagLine("rendered_fps= jitter_ms=3"), false, std::nullopt },
        { diagLine("rendered_fps=30 jitter_ms"), true, std::nullopt },
        { diagLine("rendered_fps=30 jitter_ms=4.5"), true, 4.5 },
        { diagLine("rendered_fps=-1"), false, std::nullopt },
        { diagLine("rendered_fps=inf"), false, std::nullopt },
        { "kovradiagrendered_fps=30", false, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto sample = LegScore::parse(c.line);
        EXPECT_EQ(sample.has_value(), c.live) << c.line;
        if (sample) {
            EXPECT_EQ(sample->jitterMs, c.jitter) << c.line;
        }
    }
}

TEST(LegScoreLines, ScoresDropTheFirstSampleAndFailingNeedsFourLines)
{
    LegScore::reset();
    EXPECT_EQ(LegScore::record("viewer: hello", "Wi-Fi", "r").kind, LegScore::Tick::Kind::ignored);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(
            LegScore::record(diagLine("rendered_fps=" + std::to_string(10 * (k + 1))), "Wi-Fi", "r").kind,
            LegScore::Tick::Kind::pending);
    const auto fourth = LegScore::record(diagLine("rendered_fps=40"), "Wi-Fi", "r");
    ASSERT_EQ(fourth.kind, LegScore::Tick::Kind::scored);
    EXPECT_DOUBLE_EQ(fourth.score->fps, 30);
    EXPECT_EQ(fourth.score->samples, 3);
    EXPECT_DOUBLE_EQ(LegScore::record(diagLine("rendered_fps=50"), "Wi-Fi", "r").score->fps, 35);

    // One live then three dead: failing on the fourth; two and two is exactly half, not failing.
    LegScore::record(diagLine("rendered_fps=30"), "Relay", "r");
    LegScore::record(diagLine("kbps=0"), "Relay", "r");
    LegScore::record(diagLine("kbps=0"), "Relay", "r");
    EXPECT_EQ(LegScore::record(diagLine("kbps=0"), "Relay", "r").kind, LegScore::Tick::Kind::failing);
    LegScore::record(diagLine("rendered_fps=30"), "Cable", "r");
    LegScore::record(diagLine("rendered_fps=30"), "Cable", "r");
    LegScore::record(diagLine("kbps=0"), "Cable", "r");
    EXPECT_EQ(LegScore::record(diagLine("kbps=0"), "Cable", "r").kind, LegScore::Tick::Kind::pending);
    LegScore::sessionEnded("r");
    EXPECT_EQ(LegScore::observed({ "r", "Relay" }), 0);
}

TEST(LegScoreLines, LiveSamplesAreCappedPerKey)
{
    LegScore::reset();
    for (std::size_t k = 0; k < LegScore::kLiveSamplesKept + 20; ++k)
        LegScore::record(diagLine("rendered_fps=30"), "Wi-Fi", "long");
    EXPECT_EQ(LegScore::observed({ "long", "Wi-Fi" }), int(LegScore::kLiveSamplesKept));
    LegScore::reset();
}

TEST(LegScoreCompare, MarginThenJitter)
{
    using W = LegScore::Winner;
    auto s = [](double fps, std::optional<double> jitter) { return LegScore::Score { fps, jitter, 6 }; };
    struct Case {
        std::optional<LegScore::Score> a, b;
        W winner;
    } cases[] = {
        { s(30, {}), s(25.5, {}), W::first },
        { s(30, 5), s(28, 4), W::second },
        { s(30, {}), s(28, {}), W::withinMargin },
        { s(30, 4), s(28, 4), W::withinMargin },
        { s(0, {}), s(0, {}), W::noVerdict },
        { std::nullopt, s(1, {}), W::noVerdict },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LegScore::better(c.a, c.b), c.winner);
}

TEST(NetworkSignatures, SkipLinkLocalAndTheTunnel)
{
    using Net = NetworkSignature::Net;
    const auto ip = [](const char* text) { return *platform::parseIpv4(text); };
    EXPECT_EQ(NetworkSignature::of({ Net { "wired", ip("169.254.3.4"), ip("255.255.0.0") },
                  Net { "wifi", ip("10.77.0.2"), ip("255.255.255.0") } }),
        "no-lan");
    EXPECT_EQ(NetworkSignature::of({ Net { "wired", ip("10.1.2.3"), ip("255.0.0.0") },
                  Net { "wifi", ip("192.168.1.20"), ip("255.255.255.0") },
                  Net { "wifi", ip("192.168.1.21"), ip("255.255.255.0") } }),
        "wifi:192.168.1.0/24;wired:10.0.0.0/8");
}

class Verdicts : public ::testing::Test {
protected:
    test::TempHome home;
    const double now = 1'800'000'000;
    LegScore::Score scoreOf(double fps) { return { fps, std::nullopt, 6 }; }
};

TEST_F(Verdicts, ExploresTheAlternativeThreeTimesThenKeepsTheOrder)
{
    LegVerdicts::note(scoreOf(30), "wifi:192.168.1.0/24", "room1", "Wi-Fi", now);
    const char* expected[] = { "attempt 1/3", "attempt 2/3", "attempt 3/3" };
    for (const char* attempt : expected) {
        const auto d = LegVerdicts::decide("wifi:192.168.1.0/24", "room1", "Relay", now);
        EXPECT_TRUE(d.declineLAN);
        EXPECT_NE(d.reason.find(attempt), std::string::npos) << d.reason;
    }
    const auto fourth = LegVerdicts::decide("wifi:192.168.1.0/24", "room1", "Relay", now);
    EXPECT_FALSE(fourth.declineLAN);
    EXPECT_EQ(fourth.reason,
        "no Relay score after 3 attempts on wifi:192.168.1.0/24: keeping today's order rather "
        "than declining the LAN leg blind");
}

TEST_F(Verdicts, ScoringBelowLanRefundsAndRetractingRestores)
{
    LegVerdicts::note(scoreOf(30), "sig", "room1", "Wi-Fi", now);
    LegVerdicts::decide("sig", "room1", "Relay", now);
    LegVerdicts::decide("sig", "room1", "Relay", now);
    LegVerdicts::note(scoreOf(40), "sig", "room1", "Relay", now);
    auto store = LegVerdicts::load();
    EXPECT_EQ(store["sig|room1"].explores, 0);
    EXPECT_EQ(store["sig|room1"].refunded, 2);
    const auto d = LegVerdicts::decide("sig", "room1", "Relay", now);
    EXPECT_TRUE(d.declineLAN);
    EXPECT_EQ(d.reason, "Relay measured 40.0 fps against the LAN leg's 30.0 on sig: declining the LAN leg");
    LegVerdicts::retract("sig", "room1", "Relay", now);
    store = LegVerdicts::load();
    EXPECT_EQ(store["sig|room1"].explores, 2);
    EXPECT_FALSE(store["sig|room1"].refunded);
}

// A page's score is kept for this network only once it counts more than 5 samples (the first
// line of a run is not scored).
TEST_F(Verdicts, APageScoreIsKeptFromItsSixthSample)
{
    LegScore::reset();
    const auto kept = [] {
        for (const auto& [key, record] : LegVerdicts::load())
            if (key.ends_with("|room6") && record.legs.count("Relay"))
                return record.legs.at("Relay").samples;
        return 0;
    };
    for (int line = 0; line < 6; ++line)
        LegScore::feed("kovradiag rendered_fps=30", "Relay", "room6", now);
    EXPECT_EQ(kept(), 0) << "5 samples are not kept";
    LegScore::feed("kovradiag rendered_fps=30", "Relay", "room6", now);
    EXPECT_EQ(kept(), 6);
    LegScore::reset();
}

TEST_F(Verdicts, FreshnessWindowsAndStoreLimits)
{
    struct Case {
        double age;
        bool fresh;
    } cases[] = { { 0, true }, { -61, false }, { -60, true }, { 1'209'600, true }, { 1'209'601, false } };
    for (const Case& c : cases) {
        LegVerdicts::Store store;
        store["s|r"].legs["Wi-Fi"] = { 30, std::nullopt, 6, now - c.age };
        store["s|r"].explores = 3;
        LegVerdicts::save(store, now - c.age); // written when the entry was
        const auto d = LegVerdicts::decide("s", "r", "Relay", now);
        EXPECT_EQ(d.reason.rfind("no LAN score yet", 0) != 0, c.fresh) << c.age << ": " << d.reason;
        platform::Defaults::standard().remove(LegVerdicts::kDefaultsKey);
    }
    LegVerdicts::Store many;
    for (int k = 0; k < 70; ++k)
        many["s|room" + std::to_string(k)].legs["Wi-Fi"] = { 30, std::nullopt, 6, now - 1000 + k };
    LegVerdicts::save(many, now);
    const auto kept = LegVerdicts::load();
    EXPECT_EQ(kept.size(), 64u);
    EXPECT_FALSE(kept.count("s|room5"));
    EXPECT_TRUE(kept.count("s|room6"));
    platform::Defaults::standard().setData(LegVerdicts::kDefaultsKey, "{not json");
    EXPECT_TRUE(LegVerdicts::load().empty());
    LegVerdicts::note(scoreOf(30), "s", "r", "Wi-Fi", now);
    EXPECT_EQ(LegVerdicts::load().size(), 1u);
    const auto bytes = platform::Defaults::standard().data(LegVerdicts::kDefaultsKey);
    const auto j = nlohmann::json::parse(bytes->toStdString());
    EXPECT_EQ(j["s|r"]["legs"]["Wi-Fi"]["samples"], 6);
    EXPECT_FALSE(j["s|r"]["legs"]["Wi-Fi"].contains("jitterMs"));
}

TEST(LegDeclines, OnlyCableAndRailThatNeverConnectedAreDeclined)
{
    using L = LegDecline::Leg;
    const auto never = LegDecline::SessionOutcome::neverConnected;
    EXPECT_FALSE(LegDecline::shouldRemember(L::lan, never));
    EXPECT_FALSE(LegDecline::shouldMove(L::relay, never, {}));
    EXPECT_TRUE(LegDecline::shouldRemember(L::cable, never));
    EXPECT_FALSE(LegDecline::shouldMove(L::cable, never, { L::cable }));
    EXPECT_TRUE(LegDecline::shouldMove(L::rail, never, { L::cable }));
    EXPECT_FALSE(LegDecline::shouldMove(L::cable, LegDecline::SessionOutcome::connected, {}));
    EXPECT_EQ(LegDecline::declined(L::rail, never, { L::cable }), (std::set<L> { L::cable, L::rail }));
    EXPECT_EQ(LegDecline::skipLog(L::cable, "Studio", 42.9),
        "viewer: ladder cable skipped for Studio - the last cable session never connected, 42s ago");
    EXPECT_EQ(LegDecline::moveLog(L::rail, "Studio"),
        "viewer: rail never connected for Studio; declining the rail for 30 minutes and re-laddering");
    EXPECT_EQ(LegDecline::fromWord("rail"), L::rail);
    EXPECT_EQ(LegDecline::fromWord("Rail"), std::nullopt);
}

TEST(MintRetrySentences, OneOrSeveralDevices)
{
    using V = MintRetry::Verdict;
    EXPECT_EQ(MintRetry::batchMessage({ V::serviceUnreachable, V::serviceUnreachable }, { "A", "B" }, true),
        "Could not reach the Kovra service from this network. Trying again.");
    EXPECT_EQ(MintRetry::batchMessage({ V::serviceUnreachable, V::serviceError }, { "A", "B" }, false),
        "Could not reach A and B. They may be offline.");
    EXPECT_EQ(MintRetry::batchMessage({ V::deviceUnreachable }, { "A" }, false),
        "Could not reach A. It may be offline.");
    EXPECT_EQ(MintRetry::message(V::serviceRefused, "A", true),
        "The Kovra service refused this computer's request. Open Settings and sign in again.");
    EXPECT_EQ(MintRetry::message(V::serviceError, "A", false),
        "The Kovra service sent an answer this computer could not use. Select Try again to have another go.");
    EXPECT_EQ(MintRetry::shape(404), FailureShape::other);
    EXPECT_EQ(MintRetry::shape(503), FailureShape::network);
    EXPECT_EQ(MintRetry::shape(401), FailureShape::credential);
}

// A relay address a mint names is one this computer can join: its own loopback only when the
// service that minted it runs here too.
TEST(MintRetryRelayAddresses, LoopbackOnlyFromAServiceOnThisComputer)
{
    const struct {
        const char* ws;
        const char* service;
        bool usable;
    } cases[] = {
        { "wss://relay.kovra.example", "https://pair.kovra.example", true },
        { "ws://203.0.113.7:7880", "http://192.168.77.10:8443", true },
        { "ws://127.0.0.1:7880", "http://127.0.0.1:8443", true },
        { "ws://localhost:7880", "http://[::1]:8443", true },
        { "ws://[::1]:7880", "http://LOCALHOST:8443", true },
        // The home network's pairing service answering with its own loopback (no host running).
        { "ws://127.0.0.1:7880", "http://192.168.77.10:8443", false },
        { "ws://127.8.9.1:7880", "https://pair.kovra.example", false },
        { "ws://localhost:7880", "https://pair.kovra.example", false },
        { "ws://[::1]:7880", "http://192.168.77.10:8443", false },
        { "ws://127.0.0.1:7880", "", false },
        { "not a url", "http://127.0.0.1:8443", false },
        { "", "http://127.0.0.1:8443", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MintRetry::relayAddressUsable(c.ws, c.service), c.usable) << c.ws << " from " << c.service;
}

TEST(MeteredBudgets, HotspotGatewaysAndHandPickedCeilings)
{
    struct Case {
        const char* gateway;
        bool hotspot;
    } cases[] = { { "172.20.10.1:0", true }, { "172.20.10.1", true }, { "172.20.10.16", false },
        { "172.20.1.1", false }, { "", false }, { "::1", false } };
    for (const Case& c : cases)
        EXPECT_EQ(MeteredBudget::isIPhoneHotspotGateway(c.gateway), c.hotspot) << c.gateway;
    MeteredBudget::reset();
    EXPECT_EQ(MeteredBudget::effectiveMbps("d1", 0, true), 10);
    MeteredBudget::noteHandPicked("d1");
    EXPECT_EQ(MeteredBudget::effectiveMbps("d1", 0, true), 0);
    EXPECT_EQ(MeteredBudget::effectiveMbps("d2", 25, true), 25);
    EXPECT_EQ(MeteredBudget::effectiveMbps("d2", 0, false), 0);
    MeteredBudget::reset();
}

platform::NetworkPath pathOf(bool usable, std::vector<std::string> names, std::vector<std::string> gateways)
{
    platform::NetworkPath path;
    path.status = usable ? platform::PathStatus::satisfied : platform::PathStatus::unsatisfied;
    for (const auto& n : names)
        path.availableInterfaces.push_back({ n, platform::NetworkInterfaceType::wifi, 0 });
    path.gateways = std::move(gateways);
    return path;
}

TEST(NetworkChanges, AnnouncedOnceAfterCalmAndNeverForTheBaseline)
{
    viewer::NotificationCenter center;
    std::vector<std::string> summaries;
    auto seen
        = center.observe(NetworkChangeSignal::changed, std::nullopt, [&](const viewer::Notification& n) {
              summaries.push_back(n.userInfo["summary"].get<std::string>());
          });
    int meteredPosts = 0;
    auto meteredSeen
        = center.observe(NetworkChangeSignal::meteredChanged, std::nullopt, [&](auto&) { ++meteredPosts; });
    NetworkChangeSignal signal(nullptr, std::make_unique<platform::SimMeteredNetwork>(), center, 120ms);
    std::vector<std::string> lines;
    signal.log = [&](const std::string& line) { lines.push_back(line); };
    signal.observe(pathOf(true, { "wlan0" }, { "192.168.1.1" }));
    EXPECT_EQ(lines.at(0),
        "metered: off (wlan0 via 192.168.1.1), first reading — session windows ask for their own "
        "ceiling again");
    EXPECT_EQ(meteredPosts, 0);
    // Three changes in quick succession, then calm: one announcement, of the last.
    signal.observe(pathOf(true, { "eth0" }, { "10.0.0.1" }));
    test::pumpUntil([] { return false; }, 40ms);
    signal.observe(pathOf(true, { "eth0", "wlan0" }, { "10.0.0.1" }));
    test::pumpUntil([] { return false; }, 40ms);
    signal.observe(pathOf(true, { "eth0" }, {}));
    ASSERT_TRUE(test::pumpUntil([&] { return !summaries.empty(); }, 2s));
    test::pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(summaries, std::vector<std::string> { "eth0 via no gateway" });
    // A drop shorter than the calm posts nothing; a longer one is silent and its return is announced.
    signal.observe(pathOf(false, {}, {}));
    signal.observe(pathOf(true, { "eth0" }, {}));
    test::pumpUntil([] { return false; }, 250ms);
    EXPECT_EQ(summaries.size(), 1u);
    signal.observe(pathOf(false, {}, {}));
    test::pumpUntil([] { return false; }, 250ms);
    signal.observe(pathOf(true, { "eth0" }, {}));
    ASSERT_TRUE(test::pumpUntil([&] { return summaries.size() == 2; }, 2s));
    EXPECT_EQ(lines.back(),
        "network: settled on eth0 via no gateway (was no usable network) — waking any seat "
        "that is waiting to reconnect");
    // A hotspot gateway turns metered on after the calm.
    signal.observe(pathOf(true, { "wlan0" }, { "172.20.10.1" }));
    ASSERT_TRUE(test::pumpUntil([&] { return meteredPosts == 1; }, 2s));
    EXPECT_TRUE(signal.metered());
}

// A seat whose own link is down looks for its route on every path the monitor reports, so each
// one after the first reading is passed on at once, unsettled, while the announcement waits.
TEST(NetworkChanges, EveryPathAfterTheFirstReadingIsPassedOnAtOnce)
{
    viewer::NotificationCenter center;
    std::vector<std::string> seen, settled;
    auto paths = center.observe(NetworkChangeSignal::pathSeen, std::nullopt,
        [&](const viewer::Notification& n) { seen.push_back(n.userInfo["summary"].get<std::string>()); });
    auto changes = center.observe(NetworkChangeSignal::changed, std::nullopt,
        [&](const viewer::Notification& n) { settled.push_back(n.userInfo["summary"].get<std::string>()); });
    NetworkChangeSignal signal(nullptr, std::make_unique<platform::SimMeteredNetwork>(), center, 120ms);
    signal.log = [](const std::string&) {};
    signal.observe(pathOf(true, { "eth0" }, {}));
    EXPECT_TRUE(seen.empty()) << "the first reading is no change";
    signal.observe(pathOf(false, {}, {}));
    signal.observe(pathOf(true, { "eth0" }, {}));
    EXPECT_EQ(seen, (std::vector<std::string> { "no usable network", "eth0 via no gateway" }));
    EXPECT_TRUE(settled.empty()) << "the settled announcement still waits for the calm";
}

TEST(NetworkChanges, AMeteredFirstReadingIsPosted)
{
    viewer::NotificationCenter center;
    int meteredPosts = 0;
    auto seen
        = center.observe(NetworkChangeSignal::meteredChanged, std::nullopt, [&](auto&) { ++meteredPosts; });
    auto source = std::make_unique<platform::SimMeteredNetwork>();
    source->meteredNow = true;
    NetworkChangeSignal signal(nullptr, std::move(source), center, 100ms);
    signal.log = nullptr;
    signal.observe(pathOf(false, {}, {}));
    EXPECT_FALSE(signal.metered()); // an unusable path never changes the metered state
    signal.observe(pathOf(true, { "wwan0" }, {}));
    EXPECT_TRUE(signal.metered());
    EXPECT_EQ(meteredPosts, 1);
}

TEST(MirrorLoopGuards, OnlyHostServedPagesAreAsked)
{
    const std::string me = "kovra-abc123";
    struct Case {
        const char* session;
        std::string id;
        std::optional<std::string> probe;
    } cases[] = {
        { "http://studio.local:7883/viewer.html?lan=r", me,
            "http://studio.local:7883/showing?device=abc123&release=1" },
        { "http://10.0.0.4:7883/viewer.html", "abc123",
            "http://10.0.0.4:7883/showing?device=abc123&release=1" },
        { "https://studio.local:7883/viewer.html", me, std::nullopt },
        { "http://studio.local:7880/", me, std::nullopt },
        { "http://studio.local:7883/", "", std::nullopt },
    };
    for (const Case& c : cases) {
        const auto url = MirrorLoopGuard::probeURL(QUrl(c.session), c.id);
        EXPECT_EQ(url ? std::optional<std::string>(url->toString().toStdString()) : std::nullopt, c.probe)
            << c.session;
    }
    EXPECT_EQ(MirrorLoopGuard::parse(R"({"showing": false})"), false);
    EXPECT_EQ(MirrorLoopGuard::parse(R"({"showing": true})"), true);
    EXPECT_EQ(MirrorLoopGuard::parse(R"({"showing": "yes"})"), std::nullopt);
    EXPECT_EQ(MirrorLoopGuard::parse(R"([true])"), std::nullopt);
    EXPECT_EQ(test::await(MirrorLoopGuard::targetIsShowingMe(QUrl("https://relay.example/connect"), me)),
        std::nullopt);
}

TEST(ViewerTallies, SumBySideOverKnownPublishersOnly)
{
    LegViewerTally<int> tally;
    tally.counts = { { 1, 2 }, { 2, 1 }, { 3, 3 } }; // LAN, cable, relay
    EXPECT_EQ(tally.viewers(false, { 1, 2, 3 }, 3), 3);
    EXPECT_EQ(tally.viewers(true, { 1, 2, 3 }, 3), 3);
    EXPECT_EQ(tally.viewers(false, { 1, 2 }, std::nullopt), 3);
    EXPECT_EQ(tally.viewers(true, { 1, 2 }, std::nullopt), 0);
    EXPECT_EQ(tally.viewers(false, { 1, 2, 3 }, std::nullopt), 6);
    tally.counts[4] = 4; // replaced without forget
    EXPECT_EQ(tally.viewers(false, { 1, 2 }, std::nullopt), 3);
}

} // namespace
} // namespace kovra
