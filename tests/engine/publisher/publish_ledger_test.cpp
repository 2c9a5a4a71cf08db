// The pure parts of a host leg: its encode budget, codec choice, publish holds and their log, the
// numbered attempts and the watchdog, the feed gate, and the input-deaf verdicts and watch.
#include "engine/admission/deaf_bracket.h"
#include "engine/publisher/codec_negotiation.h"
#include "engine/publisher/host_deaf_watch.h"
#include "engine/publisher/publish_ledger.h"
#include "engine/publisher/publisher.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra {
namespace {

TEST(LegBudget, FromTheUrlTheEnvironmentAndTheViewerCeiling)
{
    struct Case {
        const char* what;
        std::string url;
        Environment env;
        int64_t userMbps;
        int64_t legDefault;
        int64_t budget;
        std::string log; // "" when none
    };
    const Case cases[] = {
        { "relay default", "wss://relay.example/rtc", {}, 0, 20'000'000, 20'000'000, "" },
        { "local default", "ws://127.0.0.1:7880", {}, 0, 60'000'000, 60'000'000, "" },
        { "0 is ignored", "ws://x", { { "KOVRA_SCREEN_BUDGET_MBPS", "0" } }, 0, 60'000'000, 60'000'000, "" },
        { "not a number", "ws://x", { { "KOVRA_SCREEN_BUDGET_MBPS", "12abc" } }, 0, 60'000'000, 60'000'000,
            "" },
        { "screen budget", "wss://x", { { "KOVRA_SCREEN_BUDGET_MBPS", "35" } }, 0, 35'000'000, 35'000'000,
            "" },
        { "viewer ceiling", "ws://x", {}, 12, 60'000'000, 12'000'000, "" },
        { "relay override after the ceiling", "wss://x", { { "KOVRA_RELAY_BUDGET_MBPS", "7" } }, 12,
            20'000'000, 7'000'000,
            "relay budget overridden to 7Mbps for this process (KOVRA_RELAY_BUDGET_MBPS, bench only; applied "
            "after "
            "the viewer ceiling)" },
        { "relay override out of range", "wss://x", { { "KOVRA_RELAY_BUDGET_MBPS", "250" } }, 0, 20'000'000,
            20'000'000,
            "KOVRA_RELAY_BUDGET_MBPS='250' rejected (want 1...200); ceiling unchanged at 20Mbps" },
        { "a rejected value that is not plain is not logged", "wss://x",
            { { "KOVRA_RELAY_BUDGET_MBPS", "https://u:p@h/" } }, 0, 20'000'000, 20'000'000,
            "KOVRA_RELAY_BUDGET_MBPS='<set>' rejected (want 1...200); ceiling unchanged at 20Mbps" },
        { "relay override on a local leg", "ws://x", { { "KOVRA_RELAY_BUDGET_MBPS", "250" } }, 0, 60'000'000,
            60'000'000, "" },
    };
    for (const auto& c : cases) {
        const auto b = LegBudget::decide(c.url, c.env, c.userMbps);
        EXPECT_EQ(b.legDefault, c.legDefault) << c.what;
        EXPECT_EQ(b.budget, c.budget) << c.what;
        EXPECT_EQ(b.logLine.value_or(""), c.log) << c.what;
    }
}

TEST(CodecNegotiation, ModeViewersAndDeclarations)
{
    EXPECT_EQ(codecModeFrom({}), CodecMode::negotiated);
    EXPECT_EQ(codecModeFrom({ { "KOVRA_CODEC", "h264" } }), CodecMode::h264);
    EXPECT_EQ(codecModeFrom({ { "KOVRA_CODEC", "h265" } }), CodecMode::forceH265);
    EXPECT_EQ(codecModeFrom({ { "KOVRA_CODEC", "H264" } }), CodecMode::negotiated);

    struct Case {
        CodecMode mode;
        std::vector<std::string> viewers;
        std::set<std::string> declared;
        std::string codec;
    };
    const Case cases[] = {
        { CodecMode::h264, { "a" }, { "a" }, "h264" },
        { CodecMode::forceH265, {}, {}, "h265" },
        { CodecMode::negotiated, {}, { "a" }, "h264" },
        { CodecMode::negotiated, { "a", "ios-viewer-1" }, { "a", "ios-viewer-1" }, "h264" },
        { CodecMode::negotiated, { "a", "b" }, { "a" }, "h264" },
        { CodecMode::negotiated, { "a", "b" }, { "a", "b", "c" }, "h265" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodecNegotiation::decide(c.mode, c.viewers, c.declared), c.codec);

    EXPECT_EQ(kovraDegradationPreference({ { "KOVRA_DEGRADE", "resolution" } }),
        parlane::DegradationPreference::maintainResolution);
    EXPECT_EQ(kovraDegradationPreference({ { "KOVRA_DEGRADE", "Resolution" } }),
        parlane::DegradationPreference::maintainFramerateAndResolution);
}

TEST(PublishWait, NamesTheWaitFromTheErrorText)
{
    EXPECT_EQ(PublishWait::name("Dimensions timed out"),
        "first-frame wait (this leg's capturer never reported a frame size)");
    EXPECT_EQ(PublishWait::name("add track timed out"),
        "server-answer wait (the server never answered the track publish)");
    EXPECT_EQ(PublishWait::name("Dimensions after add track"),
        "first-frame wait (this leg's capturer never reported a frame size)");
    EXPECT_EQ(PublishWait::name("dimensions"),
        "unnamed wait (the SDK error carried no label: is vendor change 4 missing?)");
}

struct LedgerFixture : ::testing::Test {
    double now = 1000;
    std::vector<std::string> lines;
    PublishLedger ledger { [this] { return now; }, [this](const std::string& l) { lines.push_back(l); } };

    static PublishConditions ready()
    {
        PublishConditions c;
        c.frameCount = 5;
        c.hasTrack = true;
        c.capturerSized = true;
        return c;
    }
};

TEST_F(LedgerFixture, HoldsInOrderAndLogsEachNewReason)
{
    struct Case {
        std::function<void(PublishConditions&)> change;
        std::string logged;
    };
    const Case cases[] = {
        { [](PublishConditions& c) { c.stopped = true, c.roomNotConnected = "connecting"; },
            "publish held: this leg is stopped" },
        { [](PublishConditions& c) { c.swappingCodec = true, c.frameCount = 0; },
            "publish held: a codec swap's unpublish is in flight" },
        { [](PublishConditions& c) { c.roomNotConnected = "reconnecting", c.hasTrack = false; },
            "publish held: room is reconnecting, not connected" },
        { [](PublishConditions& c) { c.frameCount = 1; },
            "publish held: the shared capture has produced fewer than 2 frames (frameCount=1)" },
        { [](PublishConditions& c) { c.hasTrack = false; },
            "publish held: no local video track on this leg yet" },
        { [](PublishConditions& c) { c.capturerSized = false; },
            "publish held: this leg's capturer has no dimensions: no captured frame has reached it yet "
            "(capture "
            "standby or this leg's audience feed gate is the likely cause)" },
    };
    for (const auto& c : cases) {
        lines.clear();
        now += 2; // past the one-second gap between logged reasons
        auto conditions = ready();
        c.change(conditions);
        EXPECT_FALSE(ledger.maybeStart(conditions));
        EXPECT_EQ(lines, std::vector<std::string> { c.logged });
    }
    EXPECT_FALSE(ledger.published());
}

TEST_F(LedgerFixture, AStandingReasonIsLoggedEvery15SecondsAndAQuickNewOneReplacesItSilently)
{
    auto held = ready();
    held.frameCount = 0;
    ledger.maybeStart(held);
    now += 10;
    ledger.maybeStart(held);
    now += 5;
    ledger.maybeStart(held);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
        "publish held: the shared capture has produced fewer than 2 frames (frameCount=0) (this reason 15s; "
        "leg "
        "blocked 15s)");

    held.hasTrack = false;
    held.frameCount = 3;
    now += 0.5;
    ledger.maybeStart(held);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(ledger.publishBlockReason(), "no local video track on this leg yet");
    now += 15;
    ledger.maybeStart(held);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[2], "publish held: no local video track on this leg yet (this reason 15s; leg blocked 30s)");
}

