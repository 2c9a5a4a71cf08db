// The pure parts of a leg's extras and the objects that act on them with fakes: the codec
// reconcile plan and its deferral, the host-wide chroma verdict, encoder labels and caps, the
// speed-probe answers and their bounds, and the statistics loop's messages, estimate and
// congestion steps.
#include "engine/publisher/chroma_arbiter.h"
#include "engine/publisher/codec_negotiation.h"
#include "engine/publisher/pointer_stream.h"
#include "engine/publisher/speed_probes.h"
#include "engine/publisher/stack_sample.h"
#include "engine/publisher/stats_loop.h"
#include "engine/publisher/viewer_microphone.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/support/task_helpers.h"
#include "support/async_wait.h"
#include "webrtc/bandwidth_estimator.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kovra {
namespace {

using Kind = CodecNegotiation::ReconcilePlan::Kind;

CodecNegotiation::ReconcileFacts h265LegWith(std::vector<std::string> viewers)
{
    CodecNegotiation::ReconcileFacts f;
    f.published = true;
    f.counted = viewers;
    f.viewers = viewers;
    f.roster = static_cast<int>(viewers.size());
    f.now = 100;
    return f;
}

TEST(CodecReconcile, PlansSwapsDeferralsAndNothing)
{
    struct Case {
        const char* what;
        CodecNegotiation::ReconcileFacts facts;
        Kind kind;
        std::string codec;
        std::string line; // "" when not checked
    };
    auto twoDeclared = h265LegWith({ "a", "b" });
    twoDeclared.declaredH265 = { "a", "b" };

    auto same = h265LegWith({ "a" });
    same.declaredH265 = { "a" };
    same.currentCodec = "h265";

    auto freshUndeclared = h265LegWith({ "a", "b" });
    freshUndeclared.declaredH265 = { "a" };
    freshUndeclared.currentCodec = "h265";
    freshUndeclared.joinedAt = { { "a", 10 }, { "b", 99 } };

    auto pending = freshUndeclared;
    pending.recheckPending = true;

    auto staleUndeclared = freshUndeclared;
    staleUndeclared.joinedAt["b"] = 97; // exactly 3 s ago: no longer fresh

    auto noJoinTime = freshUndeclared;
    noJoinTime.joinedAt.erase("b"); // counts as joined now

    auto wants444 = h265LegWith({ "a" });
    wants444.declaredH265 = { "a" };
    wants444.declared444 = { "a" };
    wants444.currentCodec = "h265";

    auto pinned = twoDeclared;
    pinned.mode = CodecMode::h264;
    auto swapping = twoDeclared;
    swapping.swapping = true;
    auto unpublished = twoDeclared;
    unpublished.published = false;

    const Case cases[] = {
        { "two declared viewers go to h265", twoDeclared, Kind::swap, "h265",
            "codec negotiation: h264 → h265 (viewers=2, roster=2, declared h265=2, 4:4:4=0, 10-bit=0)" },
        { "nothing changed", same, Kind::nothing, "h265", "" },
        { "a just-joined undeclared viewer defers the fall back", freshUndeclared, Kind::defer, "h264",
            "codec negotiation: h265 → h264 DEFERRED 3s — undeclared viewer(s) [\"b\"] just joined; giving "
            "their "
            "declaration time to land" },
        { "a second trigger inside the window stays quiet", pending, Kind::deferPending, "h264", "" },
        { "after 3 s the fall back goes ahead", staleUndeclared, Kind::swap, "h264",
            "codec negotiation: h265 → h264 (viewers=2, roster=2, declared h265=1, 4:4:4=0, 10-bit=0)" },
        { "no join time counts as just joined", noJoinTime, Kind::defer, "h264", "" },
        { "a 4:4:4 declaration swaps within h265", wants444, Kind::swap, "h265",
            "codec negotiation: h265 → h265 4:4:4 (viewers=1, roster=1, declared h265=1, 4:4:4=1, "
            "10-bit=0)" },
        { "a pinned codec never reconciles", pinned, Kind::nothing, "", "" },
        { "nothing during a swap", swapping, Kind::nothing, "", "" },
        { "nothing before a publication", unpublished, Kind::nothing, "", "" },
    };
    for (const auto& c : cases) {
        const auto plan = CodecNegotiation::reconcile(c.facts);
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        EXPECT_EQ(plan.codec, c.codec) << c.what;
        if (!c.line.empty()) {
            EXPECT_EQ(plan.line, c.line) << c.what;
        }
    }
}

TEST(CodecReconcile, ChromaAndDepthNeedEveryViewerOnH265)
{
    const std::vector<std::string> two { "a", "b" };
    EXPECT_FALSE(CodecNegotiation::decideChroma444("h264", two, { "a", "b" }));
    EXPECT_FALSE(CodecNegotiation::decideChroma444("h265", two, { "a" }));
    EXPECT_TRUE(CodecNegotiation::decideChroma444("h265", two, { "a", "b" }));
    EXPECT_FALSE(CodecNegotiation::decideTenBit("h265", {}, { "a" }));
    EXPECT_TRUE(CodecNegotiation::decideTenBit("h265", { "a" }, { "a", "x" }));
}

TEST(ChromaArbiter, OneH265LegThatCannotTakeFullChromaHoldsTheHost)
{
    using ChromaArbiter::Entry;
    using ChromaArbiter::Verdict;
    struct Case {
        std::map<std::string, Entry> entries;
        Verdict verdict;
    };
    const Case cases[] = {
        { {}, { false, false } },
        { { { "lan", { true, true, true } } }, { true, true } },
        { { { "lan", { true, true, false } } }, { true, false } },
        { { { "lan", { true, true, true } }, { "relay", { true, false, false } } }, { false, false } },
        { { { "lan", { true, true, true } }, { "relay", { false, false, false } } }, { true, true } },
        { { { "lan", { false, false, false } } }, { false, false } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChromaArbiter::resolve(c.entries), c.verdict) << c.entries.size();

    ChromaArbiter::resetForTests();
    EXPECT_EQ(ChromaArbiter::declare("lan", true, true, true), (Verdict { true, true }));
    EXPECT_TRUE(parlane::KovraVideoPolicy::chroma444() || std::getenv("KOVRA_CHROMA"));
    EXPECT_EQ(ChromaArbiter::declare("relay", true, false, false), (Verdict { false, false }));
    EXPECT_EQ(ChromaArbiter::withdraw("rail"), (Verdict { false, false })) << "a leg without an entry";
    EXPECT_EQ(ChromaArbiter::withdraw("relay"), (Verdict { true, true }));
    EXPECT_EQ(ChromaArbiter::inForce(), (Verdict { true, true }));
    ChromaArbiter::withdraw("lan");
    EXPECT_EQ(ChromaArbiter::inForce(), (Verdict { false, false }));
}

TEST(CodecNegotiation, EncoderLabelsWarmUpAndCaps)
{
    using CodecNegotiation::encoderLabel;
    using CodecNegotiation::ObservedStream;
    const std::string own = "KovraHEVC";
    EXPECT_EQ(encoderLabel(std::nullopt, std::nullopt, false), "?");
    EXPECT_EQ(encoderLabel("libx264", ObservedStream { "444", 10 }, true), "libx264");
    EXPECT_EQ(encoderLabel(own, ObservedStream { "444", 10 }, false), own + " 4:4:4 10-bit (from the SPS)");
    EXPECT_EQ(encoderLabel(own, ObservedStream { "444", 10 }, true), "stock HEVC fallback (4:2:0, 8-bit)");
    EXPECT_EQ(encoderLabel(own, std::nullopt, false), own + " (profile not read yet)");
    EXPECT_EQ(encoderLabel(own, ObservedStream { "4440", 8 }, false), own + " 4440 8-bit (from the SPS)");

    EXPECT_EQ(CodecNegotiation::effectiveMaxDim(0, true, 1920), 1920);
    EXPECT_EQ(CodecNegotiation::effectiveMaxDim(2560, true, 1920), 2560);
    EXPECT_EQ(CodecNegotiation::effectiveMaxDim(std::nullopt, false, 1920), 0);
    EXPECT_FALSE(CodecNegotiation::qualityVerbIsAChoice(0));

    EXPECT_EQ(advertisedCaps(false, true).size(), 25u);
    const auto withLease = advertisedCaps(true, true);
    ASSERT_EQ(withLease.size(), 27u);
    EXPECT_EQ(withLease[25], "lease");
    EXPECT_EQ(withLease[26], "backbone");
    EXPECT_EQ(
        kovraDegradationPreference({ { "KOVRA_DEGRADE", "Resolution" } }), kovraDegradationPreference({}));
}

// ---- speed probes ----

struct ProbeRig {
    std::shared_ptr<ControlOutbox> outbox = ControlOutbox::create();
    std::vector<std::string> lines;
    double now = 1000.0;
    SpeedProbes probes { outbox, [this](const std::string& l) { lines.push_back(l); },
        [this] { return now; } };

    QByteArray upPart(const std::string& id, const std::string& i, int64_t n)
    {
        return QByteArray::fromStdString(R"({"t":"speedprobe","id":")" + id + R"(","i":)" + i + R"(,"n":)"
            + std::to_string(n) + R"(,"pad":"xx"})");
    }
};

TEST(SpeedProbes, UploadBurstsAreAnsweredOnceAtTheirLastPart)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> parts; // (id, i) in arrival order
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { "ten in order",
            { { "a", "0" }, { "a", "1" }, { "a", "2" }, { "a", "3" }, { "a", "4" }, { "a", "5" },
                { "a", "6" }, { "a", "7" }, { "a", "8" }, { "a", "9" } },
            { "speed probe up a: 10 of 10 parts, first to last 90 ms" } },
        { "part 3 lost",
            { { "a", "0" }, { "a", "1" }, { "a", "2" }, { "a", "4" }, { "a", "5" }, { "a", "6" },
                { "a", "7" }, { "a", "8" }, { "a", "9" } },
            { "speed probe up a: 9 of 10 parts, first to last 80 ms" } },
        { "the last part first", { { "a", "9" }, { "a", "0" }, { "a", "1" } },
            { "speed probe up a: 1 of 10 parts, first to last 0 ms" } },
        { "another burst interrupts",
            { { "a", "0" }, { "a", "1" }, { "b", "0" }, { "a", "8" }, { "a", "9" } },
            { "speed probe up a: 2 of 10 parts, first to last 10 ms" } },
        { "an index given as text is ignored", { { "a", "0" }, { "a", "\"9\"" } }, {} },
    };
    for (const auto& c : cases) {
        ProbeRig rig;
        for (const auto& [id, i] : c.parts) {
            rig.probes.handleUp(rig.upPart(id, i, 10));
            rig.now += 0.010;
        }
        EXPECT_EQ(rig.lines, c.lines) << c.what;
        EXPECT_EQ(rig.outbox->pending(), c.lines.size()) << c.what;
    }
    EXPECT_FALSE(SpeedProbes::isLastPart(INT64_MAX, std::numeric_limits<int64_t>::min()));
    EXPECT_TRUE(SpeedProbes::isLastPart(INT64_MAX - 1, INT64_MAX));
}

