// The native session's pure pieces: seat values and failure shapes, the screen key and floor
// state, the road-link verdict and the receive-stage arithmetic.
#include "app/viewer/session/road_link_verdict.h"
#include "app/viewer/session/rx_stages.h"
#include "app/viewer/session/tarnwell_screen.h"
#include "app/viewer/session/tarnwell_seat.h"
#include "parlane/types/track_statistics.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(TarnwellReresolveTest, HomeLanEndpointKeepsOnlyPlainPrivateAddresses)
{
    struct Case {
        const char* url;
        std::optional<TarnwellReresolve::Endpoint> want;
    };
    const Case cases[] = {
        { "ws://192.168.1.20:7880/?lan=1", TarnwellReresolve::Endpoint { "192.168.1.20", 7880 } },
        { "ws://192.168.1.20", TarnwellReresolve::Endpoint { "192.168.1.20", 7880 } },
        { "ws://192.168.1.20:9000", TarnwellReresolve::Endpoint { "192.168.1.20", 9000 } },
        { "ws://172.16.0.1", TarnwellReresolve::Endpoint { "172.16.0.1", 7880 } },
        { "ws://172.31.255.255", TarnwellReresolve::Endpoint { "172.31.255.255", 7880 } },
        { "ws://10.77.1.2", TarnwellReresolve::Endpoint { "10.77.1.2", 7880 } },
        { "wss://192.168.1.20", std::nullopt },
        { "ws://10.77.0.2:7883", std::nullopt },
        { "ws://172.32.0.1", std::nullopt },
        { "ws://8.8.8.8", std::nullopt },
        { "ws://mac.local", std::nullopt },
        { "ws://10.0.0.300", std::nullopt },
        { "ws://192.168.1.20:70000", std::nullopt },
        { "not a url", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TarnwellReresolve::homeLANEndpoint(c.url), c.want) << c.url;
}

TEST(TarnwellReresolveTest, ClassifyPutsCredentialWordsFirst)
{
    using Shape = TarnwellReresolve::FailureShape;
    const std::pair<const char*, Shape> cases[] = {
        { "HTTP 401 Unauthorized", Shape::credential },
        { "Permission Denied by server", Shape::credential },
        { "the request timed out", Shape::network },
        { "Could not connect to the server", Shape::network },
        { "token expired and the request timed out", Shape::credential },
        { "", Shape::other },
        { "room is full", Shape::other },
    };
    for (const auto& [text, shape] : cases)
        EXPECT_EQ(TarnwellReresolve::classify(text), shape) << text;
}

TEST(TarnwellPointerWireTest, CapsKeepsStringsOnly)
{
    EXPECT_EQ(
        TarnwellPointerWire::caps(nlohmann::json::parse(R"({"t":"displays","caps":["h265","lease",3]})")),
        (std::set<std::string> { "h265", "lease" }));
    EXPECT_TRUE(TarnwellPointerWire::caps(nlohmann::json::parse(R"({"t":"displays"})")).empty());
    EXPECT_TRUE(TarnwellPointerWire::caps(nlohmann::json::parse(R"({"caps":"h265"})")).empty());
    EXPECT_EQ(TarnwellInputDestination::resolve(TarnwellSeat::window(7)), TarnwellInputDestination { 7u });
    EXPECT_TRUE(TarnwellInputDestination::resolve(TarnwellSeat::desk()).isWholeDesk());
}

TEST(TarnwellScreenTest, KeyIsAStableUuidOfTheEdidOrTheOutputName)
{
    const ScreenFacts withEdid { "DP-1",
        std::string("\x00\xff\xff\xff\xff\xff\xff\x00"
                    "abc",
            11) };
    const auto a = TarnwellScreen::keyOf(66, withEdid, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "DP-1");
    EXPECT_EQ(a->uuid.size(), 36u);
    EXPECT_EQ(a->uuid[14], '5'); // version 5
    EXPECT_EQ(a, TarnwellScreen::keyOf(66, withEdid, false)); // stable
    // The same EDID on another output name is the same display.
    EXPECT_EQ(TarnwellScreen::keyOf(70, ScreenFacts { "HDMI-1", withEdid.edid }, false)->uuid, a->uuid);
    const auto byName = TarnwellScreen::keyOf(66, ScreenFacts { "DP-1", "" }, false);
    ASSERT_TRUE(byName);
    EXPECT_NE(byName->uuid, a->uuid);
    const auto full = TarnwellScreen::keyOf(66, withEdid, true);
    EXPECT_EQ(full->uuid, a->uuid + ":fullscreen");
    EXPECT_EQ(full->name, "DP-1, full screen");
    EXPECT_FALSE(TarnwellScreen::keyOf(0, withEdid, false));
    EXPECT_FALSE(TarnwellScreen::keyOf(66, std::nullopt, false));
}

// ---- road-link verdict ----------------------------------------------------------------------

using Sample = RoadLinkVerdict::Sample;
using Kind = RoadLinkVerdict::Kind;
constexpr double kNow = 1'800'000'000;

std::vector<Sample> lossRun(int count, double newestAge, double oldestAge, double loss)
{
    std::vector<Sample> out;
    for (int i = 0; i < count; ++i) {
        const double age = oldestAge + (newestAge - oldestAge) * i / (count - 1);
        out.push_back({ kNow - age, 20.0, loss, false });
    }
    return out;
}

// Three clean minutes: one sample a second, each with a round trip, every third with a loss figure.
std::vector<Sample> cleanMinutes(double span, double loss)
{
    std::vector<Sample> out;
    for (int age = int(span); age >= 1; --age)
        out.push_back({ kNow - age, 15.0, age % 3 == 0 ? std::optional<double>(loss) : std::nullopt, false });
    return out;
}

TEST(RoadLinkVerdictTest, Table)
{
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        std::vector<double> drops;
        bool steppedDown, atFloor;
        std::optional<double> lastAction;
        RoadLinkVerdict want;
    };
    auto lossy = lossRun(10, 0.5, 9.5, 6);
    auto darkNewest = lossy;
    darkNewest.push_back({ kNow - 0.1, std::nullopt, std::nullopt, true });
    auto fullLossNewest = lossy;
    fullLossNewest.push_back({ kNow - 0.1, std::nullopt, 100.0, false });
    std::vector<Sample> mixed = { { kNow - 9.5, 20.0, 20, false }, { kNow - 6, 20.0, 1, false },
        { kNow - 3, 20.0, 1, false }, { kNow - 0.5, 20.0, 1, false } };
    auto blackAfterUsable = lossRun(10, 1.5, 9.5, 6);
    blackAfterUsable.push_back({ kNow - 1.0, std::nullopt, std::nullopt, true });
    blackAfterUsable.push_back({ kNow - 0.2, 20.0, std::nullopt, false });
    auto clean = cleanMinutes(180, 0.5);
    auto cleanButOne = clean;
    cleanButOne[100].lossPct = 1.2;
    auto clean2h = cleanMinutes(150, 0.5);

    const std::vector<double> twoDrops = { kNow - 100, kNow - 200 };
    const Case cases[] = {
        { "stepped 59 s ago", lossy, twoDrops, false, false, kNow - 59, {} },
        { "stepped 60 s ago: the samples decide", lossy, {}, false, false, kNow - 60,
            { Kind::stepDown, "loss averaging 6.0% with packets flowing, for 10s" } },
        { "dark newest holds even with drops", darkNewest, { kNow - 10, kNow - 20, kNow - 30 }, false, false,
            {}, {} },
        { "100% newest holds", fullLossNewest, twoDrops, false, false, {}, {} },
        { "two drops", {}, twoDrops, false, false, kNow - 250,
            { Kind::stepDown, "2 link drops in 5 minutes" } },
        { "one drop after the last step", {}, twoDrops, false, false, kNow - 150, {} },
        { "ten lossy samples", lossy, {}, false, false, {},
            { Kind::stepDown, "loss averaging 6.0% with packets flowing, for 10s" } },
        { "loss only 8 s old", lossRun(10, 0.5, 8, 6), {}, false, false, {}, {} },
        { "mean high, few above 2%", mixed, {}, false, false, {}, {} },
        { "black newer than usable", blackAfterUsable, {}, false, false, {}, {} },
        { "clean three minutes at the floor", clean, {}, true, true, kNow - 200, { Kind::stepUp, "" } },
        { "clean three minutes not at the floor", clean, {}, true, false, {}, { Kind::stepUp, "" } },
        { "one sample at 1.2%", cleanButOne, {}, true, true, {}, {} },
        { "only 150 s of samples", clean2h, {}, true, true, {}, {} },
        { "a drop in the clean window", clean, { kNow - 170 }, true, true, {}, {} },
        { "not stepped down never steps up", clean, {}, false, true, {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            RoadLinkVerdict::decide(c.samples, c.drops, kNow, c.steppedDown, c.atFloor, c.lastAction), c.want)
            << c.what;
}

// ---- receive stages -------------------------------------------------------------------------

RxCounters counters(double at, std::optional<double> emitted, std::optional<double> decoded,
    std::optional<double> jbDelay, const char* id = "IT-1")
{
    RxCounters c;
    c.at = at;
    c.statID = id;
    c.jbufEmitted = emitted;
    c.framesDecoded = decoded;
    c.jbufDelay = jbDelay;
    return c;
}

TEST(RxStagesTest, JitterBufferDenominator)
{
    struct Case {
        const char* what;
        RxCounters prev, cur;
        std::string den, jbuf;
    };
    const Case cases[] = {
        { "emitted within a quarter", counters(0, 0, 0, 0), counters(1, 60, 50, 1.2), "emitted", "20.0" },
        { "emitted too far: decoded", counters(0, 0, 0, 0), counters(1, 70, 50, 1.0), "decoded", "20.0" },
        { "nothing decoded: emitted", counters(0, 0, 0, 0), counters(1, 30, 0, 0.3), "emitted", "10.0" },
        { "both zero", counters(0, 0, 0, 0), counters(1, 0, 0, 0), RxFields::dash, RxFields::dash },
        { "decoded, delay did not grow", counters(0, 0, 0, 1), counters(1, 80, 50, 1), RxFields::dash,
            RxFields::dash },
        { "emitted, delay did not grow", counters(0, 0, 0, 1), counters(1, 50, 50, 1), "emitted", "0.0" },
        { "same instant", counters(1, 0, 0, 0), counters(1, 60, 50, 1.2), RxFields::dash, RxFields::dash },
        { "id changed", counters(0, 0, 0, 0), counters(1, 60, 50, 1.2, "IT-2"), RxFields::dash,
            RxFields::dash },
        { "counter ran backwards", counters(0, 100, 100, 5), counters(1, 60, 50, 1.2), RxFields::dash,
            RxFields::dash },
    };
    for (const auto& c : cases) {
        const auto f = RxStages::fields(c.prev, c.cur, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(f.jbufDen, c.den) << c.what;
        EXPECT_EQ(f.jbufMs, c.jbuf) << c.what;
    }
}

TEST(RxStagesTest, IntervalFigures)
{
    RxCounters prev = counters(10, 0, 100, 0);
    prev.bytes = 1000;
    prev.packetsLost = 2;
    prev.packetsReceived = 100;
    prev.framesDropped = 1;
    prev.decodeTime = 1.0;
    RxCounters cur = counters(12, 0, 160, 0);
    cur.bytes = 251000;
    cur.packetsLost = 7;
    cur.packetsReceived = 195;
    cur.framesDropped = 4;
    cur.decodeTime = 1.3;
    const auto f = RxStages::fields(prev, cur, 0.0042, 29.6, 0.0123);
    EXPECT_EQ(f.kbps, "1000");
    EXPECT_EQ(f.loss, "5.0");
    EXPECT_EQ(f.packetsExpected, "100");
    EXPECT_EQ(f.dropped, "3");
    EXPECT_EQ(f.droppedPct, "4.8");
    EXPECT_EQ(f.decodeMs, "5.0");
    EXPECT_EQ(f.jitterMs, "4.2");
    EXPECT_EQ(f.srcFps, "30");
    EXPECT_EQ(f.rtt, "12.3");
    EXPECT_EQ(f.assemblyMs, RxFields::dash);
    EXPECT_EQ(RxStages::tickTrace(prev, cur, "decoded/–"), "e=0|d=60|jb=0.000|decoded/–");
    EXPECT_EQ(RxStages::tickTrace(std::nullopt, cur, "x"), "e=?|d=?|jb=?|x");
    const auto line = RxStages::diagLine(29, 1280, 720, f);
    EXPECT_EQ(line.rfind("kovradiag rendered_fps=29 src_fps=30 dropped=3 dropped_pct=4.8 rtt=12.3 "
                         "jitter_ms=4.2 loss=5.0 kbps=1000 res=1280x720 ",
                  0),
        0u)
        << line;
    EXPECT_NE(line.find(" packets_expected=100 measured=native-seat"), std::string::npos);
    EXPECT_EQ(RxStages::fmt(std::numeric_limits<double>::infinity(), 1), RxFields::dash);
}

TEST(RxStagesTest, RawLineDue)
{
    RxFields quiet;
    RxFields stalled;
    stalled.stallMs = "250";
    RxFields dropping;
    dropping.dropped = "2";
    struct Case {
        int tick;
        const RxFields* f;
        int fps;
        bool shown, want;
    };
    const Case cases[] = { { 0, &quiet, 30, false, true }, { 6, &quiet, 30, false, true },
        { 7, &quiet, 30, true, false }, { 7, &quiet, 0, true, true }, { 7, &quiet, 0, false, false },
        { 7, &stalled, 30, true, true }, { 7, &dropping, 30, true, true } };
    for (const auto& c : cases)
        EXPECT_EQ(RxStages::rawLineDue(c.tick, *c.f, c.fps, c.shown), c.want) << c.tick;
    RxCounters raw = counters(0, 3, 4, 0.5);
    EXPECT_EQ(RxStages::rawLine(raw, { "a", "b" }),
        "kovraraw id=IT-1 jbufDelay=0.5000 jbufTarget=none jbufEmitted=3 framesDecoded=4 decodeTime=none "
        "interFrame=none "
        "bytes=none pktRecv=none pktLost=none polls=a;b");
}

TEST(RxStagesTest, RoadLossAccumulates)
{
    ReceiveStageReader reader({});
    auto at = [](double lost, double recv) {
        RxCounters c;
        c.statID = "IT-1";
        c.packetsLost = lost;
        c.packetsReceived = recv;
        return c;
    };
    struct Step {
        const char* what;
        RxCounters cur;
        std::optional<double> loss;
        bool dark;
        double accLost, accRecv;
    };
    // Cumulative counters: each step is the next reading.
    const Step steps[] = {
        { "5 lost, 0 received: dark", at(5, 0), std::nullopt, true, 0, 0 },
        { "packets arrive again", at(8, 16), std::nullopt, false, 3, 16 },
        { "1 lost, none received: dark empties", at(9, 16), std::nullopt, true, 0, 0 },
        { "3 lost, 17 received: 15%", at(12, 33), 15.0, false, 0, 0 },
    };
    std::optional<RxCounters> prev = at(0, 0);
    reader.accumulateRoadLoss(std::nullopt, *prev); // a new chain resets
    for (const auto& s : steps) {
        EXPECT_EQ(reader.accumulateRoadLoss(prev, s.cur), s.loss) << s.what;
        EXPECT_EQ(reader.roadDark(), s.dark) << s.what;
        EXPECT_EQ(reader.roadAccLost(), s.accLost) << s.what;
        EXPECT_EQ(reader.roadAccRecv(), s.accRecv) << s.what;
        prev = s.cur;
    }
    RxCounters other = at(20, 50);
    other.statID = "IT-2";
    EXPECT_EQ(reader.accumulateRoadLoss(prev, other), std::nullopt);
    EXPECT_FALSE(reader.roadDark());
}

RxCounters link(double received, double lost, std::optional<double> resent, double duplicated = 0,
    double late = 0, const char* id = "IT-1")
{
    RxCounters c;
    c.statID = id;
    c.packetsReceived = received;
    c.packetsLost = lost;
    c.retransmittedReceived = resent;
    c.packetsDuplicated = duplicated;
    c.packetsDiscarded = late;
    return c;
}

// The loss the link had before repair: a packet resent in time (received on the RTX stream, and
// not in the stream's own count) was lost on the link all the same; one resend is one loss.
TEST(RxStagesTest, LinkLossCountsWhatResendsRepaired)
{
    RxCounters unmeasured;
    unmeasured.statID = "IT-1";
    struct Case {
        const char* what;
        std::optional<RxCounters> from;
        RxCounters to;
        std::optional<LinkLoss> want;
    };
    const Case cases[] = {
        { "all repaired by resends", link(1000, 3, 100), link(1180, 3, 120), LinkLoss { 10, 200 } },
        { "repaired and given up", link(1000, 3, 100), link(1170, 13, 120), LinkLoss { 15, 200 } },
        { "clean", link(1000, 3, 100), link(1200, 3, 100), LinkLoss { 0, 200 } },
        { "resends that came twice count once", link(1000, 3, 100, 5), link(1180, 3, 130, 15),
            LinkLoss { 10, 200 } },
        { "a resend after the gap was given up counts once", link(1000, 3, 100, 0, 2),
            link(1170, 13, 124, 0, 6), LinkLoss { 15, 200 } },
        { "duplicates without resends add nothing", link(1000, 3, 100, 0), link(1190, 13, 100, 4),
            LinkLoss { 5, 200 } },
        { "no resend counts: what stayed lost", link(1000, 3, {}), link(1190, 13, {}), LinkLoss { 5, 200 } },
        { "resend count appears: none counted", link(1000, 3, {}), link(1190, 13, 40), LinkLoss { 5, 200 } },
        { "no start", std::nullopt, link(1180, 3, 120), std::nullopt },
        { "new stream id", link(1000, 3, 100), link(180, 0, 20, 0, 0, "IT-2"), std::nullopt },
        { "received went back", link(1000, 3, 100), link(180, 3, 120), std::nullopt },
        { "lost went back", link(1000, 3, 100), link(1180, 0, 120), std::nullopt },
        { "resends went back", link(1000, 3, 100), link(1180, 3, 20), std::nullopt },
        { "duplicates went back", link(1000, 3, 100, 9), link(1180, 3, 120, 2), std::nullopt },
        { "nothing arrived", link(1000, 3, 100), link(1000, 9, 100), std::nullopt },
        { "no statistics of loss", link(1000, 3, 100), unmeasured, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(RxStages::linkLoss(c.from, c.to), c.want) << c.what;
}

// The reader's rounds: the link loss covers every reading since the previous round, and a reading
// of another stream (or none) starts the next round afresh.
TEST(RxStagesTest, LinkLossIsReadPerRound)
{
    const auto snapshot = [](const char* id, uint64_t received, int64_t lost, uint64_t resent) {
        webrtc::Statistics entry;
        entry.id = id;
        entry.type = "inbound-rtp";
        entry.values["kind"] = std::string("video");
        entry.values["packetsReceived"] = received;
        entry.values["packetsLost"] = lost;
        entry.values["retransmittedPacketsReceived"] = resent;
        return std::make_shared<const parlane::TrackStatistics>(
            std::vector<webrtc::Statistics> { entry }, nullptr);
    };
    ReceiveStageReader reader(nullptr);
    EXPECT_EQ(reader.takeLinkLoss(), std::nullopt) << "no reading yet";
    reader.read(snapshot("IT-1", 1000, 0, 0), 1, 0);
    EXPECT_EQ(reader.takeLinkLoss(), std::nullopt) << "the first round has no start";
    reader.read(snapshot("IT-1", 1090, 0, 5), 2, 0);
    reader.read(snapshot("IT-1", 1180, 2, 18), 3, 0);
    EXPECT_EQ(reader.takeLinkLoss(), (LinkLoss { 10, 200 })) << "two readings, one round";
    reader.read(snapshot("IT-2", 100, 0, 0), 4, 0);
    EXPECT_EQ(reader.takeLinkLoss(), std::nullopt) << "another stream";
    reader.read(snapshot("IT-2", 200, 0, 0), 5, 0);
    EXPECT_EQ(reader.takeLinkLoss(), (LinkLoss { 0, 100 })) << "the new stream's own round";
    reader.read(nullptr, 6, 0);
    EXPECT_EQ(reader.takeLinkLoss(), std::nullopt) << "no statistics";
    reader.read(snapshot("IT-2", 300, 0, 0), 7, 0);
    EXPECT_EQ(reader.takeLinkLoss(), std::nullopt) << "a round starts after no statistics";
}

} // namespace
} // namespace kovra