TEST_F(LedgerFixture, AttemptsAreNumberedAndAtMostOnePerSecond)
{
    EXPECT_EQ(ledger.maybeStart(ready()), 1);
    EXPECT_FALSE(ledger.maybeStart(ready())) << "published";
    auto f = ledger.failed(1, 201, "ICE failed");
    EXPECT_EQ(f.recentFailures, 1);
    now += 0.4;
    EXPECT_FALSE(ledger.maybeStart(ready())) << "within a second of the last attempt";
    now += 0.7;
    EXPECT_EQ(ledger.maybeStart(ready()), 2);
    EXPECT_EQ(ledger.succeeded(2, nullptr), PublishLedger::Result::current);
    EXPECT_TRUE(ledger.published());
    EXPECT_EQ(ledger.recentPublishFailures(), 0);
}

TEST_F(LedgerFixture, FailureKinds)
{
    struct Case {
        int code;
        std::string text;
        bool published;
        bool denied;
        int failures;
    };
    const Case cases[] = {
        { 104, "Invalid state (track has already been published)", true, false, 0 },
        { 104, "Invalid state (something else)", false, false, 1 },
        { 506, "Insufficient permissions", false, true, 1 },
        { 0, "the server said: no permission to publish", false, true, 1 },
        { 101, "add track timed out", false, false, 1 },
    };
    for (const auto& c : cases) {
        PublishLedger fresh([this] { return now; }, nullptr);
        const auto attempt = fresh.maybeStart(ready());
        ASSERT_TRUE(attempt);
        const auto f = fresh.failed(*attempt, c.code, c.text);
        EXPECT_EQ(fresh.published(), c.published) << c.text;
        EXPECT_EQ(fresh.permissionDenied(), c.denied) << c.text;
        EXPECT_EQ(fresh.recentPublishFailures(), c.failures) << c.text;
        EXPECT_EQ(f.alreadyLive, c.published) << c.text;
        if (c.denied) {
            now += 2;
            EXPECT_FALSE(fresh.maybeStart(ready())) << "a refused leg holds until a fresh token";
            fresh.clearPermissionDenied();
            EXPECT_TRUE(fresh.maybeStart(ready()));
        }
    }
}