TEST(SpeedProbes, DownloadRequestsAreClampedAndBounded)
{
    struct Case {
        const char* packet;
        std::optional<SpeedProbes::DownRequest> request;
    };
    const Case cases[] = {
        { R"({"t":"speedprobeDown","id":"d"})", SpeedProbes::DownRequest { "d", 33, 12000 } },
        { R"({"t":"speedprobeDown","id":"d","n":0,"size":-5})", SpeedProbes::DownRequest { "d", 1, 1 } },
        { R"({"t":"speedprobeDown","id":"d","n":1000,"size":50000})",
            SpeedProbes::DownRequest { "d", 240, 12000 } },
        { R"({"t":"speedprobeDown","id":"d","n":1e300,"size":"9"})",
            SpeedProbes::DownRequest { "d", 33, 12000 } },
        { R"({"t":"speedprobeDown","id":"d","n":18446744073709551615})",
            SpeedProbes::DownRequest { "d", 240, 12000 } },
        { R"({"x":"speedprobeDown","id":"d"})", std::nullopt },
        { R"({"t":"speedprobeDown","id":7})", std::nullopt },
        { R"(not json "speedprobeDown")", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpeedProbes::parseDown(QByteArray(c.packet)), c.request) << c.packet;

    // One burst per sender while its parts wait; other senders are not held up by it; a full
    // burst's worth of waiting messages holds every sender back.
    ProbeRig rig;
    rig.probes.handleDown(R"({"t":"speedprobeDown","id":"one","n":5,"size":10})", "v1");
    EXPECT_EQ(rig.outbox->pending(), 5u);
    rig.probes.handleDown(R"({"t":"speedprobeDown","id":"two","n":5,"size":10})", "v1");
    EXPECT_EQ(rig.outbox->pending(), 5u);
    EXPECT_EQ(
        rig.lines.back(), "speed probe down two: refused — the previous burst for v1 is still being sent");
    rig.probes.handleDown(R"({"t":"speedprobeDown","id":"big","n":240,"size":1})", "v2");
    EXPECT_EQ(rig.outbox->pending(), 245u);
    rig.probes.handleDown(R"({"t":"speedprobeDown","id":"late","n":1,"size":1})", "v3");
    EXPECT_EQ(rig.outbox->pending(), 245u);
    EXPECT_EQ(
        rig.lines.back(), "speed probe down late: refused — 245 messages already wait on the control outbox");
}

TEST(SpeedProbes, PongCarriesTheNonceOnlyWhenGiven)
{
    SpeedProbes::PongFacts facts;
    facts.viewers = 1;
    facts.capFps = std::nan("");
    const auto without = SpeedProbes::pong(facts, std::nullopt);
    EXPECT_FALSE(without.contains("n"));
    EXPECT_EQ(without["sinceFrame"], -1.0);
    EXPECT_EQ(without["capFps"], 0.0);
    EXPECT_EQ(SpeedProbes::pong(facts, 7)["n"], 7);
}

// ---- statistics loop ----

struct StatsRig {
    std::vector<std::string> lines;
    std::vector<nlohmann::json> sent;
    std::vector<std::optional<CongestionCap::LegReport>> reports;
    std::vector<std::tuple<std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>>> estimates;
    Environment env;
    std::string url = "wss://relay.example";
    int viewers = 1;
    HealthFacts facts;
    PolicyTime now = PolicyTime {} + std::chrono::hours(1);
    std::shared_ptr<StatsLoop> loop;

    StatsRig()
    {
        facts.budgetBps = 8'000'000;
        StatsLoop::Hooks h;
        h.log = [this](const std::string& l) { lines.push_back(l); };
        h.env = [this] { return env; };
        h.url = [this] { return url; };
        h.legName = [] { return std::string("relay"); };
        h.budget = [this] { return facts.budgetBps; };
        h.healthFacts = [this] { return facts; };
        h.viewers = [this] { return viewers; };
        h.currentTrack = [] { return nullptr; };
        h.send = [this](const nlohmann::json& m) { sent.push_back(m); };
        h.congestionReport = [this](std::optional<CongestionCap::LegReport> r) { reports.push_back(r); };
        // Answers as the sender does: bounds it cannot apply are refused.
        h.setEstimate = [this](std::optional<int64_t> a, std::optional<int64_t> b,
                            std::optional<int64_t> c) -> QCoro::Task<bool> {
            estimates.emplace_back(a, b, c);
            co_return webrtc::isValid({ a, b, c });
        };
        h.clock = [this] { return now; };
        loop = std::make_shared<StatsLoop>(std::move(h));
    }
    int count(const std::string& type) const
    {
        return int(std::count_if(sent.begin(), sent.end(), [&](const auto& m) { return m["t"] == type; }));
    }
    bool logged(const std::string& prefix) const
    {
        return std::any_of(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
    }
};

StatsReading healthyReading(int64_t targetBps)
{
    StatsReading r;
    r.rttMs = 20;
    r.lossFraction = 0;
    r.targetBps = targetBps;
    r.targetReported = true;
    r.limited = "none";
    return r;
}

TEST(StatsLoop, HealthMessageKeys)
{
    StatsReading r;
    r.rttMs = 23.4;
    r.lossFraction = 0.02;
    r.targetBps = 1'234'567;
    r.targetReported = true;
    r.capFps = 29.5;
    r.width = 1280;
    r.height = 720;
    HealthFacts facts;
    facts.budgetBps = 7'999'999;
    auto m = StatsMessages::health(r, facts, 3.5);
    EXPECT_EQ(m["budgetMbps"], 7);
    EXPECT_EQ(m["rtt"], 23.4);
    EXPECT_EQ(m["loss"], 2.0);
    EXPECT_EQ(m["targetKbps"], 1234);
    EXPECT_EQ(m["capFps"], 30);
    EXPECT_EQ(m["chroma"], "420");
    EXPECT_EQ(m["depth"], 8);
    EXPECT_EQ(m["limited"], "?");
    EXPECT_FALSE(m.contains("encFps"));

    facts.wishedFull = true; // published for 4:4:4, nothing read from the stream yet
    m = StatsMessages::health(StatsReading {}, facts, std::nullopt);
    EXPECT_FALSE(m.contains("chroma"));
    EXPECT_FALSE(m.contains("rtt"));
    facts.observed = std::make_pair(std::string("444"), 10);
    EXPECT_EQ(StatsMessages::health(StatsReading {}, facts, std::nullopt)["chroma"], "444");
    facts.fallbackEngaged = true;
    EXPECT_EQ(StatsMessages::health(StatsReading {}, facts, std::nullopt)["chroma"], "420");
}

TEST(StatsLoop, ReportsOnlyValidNumbersFromTheSender)
{
    parlane::TrackStatistics empty({}, nullptr);
    EXPECT_FALSE(StatsReading::from(empty)) << "no sender record";
    StatsRig rig;
    auto r = healthyReading(0);
    r.targetReported = false;
    r.capFps = std::numeric_limits<double>::infinity(); // never reported as such, but must not stop the loop
    rig.loop->onReading(r);
    ASSERT_EQ(rig.count("health"), 1);
    EXPECT_FALSE(rig.sent[0].contains("targetKbps"));
}

TEST(StatsLoop, MessagesAtTheirPaceAndTheCongestionCapOnTheRelay)
{
    StatsRig rig;
    for (int i = 0; i < 4; ++i) {
        rig.loop->onReading(healthyReading(3'000'000));
        rig.now += std::chrono::seconds(1);
    }
    EXPECT_EQ(rig.count("health"), 2) << "every second report";
    EXPECT_EQ(rig.count("linkstat"), 4);
    rig.viewers = 0;
    rig.loop->onReading(healthyReading(3'000'000));
    EXPECT_EQ(rig.count("linkstat"), 4) << "never without viewers";
    rig.viewers = 1;

    // A congested path engages the cap; a recovered one holds 10 s and lifts it.
    auto congested = healthyReading(500'000);
    congested.rttMs = 300;
    rig.loop->onReading(congested);
    EXPECT_EQ(rig.loop->congestion().level, 1);
    ASSERT_FALSE(rig.reports.empty());
    EXPECT_EQ(rig.reports.back(), CongestionCap::LegReport::capped(1));
    EXPECT_TRUE(rig.logged("congestion: no cap → cap 1280px (target 500kbps < 800kbps")) << rig.lines.back();
    for (int i = 0; i < 12 && rig.loop->congestion().level > 0; ++i) {
        rig.now += std::chrono::seconds(1);
        rig.loop->onReading(healthyReading(1'500'000));
    }
    EXPECT_EQ(rig.loop->congestion().level, 0);
    EXPECT_EQ(rig.reports.back(), CongestionCap::LegReport::clear());

    // A LAN leg never steps it.
    StatsRig lan;
    lan.url = "ws://127.0.0.1:7880";
    lan.loop->onReading(congested);
    EXPECT_EQ(lan.loop->congestion().level, 0);
}

// A viewer joining a relay leg that was congested: the level is kept up to 180 s after its last
// sample and named for the joiner, forgotten after that; the capture hears the leg either way.
TEST(StatsLoop, AJoinerOpensUnderARecentCongestionAndAnOldOneIsForgotten)
{
    struct Case {
        const char* name;
        int secondsSince;
        std::string url;
        int viewers;
        int levelAfter;
        std::vector<std::string> lines; // the congestion lines of the announcement
    };
    const Case cases[] = {
        { "180 s ago", 180, "wss://relay.example", 1, 1,
            { "congestion: joiner opens under cap 1280px (this leg was congested 180s ago)" } },
        { "181 s ago", 181, "wss://relay.example", 1, 0,
            { "congestion: forgot cap 1280px, last measured over 180s ago" } },
        { "no viewers", 181, "wss://relay.example", 0, 1, {} },
        { "a LAN leg", 181, "ws://127.0.0.1:7880", 1, 1, {} },
    };
    for (const Case& c : cases) {
        StatsRig rig;
        auto congested = healthyReading(500'000);
        congested.rttMs = 300;
        rig.loop->onReading(congested);
        ASSERT_EQ(rig.loop->congestion().level, 1) << c.name;
        rig.url = c.url;
        rig.lines.clear();
        rig.reports.clear();
        rig.now += std::chrono::seconds(c.secondsSince);
        rig.loop->recallCongestion(c.viewers);
        EXPECT_EQ(rig.loop->congestion().level, c.levelAfter) << c.name;
        std::vector<std::string> said;
        for (const auto& l : rig.lines)
            if (l.rfind("congestion: ", 0) == 0)
                said.push_back(l);
        EXPECT_EQ(said, c.lines) << c.name;
        EXPECT_EQ(rig.reports.size(), 1u) << c.name << ": reported to the capture once";
    }
}

TEST(StatsLoop, OffSwitchOpeningAndEstimateDecisions)
{
    StatsRig off;
    off.env = { { "KOVRA_BWE", "off" } };
    test::await(off.loop->openBandwidthEstimate(), 5s);
    EXPECT_EQ(off.lines, std::vector<std::string> { "bwe: disabled by KOVRA_BWE=off" });
    EXPECT_FALSE(off.loop->enabled());

    StatsRig relay;
    test::await(relay.loop->openBandwidthEstimate(), 5s);
    EXPECT_EQ(relay.lines.back(), "bwe: opened at 3Mbps (floor none, ceiling 8Mbps)");
    ASSERT_EQ(relay.estimates.size(), 1u);
    EXPECT_EQ(relay.estimates[0],
        std::make_tuple(
            std::optional<int64_t>(), std::optional<int64_t>(3'000'000), std::optional<int64_t>(8'000'000)));

    // A screen budget under the opening rate (or under the hard floor) opens at the budget.
    const struct {
        std::string codec;
        int64_t budget;
        std::tuple<std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>> asked;
        std::string line;
    } openings[] = {
        { "h264", 8'000'000, { 2'000'000, 8'000'000, 8'000'000 },
            "bwe: opened at 8Mbps (floor 2Mbps, ceiling 8Mbps)" },
        { "h265", 60'000'000, { 2'000'000, 40'000'000, 60'000'000 },
            "bwe: opened at 40Mbps (floor 2Mbps, ceiling 60Mbps)" },
        { "h264", 1'000'000, { 1'000'000, 1'000'000, 1'000'000 },
            "bwe: opened at 1Mbps (floor 1Mbps, ceiling 1Mbps)" },
    };
    for (const auto& o : openings) {
        StatsRig lan;
        lan.url = "ws://l";
        lan.facts.codec = o.codec;
        lan.facts.budgetBps = o.budget;
        test::await(lan.loop->openBandwidthEstimate(), 5s);
        ASSERT_EQ(lan.estimates.size(), 1u) << o.line;
        EXPECT_EQ(lan.estimates[0], o.asked) << o.line;
        EXPECT_EQ(lan.lines.back(), o.line);
        EXPECT_EQ(lan.loop->forcedBps(), std::get<1>(o.asked)) << o.line;
    }

    const struct {
        std::string url;
        std::string codec;
        Environment env;
        int64_t resting;
        std::optional<int64_t> regimeFloor;
    } policies[] = {
        { "wss://r", "h265", {}, 1'200'000, std::nullopt },
        { "ws://l", "h265", {}, 40'000'000, 40'000'000 },
        { "ws://l", "h265", { { "KOVRA_NATIVE_FAST", "0" }, { "KOVRA_REGIME_FLOOR", "0" } }, 8'000'000,
            std::nullopt },
        { "ws://l", "none", {}, 8'000'000, std::nullopt },
    };
    for (const auto& p : policies) {
        const auto policy = StatsMessages::policy(p.url, 8'000'000, p.codec, p.env);
        EXPECT_EQ(policy.restingBps, p.resting) << p.url << " " << p.codec;
        EXPECT_EQ(policy.regimeFloorBps, p.regimeFloor) << p.url << " " << p.codec;
    }

    // Two holds 30 s apart log once; 61 s later again.
    StatsRig hold;
    hold.url = "ws://l";
    auto noReport = StatsReading {};
    hold.loop->onReading(noReport);
    hold.now += std::chrono::seconds(30);
    hold.loop->onReading(noReport);
    hold.now += std::chrono::seconds(31);
    hold.loop->onReading(noReport);
    EXPECT_EQ(std::count_if(hold.lines.begin(), hold.lines.end(),
                  [](const auto& l) { return l.rfind("bwe: holding at", 0) == 0; }),
        2);
}

TEST(StatsLoop, CongestionReportTable)
{
    const auto now = PolicyTime {} + std::chrono::hours(1);
    CongestionCap::State level2;
    level2.level = 2;
    level2.lastSampleAt = now - std::chrono::seconds(200);
    CongestionCap::State recent = level2;
    recent.lastSampleAt = now - std::chrono::seconds(100);
    using CongestionCap::LegReport;
    EXPECT_EQ(StatsMessages::congestionReport(true, true, level2, 0, now), std::nullopt);
    EXPECT_EQ(StatsMessages::congestionReport(true, true, recent, 0, now), LegReport::capped(2));
    EXPECT_EQ(StatsMessages::congestionReport(true, false, recent, 0, now), std::nullopt);
    EXPECT_EQ(StatsMessages::congestionReport(true, false, recent, 3, now), LegReport::clear());
    EXPECT_EQ(StatsMessages::congestionReport(false, true, recent, 3, now), LegReport::clear());
}

// ---- viewer microphone ----

TEST(ViewerMic, OnlyPrimaryViewersReachTheHostMicrophone)
{
    struct Case {
        std::string identity;
        std::optional<std::string> metadata;
        ParticipantAttributes attributes;
        bool accepted;
    };
    const Case cases[] = {
        { "viewer-1", R"({"device":"d1"})", {}, true },
        { "mac-host-relay", std::nullopt, {}, false },
        { "qa-bench", std::nullopt, {}, false },
        { "viewer-2", R"({"kovra.kind":"qa"})", {}, false },
        { "", std::nullopt, {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewerMic::accepts(c.identity, c.metadata, c.attributes), c.accepted) << c.identity;
}

TEST(ViewerMic, TheWavProbeKeepsItsHeaderTrue)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("mic.wav").toStdString();
    auto wav = std::make_shared<WavProbeMicOutput>(path);
    platform::AudioFormat format;
    format.sampleRate = 48000;
    format.channelCount = 2;
    auto buffer = platform::AudioPcmBuffer::create(format, 4);
    buffer->setFrameLength(4);
    for (uint32_t ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4; ++i)
            buffer->floatChannelData(ch)[i] = ch == 0 ? 0.5f : std::nanf("");
    auto receiver = std::make_shared<ViewerMicrophoneReceiver>(nullptr);
    receiver->setOutput(wav);
    receiver->render(*buffer);
    receiver->render(*buffer);
    receiver->settle();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 44u + 2 * 4 * 2 * 2);
    auto le32 = [&](size_t at) {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24;
    };
    EXPECT_EQ(le32(40), 32) << "data size";
    EXPECT_EQ(le32(24), 48000) << "rate";
    EXPECT_EQ(bytes[22], 2) << "channels";
    EXPECT_EQ(int16_t(bytes[44] | bytes[45] << 8), 16384) << "left 0.5";
    EXPECT_EQ(int16_t(bytes[46] | bytes[47] << 8), 0) << "a NaN sample is silence";
}

// ---- main-thread stack sample ----

TEST(MainStackSample, ReportsGoToAPrivateFolderUnderFreshNames)
{
    QTemporaryDir dir;
    const std::filesystem::path parent = dir.path().toStdString();
    const auto folder = MainStackSample::privateFolder(parent);
    ASSERT_TRUE(folder);
    struct stat st { };
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto report = *folder / "kovra-main-stuck-1-2.txt";
    const int fd = MainStackSample::createReport(report);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_LT(MainStackSample::createReport(report), 0) << "an existing name is never reused";
    const auto planted = *folder / "planted.txt";
    ASSERT_EQ(::symlink((parent / "elsewhere").c_str(), planted.c_str()), 0);
    EXPECT_LT(MainStackSample::createReport(planted), 0) << "a planted link is not followed";
    EXPECT_FALSE(std::filesystem::exists(parent / "elsewhere"));

    // A folder others may enter is not used.
    ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
    EXPECT_FALSE(MainStackSample::privateFolder(parent));
}

TEST(MainStackSample, SummarisesWhereTheMainThreadIs)
{
    const std::string report = "[Thread debugging using libthread_db enabled]\n"
                               "#0  0x7f3c0010 in __GI___poll (fds=0x1, nfds=3) at ../poll.c:29\n"
                               "#1  0x7f3d0000 in g_main_context_iterate () from /lib/libglib-2.0.so.0\n"
                               "#2  0x55d00100 in kovra::Publisher::run (this=0x1) at publisher.cpp:10\n"
                               "#3  0x55d00200 in main (argc=1, argv=0x2) at main.cpp:5\n";
    const std::string maps = "7f3c0000-7f3c1000 r-xp 00000000 08:01 12 /usr/lib/libc.so.6\n"
                             "55d00000-55d10000 r-xp 00000000 08:01 13 /opt/kovra/kovra-host\n";
    const auto frames = MainStackSample::mainThreadFrames(report, maps);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], (MainStackSample::Frame { 1, "main", "kovra-host" }));
    EXPECT_EQ(frames[2], (MainStackSample::Frame { 1, "g_main_context_iterate", "libglib-2.0.so.0" }));
    EXPECT_EQ(frames[3], (MainStackSample::Frame { 1, "__GI___poll", "libc.so.6" }));
    EXPECT_EQ(MainStackSample::describeMainThread(frames, "kovra-host"),
        "main held 100% of 1s in main > kovra::Publisher::run -> g_main_context_iterate (libglib-2.0.so.0) "
        "... "
        "__GI___poll");
    EXPECT_EQ(MainStackSample::describeMainThread({}, "kovra-host"), "no main-thread frames in the report");
}

// ---- pointer stream ----

TEST(PointerStream, PositionsInFractionsOfTheVisiblePicture)
{
    using platform::CaptureRect;
    const CaptureRect display { 100, 0, 1000, 500 };
    const CaptureRect whole { 0, 0, 1, 1 };
    struct Case {
        const char* what;
        std::pair<double, double> pointer;
        CaptureRect crop;
        std::optional<std::pair<double, double>> at;
    };
    const Case cases[] = {
        { "the right and bottom edges are 1", { 1100, 500 }, whole, std::make_pair(1.0, 1.0) },
        { "another display", { 50, 10 }, whole, std::nullopt },
        { "outside the crop is below 0", { 350, 125 }, { 0.5, 0.5, 0.5, 0.5 }, std::make_pair(-0.5, -0.5) },
        { "three decimals", { 350.1, 125.05 }, whole, std::make_pair(0.25, 0.25) },
        { "a degenerate crop", { 350, 125 }, { 0.5, 0.5, 0.0005, 0.5 }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PointerStream::position(c.pointer, display, c.crop), c.at) << c.what;
    EXPECT_EQ(PointerStream::position({ 5, 5 }, { 0, 0, 1, 1 }, whole), std::nullopt)
        << "a display of one point";

    using namespace std::chrono;
    EXPECT_EQ(PointerStream::periodMs(false, milliseconds(1999), true), 33);
    EXPECT_EQ(PointerStream::periodMs(false, milliseconds(2000), true), 1000);
    EXPECT_EQ(PointerStream::periodMs(false, seconds(60), false), 33);
    EXPECT_EQ(PointerStream::periodMs(true, seconds(60), true), 33);

    EXPECT_FALSE(PointerStream::cropMessage(whole, 640, 480, 0).contains("v"));
    EXPECT_EQ(PointerStream::cropMessage(whole, 640, 480, 3)["v"], 3);
}

TEST(PointerStream, SendsOnlyChangesWhileWatchedAndSlowsWhenIdle)
{
    std::mutex lock;
    std::vector<nlohmann::json> sent;
    std::atomic<bool> watched { true };
    std::pair<double, double> at { 10, 10 };
    PointerStream::Hooks h;
    h.watched = [&] { return watched.load(); };
    h.pointer = [&]() -> std::optional<std::pair<double, double>> {
        std::lock_guard g(lock);
        return at;
    };
    h.displayBounds = [] { return platform::CaptureRect { 0, 0, 100, 100 }; };
    h.crop = [] { return platform::CaptureRect { 0, 0, 1, 1 }; };
    h.send = [&](const nlohmann::json& m) {
        std::lock_guard g(lock);
        sent.push_back(m);
    };
    h.firstTick = std::chrono::milliseconds(10);
    auto sentCount = [&] {
        std::lock_guard g(lock);
        return sent.size();
    };
    PointerStream stream(h);
    stream.start();
    ASSERT_TRUE(test::pumpUntil([&] { return sentCount() == 1; }, 5s));
    test::pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(sentCount(), 1u) << "a still pointer sends nothing more";
    {
        std::lock_guard g(lock);
        at = { 50, 25 };
    }
    ASSERT_TRUE(test::pumpUntil([&] { return sentCount() == 2; }, 5s));
    {
        std::lock_guard g(lock);
        EXPECT_EQ(sent[1], (nlohmann::json { { "t", "ptr" }, { "x", 0.5 }, { "y", 0.25 } }));
    }
    watched = false;
    EXPECT_TRUE(test::pumpUntil([&] { return stream.currentPeriodMs() == 1000; }, 5s));
    stream.wake();
    EXPECT_TRUE(test::pumpUntil([&] { return stream.currentPeriodMs() == 33; }, 2s));
}

} // namespace
} // namespace kovra