TEST_F(LedgerFixture, TheWatchdogResetsAStalledAttemptAndItsLateResultIsStale)
{
    ASSERT_EQ(ledger.maybeStart(ready()), 1);
    now += 20;
    EXPECT_FALSE(ledger.reapStalled()) << "20 s is not yet stalled";
    now += 1;
    const auto reaped = ledger.reapStalled();
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->attempt, 1);
    EXPECT_EQ(reaped->seconds, 21);
    EXPECT_FALSE(ledger.published());
    EXPECT_EQ(ledger.recentPublishFailures(), 1);

    // The reset attempt finishing before the next one starts is still stale.
    EXPECT_EQ(ledger.succeeded(1, nullptr), PublishLedger::Result::stale);
    EXPECT_EQ(ledger.maybeStart(ready()), 2) << "the next frame publishes at once";
    EXPECT_TRUE(ledger.failed(1, 101, "add track timed out").stale);
    EXPECT_TRUE(ledger.published()) << "a stale failure changes nothing";
    EXPECT_EQ(ledger.recentPublishFailures(), 1);
}

TEST_F(LedgerFixture, StalledWhenTwoFailuresAndNoRecentSuccessWhileConnected)
{
    for (int i = 0; i < 2; ++i) {
        const auto attempt = ledger.maybeStart(ready());
        ASSERT_TRUE(attempt);
        ledger.failed(*attempt, 201, "failed");
        now += 2;
    }
    EXPECT_TRUE(ledger.publishStalled(true));
    EXPECT_FALSE(ledger.publishStalled(false));
    now += 60;
    EXPECT_FALSE(ledger.publishStalled(true)) << "the failures left the window";
}

TEST_F(LedgerFixture, TheFeedGateClosesOnlyAfterThePublishAndReopensForAViewer)
{
    EXPECT_TRUE(ledger.admitFrame(false, false, false)) << "priming the first publish";
    ASSERT_TRUE(ledger.maybeStart(ready()));
    EXPECT_FALSE(ledger.admitFrame(false, false, false));
    EXPECT_FALSE(ledger.admitFrame(false, false, false));
    EXPECT_TRUE(ledger.admitFrame(false, true, false)) << "a codec swap needs frames";
    EXPECT_FALSE(ledger.admitFrame(false, false, false));
    EXPECT_TRUE(ledger.admitFrame(true, false, false));
    EXPECT_TRUE(ledger.admitFrame(false, false, true)) << "ungated";
    EXPECT_EQ(lines,
        (std::vector<std::string> { "feed gate: closed (no viewers on this leg — encoder idles)",
            "feed gate: open (priming publish)", "feed gate: closed (no viewers on this leg — encoder idles)",
            "feed gate: open (viewer present)" }));
}

TEST(HostDeafWatch, Verdicts)
{
    using K = HostDeafWatch::Verdict::Kind;
    struct Case {
        std::optional<double> since;
        std::optional<std::string> name;
        std::optional<double> mainRan;
        K kind;
        std::string text;
    };
    const double now = 500;
    const Case cases[] = {
        { now - 10, "didReceiveData", std::nullopt, K::healthy, "" },
        { now - 10.5, "didReceiveData", std::nullopt, K::deaf,
            "this leg's room callbacks have been stuck inside didReceiveData for 10s, so no packet, ping or "
            "join "
            "after it is delivered" },
        { now - 12, std::nullopt, now - 40, K::deaf,
            "this leg's room callbacks have been stuck inside a callback for 12s, so no packet, ping or join "
            "after "
            "it is delivered" },
        { std::nullopt, std::nullopt, now - 30, K::healthy, "" },
        { std::nullopt, std::nullopt, now - 31.9, K::mainStuck, "the main thread has not run for 31s" },
        { std::nullopt, std::nullopt, std::nullopt, K::healthy, "" },
    };
    for (const auto& c : cases) {
        const auto v = HostDeafWatch::decide(now, c.since, c.name, c.mainRan);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        EXPECT_EQ(v.text, c.text);
    }
}

TEST(DeafBracket, NestedCallbacksKeepTheOuterEntry)
{
    DeafBracket bracket;
    bracket.enter("didReceiveData", 10);
    bracket.enter("participantDidConnect", 12);
    bracket.exit();
    EXPECT_EQ(bracket.current(), std::make_pair(10.0, std::string("didReceiveData")));
    bracket.exit();
    EXPECT_FALSE(bracket.current());
    bracket.exit(); // unbalanced: never below 0
    bracket.enter("x", 20);
    EXPECT_EQ(bracket.current(), std::make_pair(20.0, std::string("x")));
}

TEST(DeafWatch, ADeafLegReportsEvery10AndLogsAndAsksForAStackSampleEvery30Seconds)
{
    double now = 100;
    std::vector<std::string> logs;
    int reports = 0;
    DeafWatch::Hooks hooks;
    hooks.now = [&] { return now; };
    hooks.callback = [&] { return std::make_optional(std::make_pair(100.0, std::string("didReceiveData"))); };
    hooks.mainLastRan = [] { return std::optional<double>(); };
    hooks.log = [&](const std::string& l) { logs.push_back(l); };
    hooks.report = [&](const HostDeafWatch::Verdict&) { ++reports; };
    std::vector<std::string> samples;
    hooks.sample = [&](const std::string& reason) { samples.push_back(reason); };
    auto watch = DeafWatch::create("lan", hooks);
    for (int tick = 0; tick < 35; ++tick) { // 70 s on the 2-second grid
        now += 2;
        watch->tick();
    }
    // Deaf from 112 s to 170 s: reports at 112, 122, … 162; logs at 112 and 142.
    EXPECT_EQ(reports, 6);
    ASSERT_EQ(logs.size(), 2u);
    // Each logged verdict asks for a stack sample (the sampler itself keeps them 5 minutes apart).
    EXPECT_EQ(samples, (std::vector<std::string> { "lan watch", "lan watch" }));
    EXPECT_EQ(
        logs[0].rfind(
            "host input deaf (lan): this leg's room callbacks have been stuck inside didReceiveData", 0),
        0u);
}

TEST(InputHeard, OnlyInputVerbsFromASenderCount)
{
    // Process-wide: the first case runs before any leg heard input in this program.
    InputHeard::noteDrivingInput("relay", std::nullopt, R"({"t":"move","x":0.5})");
    QByteArray big(5000, ' ');
    big.replace(0, 12, R"({"t":"key"})");
    InputHeard::noteDrivingInput("relay", std::string("v"), big);
    InputHeard::noteDrivingInput("relay", std::string("v"), R"({"t":"ping"})");
    EXPECT_FALSE(InputHeard::inputHeardAgo());
    InputHeard::noteDrivingInput("relay", std::string("v"), R"({"t":"move","x":0.5})");
    const auto ago = InputHeard::inputHeardAgo();
    ASSERT_TRUE(ago);
    EXPECT_LT(*ago, 5.0);
}

} // namespace
} // namespace kovra
