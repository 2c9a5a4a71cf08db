// The control channel against a recording owner and room on a manual clock: the send rules, the
// lease and floor, open-direct, the app switcher, clipboard and probe, the host's verbs, the codec
// declaration's schedule, window verbs and fit asks.
#include "control_fakes.h"

#include <gtest/gtest.h>

namespace kovra::viewer::control {
namespace {

using nlohmann::json;
using test::ChannelRig;

json leaseNews(int gen, const char* seat, const char* name = "Desk")
{
    json m { { "t", "lease" }, { "gen", gen }, { "dev", "dev-x" }, { "name", name }, { "seat", seat } };
    return m;
}

void giveCaps(ChannelRig& rig, json caps)
{
    rig.hear({ { "t", "displays" }, { "caps", std::move(caps) } });
    rig.clearSent();
}

TEST(ViewerControlSend, LeaseRulesDecideWhatInputLeaves)
{
    ChannelRig rig;
    giveCaps(rig, { "lease" });
    auto& s = rig.session;

    // Driven from elsewhere: dropped, logged at the 1st and 100th drop only.
    s.driven = Driven::kovra;
    for (int i = 0; i < 100; ++i)
        rig.channel->transmit({ { "t", "key" }, { "code", 0 }, { "down", true } }, true);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(s.linesWith("lease: rule B held key for Studio"), 2u);
    EXPECT_TRUE(s.hasLine("(#1; this computer is being driven)"));
    EXPECT_TRUE(s.hasLine("(#100; this computer is being driven)"));
    s.driven = Driven::normal;

    // Dark: a click claims and is dropped; a move is dropped without a claim.
    rig.hear(leaseNews(3, "bob-viewer-b"));
    rig.clearSent();
    rig.channel->transmit({ { "t", "move" }, { "x", 0.1 } }, false);
    EXPECT_TRUE(rig.sent().empty());
    rig.channel->transmit({ { "t", "click" }, { "x", 0.1 } }, true);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "claim");
    EXPECT_TRUE(s.hasLine("(input on a dark window (click))"));

    // Live: "down" carries the generation and the next click number, "up" the generation only.
    rig.hear(leaseNews(4, "alice-viewer-a"));
    rig.clearSent();
    const int64_t before = rig.registers.clicks.take(rig.clock.uptime());
    rig.channel->transmit({ { "t", "down" } }, true);
    rig.channel->transmit({ { "t", "up" } }, true);
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["g"], 4);
    EXPECT_EQ(sent[0]["cn"], before + 1);
    EXPECT_EQ(sent[1]["g"], 4);
    EXPECT_FALSE(sent[1].contains("cn"));
}

TEST(ViewerControlSend, FollowMeRuleBWithoutTheLease)
{
    struct Case {
        const char* name;
        const char* verb;
        Driven driven;
        std::optional<InputOrigin> origin;
        bool leaves;
    };
    const Case cases[] = {
        { "remote down", "down", Driven::normal, InputOrigin { true, false }, false },
        { "hands down while driven", "down", Driven::kovra, InputOrigin { false, true }, true },
        { "key with no event while driven", "key", Driven::kovra, std::nullopt, false },
        { "key with no event, not driven", "key", Driven::normal, std::nullopt, true },
        { "other verb while driven", "cursor", Driven::kovra, InputOrigin { true, false }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRig rig;
        rig.session.driven = c.driven;
        rig.session.origin = c.origin;
        rig.channel->transmit({ { "t", c.verb } }, true);
        EXPECT_EQ(rig.sent().size(), c.leaves ? 1u : 0u);
        if (!c.leaves) {
            EXPECT_TRUE(rig.session.hasLine("no unpark, no floor take"));
        }
    }
}

TEST(ViewerControlSend, AutomaticFloorTakeIsSpacedTwoSeconds)
{
    ChannelRig rig;
    rig.hear({ { "t", "floor" } }); // a free floor
    rig.clearSent();
    auto moves = [&] {
        rig.channel->transmit({ { "t", "move" } }, false);
        size_t takes = 0;
        for (const auto& m : rig.sent())
            takes += m["t"] == "floor";
        rig.clearSent();
        return takes;
    };
    EXPECT_EQ(moves(), 1u);
    rig.clock.advance(1.5);
    EXPECT_EQ(moves(), 0u);
    rig.clock.advance(1.0);
    EXPECT_EQ(moves(), 1u);
    rig.clock.advance(3);
    rig.channel->transmit({ { "t", "down" } }, true);
    EXPECT_EQ(rig.sent().size(), 1u) << "a pointer verb takes nothing";
    rig.clearSent();
    rig.hear({ { "t", "floor" }, { "holder", "alice-viewer-a" } });
    rig.clearSent();
    rig.clock.advance(3);
    EXPECT_EQ(moves(), 0u) << "this seat holds it";
}

TEST(ViewerControlLease, ClaimsCoalesceFailOpenAndGrantsComeForward)
{
    ChannelRig rig;
    giveCaps(rig, { "lease", "backbone" });
    rig.hear(leaseNews(8, "bob-viewer-b"));
    rig.clearSent();
    // Two arrivals 0.3 s apart: one claim; the second's forward wish is kept.
    rig.session.keyIdle = 10; // typed recently: a pointer arrival would not come forward
    rig.channel->arrived(Arrival::pointer, rig.clock.uptime());
    rig.clock.advance(0.3);
    rig.channel->arrived(Arrival::wake, rig.clock.uptime());
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "claim");
    EXPECT_EQ(sent[0]["did"], "dev-here");
    EXPECT_EQ(rig.channel->state().leaseShade, (LeaseShade { LeaseShade::Kind::pending, std::nullopt }));
    // A stale generation is ignored; the grant within 5 s comes forward.
    rig.hear(leaseNews(7, "alice-viewer-a"));
    EXPECT_NE(rig.channel->leasePresentation().kind, LeasePresentation::Kind::live);
    rig.clock.advance(0.5);
    rig.hear(leaseNews(8, "alice-viewer-a"));
    EXPECT_EQ(rig.channel->leasePresentation().kind, LeasePresentation::Kind::live);
    EXPECT_EQ(rig.session.cameForward, 1);
    EXPECT_TRUE(rig.session.hasLine("ms after the claim"));

    // Secure input on: the grant does not bring the window forward.
    rig.secureInput = true;
    rig.hear(leaseNews(9, "bob-viewer-b"));
    rig.channel->state().claimSentAt.reset();
    rig.session.keyIdle = 100;
    rig.channel->arrived(Arrival::pointer, rig.clock.uptime());
    rig.hear(leaseNews(10, "alice-viewer-a"));
    EXPECT_EQ(rig.session.cameForward, 1);

    // Unanswered claims: the second one fails the lease open, logged once.
    rig.hear(leaseNews(11, "bob-viewer-b"));
    for (int i = 0; i < 3; ++i) {
        rig.channel->transmit({ { "t", "key" } }, true);
        rig.timers->advance(3.1);
    }
    EXPECT_EQ(rig.session.linesWith("lease: FAIL-OPEN for Studio: 2 claims"), 1u);
    EXPECT_EQ(rig.channel->leasePresentation().kind, LeasePresentation::Kind::notGoverned);
    rig.clearSent();
    rig.channel->transmit({ { "t", "key" } }, true);
    EXPECT_EQ(rig.sent().at(0)["t"], "key") << "input flows once failed open";
}

TEST(ViewerControlLease, DrivenElsewhereYieldsOnce)
{
    ChannelRig rig;
    giveCaps(rig, { "lease" });
    rig.hear(leaseNews(2, "alice-viewer-a"));
    rig.clearSent();
    rig.session.driven = Driven::screenSharing;
    rig.channel->leaseTick();
    rig.session.driven = Driven::kovra;
    rig.channel->leaseTick();
    rig.settle();
    EXPECT_EQ(rig.room->verbs(), std::vector<std::string> { "leaseYield" });
    EXPECT_TRUE(rig.session.hasLine("lease: this computer is being driven through Kovra"));
}

TEST(ViewerControlFloor, OpenDirectOnlyForRecentClicksAndPlainIds)
{
    struct Case {
        const char* name;
        std::string host;
        double age;
        bool ours;
        const char* outcome;
    };
    const Case cases[] = {
        { "accepted at 1.9 s", "kovra-far", 1.9, true, "lease: opening kovra-far directly" },
        { "too old at 2.1 s", "kovra-far", 2.1, true, "was not sent from this computer in the last 2 s" },
        { "never sent here", "kovra-far", 0.1, false, "was not sent from this computer in the last 2 s" },
        { "no grant", "kovra-none", 0.1, true, "is ours, but no grant for that host" },
        { "not a device id", "kovra-far&x=evil://", 0.1, true, "is not a device id" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRig rig;
        rig.session.grantedHost = c.host == "kovra-none" ? "" : c.host;
        const int64_t click = c.ours ? rig.registers.clicks.take(rig.clock.uptime()) : 99;
        rig.clock.advance(c.age);
        rig.hear({ { "t", "openDirect" }, { "host", c.host }, { "click", click } });
        EXPECT_TRUE(rig.session.hasLine(c.outcome));
        const bool opened = std::string(c.outcome).starts_with("lease: opening");
        EXPECT_EQ(rig.session.links.size(), opened ? 1u : 0u);
        if (opened) {
            EXPECT_EQ(rig.session.links[0], "kovradesktop://focus?host=kovra-far");
        }
    }
}

TEST(ViewerControlSwitcher, HoldStepsAndSwallows)
{
    ChannelRig rig;
    std::vector<bool> changes;
    rig.channel->appSwitcherChanged = [&](bool open) { changes.push_back(open); };
    rig.channel->appSwitcherEvent(AppSwitcherHold::Event::press);
    rig.timers->advance(0.8); // one tick: Command held
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2]["code"], 55);
    rig.clearSent();

    auto key = [&](int code, bool down, uint64_t flags) {
        rig.channel->send({ { "t", "key" }, { "code", code }, { "down", down }, { "flags", flags } }, true);
    };
    key(48, true, 0x20000); // Shift-Tab: previous
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["flags"], 0x120000);
    rig.clearSent();
    key(48, false, 0x20000); // its release is swallowed
    key(12, false, 0x40000); // a key pressed before the hold: released with Command
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["flags"], 0x140000);
    rig.clearSent();
    rig.channel->send({ { "t", "move" } }, false);
    EXPECT_EQ(rig.sent().size(), 1u) << "moves pass";
    rig.clearSent();
    rig.channel->send({ { "t", "click" } }, true); // commits
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["code"], 55);
    EXPECT_EQ(sent[0]["down"], false);
    EXPECT_EQ(changes, (std::vector<bool> { true, false }));
    rig.channel->appSwitcherForget("reconnect");
    EXPECT_FALSE(rig.session.hasLine("forgotten")) << "closed and timerless: nothing to forget";
    EXPECT_EQ(rig.timers->pending(), 0u);
}

// Leaving with the remote switcher held open lets Command go first: on a stop and on a new leg.
TEST(ViewerControlSwitcher, LeavingReleasesAHeldSwitcher)
{
    const std::vector<std::pair<int64_t, bool>> release { { 53, true }, { 53, false }, { 55, false } };
    auto keysOf = [](const std::vector<nlohmann::json>& sent) {
        std::vector<std::pair<int64_t, bool>> out;
        for (const auto& m : sent)
            out.emplace_back(m.value("code", int64_t(-1)), m.value("down", false));
        return out;
    };
    for (bool newLeg : { false, true }) {
        SCOPED_TRACE(newLeg ? "leg change" : "stop");
        ChannelRig rig;
        rig.channel->appSwitcherEvent(AppSwitcherHold::Event::press);
        rig.clearSent();
        if (newLeg)
            rig.channel->startOutbox(rig.room);
        else
            rig.channel->stop();
        EXPECT_EQ(keysOf(rig.sent()), release);
        EXPECT_EQ(rig.timers->pending(), 0u);
        rig.clearSent();
        rig.channel->stop(); // already closed: nothing more
        EXPECT_TRUE(rig.sent().empty());
    }
}

TEST(ViewerControlClipboard, TextsTagsAndProbeLimit)
{
    ChannelRig rig;
    EXPECT_TRUE(rig.channel->sendClipJSON(R"({"t":"chroma444","on":false})"));
    EXPECT_TRUE(rig.sent().empty()) << "an unchanged wish queues nothing";
    EXPECT_TRUE(rig.channel->sendClipJSON("not json"));
    for (int i = 0; i < 5; ++i)
        rig.channel->sendClipJSON(
            R"({"t":"chunk","id":"c1","i":)" + std::to_string(i) + R"(,"n":5,"b64":"AA"})");
    EXPECT_EQ(rig.sent().size(), 6u);
    EXPECT_EQ(rig.session.linesWith("tarnwell: outbox chunk c1 to Studio: 5 parts"), 1u);

    rig.clearSent();
    rig.channel->runSpeedProbe(0, 10);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "speedprobeDown");
    const std::string id = sent[0]["id"];
    EXPECT_EQ(id.size(), 8u);
    // The bus notice is ignored while that probe is unanswered, and for 30 s.
    rig.clearSent();
    rig.channel->speedProbeAsked();
    EXPECT_TRUE(rig.sent().empty());
    rig.hear({ { "t", "speedprobeAck" }, { "id", id }, { "got", 0 }, { "n", 0 } });
    rig.hear({ { "t", "speedprobeDn" }, { "id", id }, { "i", -1 }, { "n", 0 } });
    rig.channel->speedProbeAsked();
    EXPECT_TRUE(rig.sent().empty());
    rig.clock.advance(30);
    rig.channel->speedProbeAsked();
    EXPECT_EQ(rig.sent().size(), 34u);
    rig.session.isDisconnected = true;
    EXPECT_FALSE(rig.channel->sendClipJSON("{}"));
}

TEST(ViewerControlDispatch, OnlyHostsAndTextVerbsAreRead)
{
    ChannelRig rig;
    auto packet = [&](std::optional<std::string> sender, const std::string& text) {
        rig.channel->receivePacket(sender, QByteArray::fromStdString(text));
        rig.settle();
    };
    packet("alice-viewer-x", R"({"t":"evicted"})");
    packet(std::nullopt, R"({"t":"evicted"})");
    packet("mac-host-lan", R"({"t":5})");
    packet("mac-host-lan", R"([{"t":"evicted"}])");
    packet("mac-host-lan", R"({"t":"health"})");
    EXPECT_TRUE(rig.session.ended.empty());
    EXPECT_TRUE(rig.session.logs.empty());
    packet("mac-host-relay", R"({"t":"evicted"})");
    // The host by its name: "this computer" on the viewer would read as the viewer itself.
    EXPECT_EQ(rig.session.ended, std::vector<std::string> { "Studio disconnected this session." });
    // Both seats word it alike: the host's own message first, else the host's name.
    EXPECT_EQ(evictedWords({ { "t", "evicted" }, { "message", "Gone for the night." } }, "Studio"),
        "Gone for the night.");
    EXPECT_EQ(evictedWords({ { "t", "evicted" } }, ""), "The other computer disconnected this session.");
    EXPECT_TRUE(rig.session.hasLine("evicted (evicted) for Studio"));
    rig.hear({ { "t", "budget" }, { "mbps", 8 } });
    EXPECT_TRUE(rig.session.hasLine(R"(tarnwell: host applied budget ["mbps": 8] for Studio)"));
}

TEST(ViewerControlDispatch, LivenessAnnouncementsAndCaps)
{
    ChannelRig rig;
    auto& st = rig.channel->state();
    rig.hear({ { "t", "pong" } });
    EXPECT_TRUE(st.lastPongAt);
    st.deafNonce = 7;
    st.lastPongAt.reset();
    rig.hear({ { "t", "pong" }, { "n", 6 }, { "viewers", 1e30 } });
    EXPECT_FALSE(st.lastPongAt) << "an older nonce";
    EXPECT_EQ(st.frozenPong->viewers, std::nullopt) << "out of range reads as absent";
    rig.hear({ { "t", "pong" } });
    EXPECT_FALSE(st.lastPongAt) << "an echoing host's pong without a nonce";
    rig.hear({ { "t", "pong" }, { "n", 7 } });
    EXPECT_TRUE(st.lastPongAt);

    rig.hear({ { "t", "hostAway" }, { "kind", "power" } });
    rig.clock.advance(1);
    rig.hear({ { "t", "hostAway" }, { "kind", "sleep" } });
    EXPECT_EQ(rig.session.hostAway()->kind, "sleep");
    EXPECT_TRUE(rig.session.hasLine("announced it went to sleep"));
    rig.clock.advance(44);
    rig.hear({ { "t", "pong" } });
    EXPECT_TRUE(rig.session.hostAway()) << "45 s keeps the card";
    rig.clock.advance(1);
    rig.hear({ { "t", "pong" } });
    EXPECT_FALSE(rig.session.hostAway());
    EXPECT_TRUE(rig.session.hasLine("announced sleep 46s ago and still answers"));

    rig.hear({ { "t", "hostUpdate" }, { "in", 30 }, { "v", "2.1" } });
    EXPECT_EQ(st.hostUpdate->version, "2.1");
    rig.hear({ { "t", "hostUpdate" }, { "in", 0 } });
    EXPECT_FALSE(st.hostUpdate);
    rig.hear({ { "t", "hostUpdate" }, { "in", 1e300 } });
    EXPECT_FALSE(st.hostUpdate) << "an unreadable delay withdraws";

    rig.hear({ { "t", "displays" }, { "caps", { "watching", "pointerSeq", 3 } } });
    EXPECT_TRUE(
        rig.session.hasLine("tarnwell: host caps [pointerSeq,watching]; pointer sequence ON for Studio"));
    rig.hear({ { "t", "displays" }, { "caps", { "pointerSeq", "watching" } } });
    EXPECT_EQ(rig.session.linesWith("host caps"), 1u);
    EXPECT_EQ(rig.session.telemetryTexts.size(), 2u) << "displays always reach the telemetry";
}

TEST(ViewerControlDispatch, FloorRefusalsAndHints)
{
    ChannelRig rig;
    giveCaps(rig, { "floor" }); // a host that keeps a floor
    auto& st = rig.channel->state();
    rig.hear({ { "t", "floor" } });
    EXPECT_TRUE(st.floorKnown);
    EXPECT_EQ(json::parse(rig.session.telemetryTexts.back()),
        json::parse(R"({"t":"floor","holder":null,"name":"","mine":false})"));
    rig.hear({ { "t", "floor" }, { "holder", "alice-viewer-a" }, { "name", "Me" } });
    EXPECT_TRUE(st.fit.floorMineSince);
    EXPECT_EQ(rig.session.ignored.back().mine, true);

    st.fit.asks = 1;
    rig.hear(
        { { "t", "refused" }, { "to", "bob" }, { "verb", "fitScreen" }, { "reason", "personReturned" } });
    EXPECT_EQ(st.fit.asks, 1);
    rig.hear({ { "t", "refused" }, { "to", "alice-viewer-a" }, { "verb", "fitScreen" },
        { "reason", "personReturned" } });
    EXPECT_EQ(st.fit.asks, 0);
    EXPECT_TRUE(rig.session.hasLine("tarnwell: host kept its own screen (personReturned) for Studio"));
    const auto before = rig.session.ignored.size();
    rig.hear(
        { { "t", "refused" }, { "verb", "key" }, { "reason", "floor" }, { "holder", "alice-viewer-a" } });
    EXPECT_EQ(rig.session.ignored.size(), before);
    rig.hear({ { "t", "refused" }, { "verb", "fitScreen" }, { "reason", "floor" }, { "holder", "bob" } });
    EXPECT_EQ(st.fit.refusal->reason, "floor");
    EXPECT_EQ(rig.session.ignored.back().verb, "fitScreen");

    // Input the host cannot deliver to a window: kept per window for its torn-off window, numbered
    // so a second spell shows again; another seat's or a malformed one is not.
    const json undeliverable { { "t", "refused" }, { "verb", "coh.input" }, { "reason", "undeliverable" },
        { "windowID", 77 }, { "message", "Typing does not reach this window." } };
    const auto with = [&](const char* key, const json& value) {
        json m = undeliverable;
        m[key] = value;
        return m;
    };
    rig.hear(with("to", "bob"));
    EXPECT_TRUE(st.inputRefusedByID.empty());
    rig.hear(with("windowID", -3));
    rig.hear(with("message", ""));
    EXPECT_TRUE(st.inputRefusedByID.empty());
    rig.hear(with("to", "alice-viewer-a"));
    ASSERT_EQ(st.inputRefusedByID.count(77), 1u);
    EXPECT_EQ(st.inputRefusedByID[77].second, "Typing does not reach this window.");
    const auto first = st.inputRefusedByID[77].first;
    rig.hear(undeliverable);
    EXPECT_GT(st.inputRefusedByID[77].first, first);
    EXPECT_TRUE(rig.session.hasLine(
        "tarnwell: Studio cannot deliver input to window 77: Typing does not reach this window."));

    rig.hear({ { "t", "hint" }, { "app", "Installer" }, { "message", "first" } });
    rig.timers->advance(5);
    rig.hear({ { "t", "hint" }, { "message", "second" }, { "to", "alice-viewer-a" } });
    rig.timers->advance(3.5);
    EXPECT_EQ(st.promptHint, "second") << "the first hint's expiry leaves the second";
    rig.timers->advance(5);
    EXPECT_FALSE(st.promptHint);
    rig.hear({ { "t", "hint" }, { "message", "not mine" }, { "to", "bob" } });
    EXPECT_FALSE(st.promptHint);
    // The text is trimmed; one of white space alone is no hint.
    rig.hear({ { "t", "hint" }, { "message", " \n " } });
    EXPECT_FALSE(st.promptHint);
    rig.hear({ { "t", "hint" }, { "message", "  Type it\n" }, { "to", "" } });
    EXPECT_EQ(st.promptHint, "Type it");
}

TEST(ViewerControlDispatch, SpeedProbeDownPartsOutOfOrder)
{
    ChannelRig rig;
    rig.channel->runSpeedProbe(3, 4);
    const std::string id = rig.sent().back()["id"];
    rig.hear({ { "t", "speedprobeDn" }, { "id", id }, { "i", 2 }, { "n", 3 } });
    EXPECT_TRUE(rig.session.hasLine("tarnwell: speed probe " + id + " down from Studio: 3 parts"));
    EXPECT_TRUE(rig.session.hasLine("first to last 0 ms at the data handler"));
    EXPECT_FALSE(rig.channel->state().speedProbeDown.contains(id));
    rig.hear({ { "t", "speedprobeAck" }, { "id", "never" } });
    EXPECT_TRUE(rig.session.hasLine("this seat -1 ms after"));
}

TEST(ViewerControlCodec, DeclarationScheduleAndAcknowledgement)
{
    ChannelRig rig;
    rig.channel->rearmH265("connect");
    for (double at : { 0.5, 3.0, 5.5, 8.0, 10.5, 13.0 }) {
        rig.timers->advance(at - (rig.clock.uptime() - 1000.0));
        SCOPED_TRACE(at);
        EXPECT_EQ(rig.channel->state().h265.sends, static_cast<int>((at - 0.5) / 2.5) + 1);
    }
    rig.timers->advance(2.5);
    EXPECT_TRUE(rig.session.hasLine("tarnwell: h265 declaration UNANSWERED after 6 attempts for Studio"));
    rig.timers->advance(10);
    EXPECT_EQ(rig.channel->state().h265.sends, 6);
    const auto caps = rig.sent();
    ASSERT_EQ(caps.size(), 6u);
    EXPECT_EQ(caps[0], json::parse(R"({"t":"cap","h265":true,"chroma444":false,"who":"alice-viewer-a"})"));

    // Acknowledged after the second attempt: no third.
    ChannelRig acked;
    acked.channel->rearmH265("connect");
    acked.timers->advance(3.1);
    acked.hear({ { "t", "occupants" }, { "codec", "h265" },
        { "list", { { { "id", "alice-viewer-a" }, { "h265", 1 } } } } });
    EXPECT_FALSE(acked.channel->state().h265.acknowledged) << "a number is not a boolean";
    acked.hear({ { "t", "occupants" }, { "codec", "h265" },
        { "list", { { { "id", "alice-viewer-a" }, { "h265", true } } } } });
    EXPECT_TRUE(acked.session.hasLine("ACKNOWLEDGED by the host after 2 attempt(s)"));
    acked.timers->advance(20);
    EXPECT_EQ(acked.channel->state().h265.sends, 2);
    // The host forgetting it re-arms.
    acked.hear({ { "t", "occupants" }, { "list", { { { "id", "alice-viewer-a" }, { "h265", false } } } } });
    EXPECT_TRUE(acked.session.hasLine("the host lists this seat as h264-only"));
    EXPECT_EQ(acked.channel->state().h265.sends, 0);
    // Reconnecting at the attempt: the chain stops until the next arming.
    acked.room->state = H265Rules::ConnState::reconnecting;
    acked.timers->advance(10);
    EXPECT_EQ(acked.channel->state().h265.sends, 0);
    EXPECT_EQ(acked.timers->pending(), 0u);
}

TEST(ViewerControlWindows, ReshapeDebounceRosterAndGone)
{
    ChannelRig rig;
    rig.channel->requestShape(7, 900, 600, 2, "Mac");
    rig.timers->advance(0.1);
    rig.channel->requestShape(7, 904, 606, 2, "Mac");
    rig.channel->requestShape(7, 40, 300, 2, "Mac"); // too small: the pending one stays
    rig.timers->advance(0.4);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["device"]["logical"]["w"], 904.0);
    rig.clearSent();
    rig.channel->requestShape(7, 914, 617, 2, "Mac");
    rig.timers->advance(0.4);
    EXPECT_TRUE(rig.sent().empty()) << "within 12 points";
    rig.channel->requestShape(7, 917, 606, 2, "Mac");
    rig.timers->advance(0.4);
    EXPECT_EQ(rig.sent().size(), 1u);
    rig.clearSent();
    // Closing the window: a shape still resting never follows its detach, and the next attach's
    // first ask goes out even at the size asked before.
    rig.channel->requestShape(7, 1000, 700, 2, "Mac");
    rig.channel->detach(7);
    rig.timers->advance(0.4);
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "coh.detach");
    rig.clearSent();
    // This time the window is on a screen of scale 1 of a computer named "kestrel".
    rig.channel->requestShape(7, 917, 606, 1, "kestrel");
    rig.timers->advance(0.4);
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["t"], "coh.reshape");
    rig.clearSent();

    rig.session.openWindows = { 7, 9 };
    rig.channel->reattachOpenWindows("a fresh join");
    rig.settle();
    EXPECT_EQ(rig.room->verbs(), (std::vector<std::string> { "coh.attach", "coh.reshape", "coh.attach" }));
    // The re-attach asks the shape the window last asked, on its screen's scale and by this name.
    const auto again = rig.room->messages().at(1);
    EXPECT_EQ(again["device"]["logical"]["w"], 917.0);
    EXPECT_EQ(again["device"]["scale"], 1.0);
    EXPECT_EQ(again["device"]["name"], "kestrel");
    EXPECT_TRUE(rig.session.hasLine("tarnwell: re-attaching 2 torn-off window(s) after a fresh join"));

    auto& st = rig.channel->state();
    st.windowTracks = { "window:12", "window:112" };
    rig.hear({ { "t", "coh.roster" },
        { "windows",
            { { { "windowID", 12 }, { "windowClass", "normal" } }, { { "windowID", 30 } },
                { { "windowID", 31 }, { "windowClass", "sheet" }, { "ownerWindowID", 7 },
                    { "frame", { { "w", 300 }, { "h", 200 } } } } } } });
    EXPECT_EQ(st.remoteWindows.size(), 3u);
    EXPECT_EQ(rig.session.alerts, std::vector<uint32_t> { 7 });
    rig.hear({ { "t", "coh.win.gone" }, { "windowID", 12 }, { "reason", "closed" } });
    EXPECT_EQ(st.windowTracks, std::set<std::string> { "window:112" });
    EXPECT_EQ(st.goneReasonByID[12], "closed");
    rig.hear({ { "t", "coh.win.meta" }, { "window", { { "windowID", 12 } } } });
    EXPECT_EQ(st.remoteWindows.size(), 2u) << "late metadata does not bring it back";
    rig.hear({ { "t", "coh.win.new" }, { "window", { { "windowID", 12 } } } });
    EXPECT_EQ(st.remoteWindows.back().windowID, 12u);
    EXPECT_FALSE(st.goneReasonByID.contains(12));
    for (const json& id : { json(-1), json(5000000000LL), json(1.5) })
        rig.hear({ { "t", "coh.win.gone" }, { "windowID", id } });
    EXPECT_TRUE(st.goneWindowIDs.empty()) << "ids out of range or fractional mark nothing";
}

TEST(ViewerControlFit, AsksCarryTheSizeAndWaitReasonsLogOnce)
{
    FitDecision next { FitDecision::Kind::wait, 0, 0, "the picture has not settled" };
    ChannelRig rig(FitDecide { [&](const FitInput&) { return next; }, {} });
    auto& view = rig.channel->fitView;
    view.viewW = 2560;
    view.viewH = 1600;
    view.screen = ScreenKey { "uuid-1", "Studio Display" };
    view.opening
        = std::make_pair(FitSize { 2560, 1600, 2.0, 120 }, std::string("the size this window opens at"));
    for (int i = 0; i < 5; ++i)
        rig.channel->fitTick(false);
    EXPECT_EQ(rig.session.linesWith("fitScreen not asked: the picture has not settled"), 1u);
    next = { FitDecision::Kind::ask, 2560, 1600, {} };
    rig.channel->fitTick(false);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
        json::parse(R"({"t":"fitScreen","on":true,"pxW":2560,"pxH":1600,"scale":2.0,"hz":120,"dev":"dev-here",
            "disp":"uuid-1","dispName":"Studio Display"})"));
    EXPECT_TRUE(rig.session.hasLine("fitScreen opening ask 2560x1600 (the size this window opens at)"));
    EXPECT_EQ(rig.session.handsSaid, 1);
    EXPECT_TRUE(rig.channel->state().fit.openingAskedAt);

    // The next ask is a plain one, at the window's own scale and refresh rate.
    rig.clearSent();
    view.viewScale = 1.5;
    rig.channel->fitTick(false);
    sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["scale"], 1.5);
    EXPECT_EQ(sent[0]["hz"], 60);
    EXPECT_TRUE(
        rig.session.hasLine("tarnwell: fitScreen ask 2560x1600 for this window (picture 0x0, ask 2 of 8)"));
}

// The statistics tick's codec check: H.264 on a picture over 1920 wide, 20 s into a connection, is
// a fault, logged once per arming; a reconnect arms it again.
TEST(ViewerControlCodec, AFaultIsLoggedOncePerArming)
{
    ChannelRig rig;
    using CS = H265Rules::ConnState;
    const nlohmann::json h264
        = { { "t", "occupants" }, { "codec", "h264" }, { "list", nlohmann::json::array() } };
    const std::string fault = "tarnwell: CODEC FAULT for Studio \u2014 h264 at 2560px long edge after ";
    rig.channel->connectionChanged(CS::reconnecting, CS::connected, "");
    rig.hear(h264);
    rig.clock.advance(19);
    rig.channel->codecCheck(true, 2560);
    EXPECT_EQ(rig.session.linesWith("CODEC FAULT"), 0u) << "under 20 s into the connection";
    rig.clock.advance(2);
    rig.channel->codecCheck(true, 1920);
    rig.channel->codecCheck(false, 2560);
    EXPECT_EQ(rig.session.linesWith("CODEC FAULT"), 0u) << "a 1920 picture, or no frames flowing";
    rig.channel->codecCheck(true, 2560);
    rig.channel->codecCheck(true, 2560);
    EXPECT_EQ(rig.session.linesWith(fault), 1u) << ::testing::PrintToString(rig.session.logs);

    rig.channel->connectionChanged(CS::reconnecting, CS::connected, "");
    rig.hear(h264);
    rig.clock.advance(21);
    rig.channel->codecCheck(true, 2560);
    EXPECT_EQ(rig.session.linesWith(fault), 2u);
}

// The floor the fit asks see, as the host's words reach the channel: a host without the floor is
// free to fit, silence about the floor stops holding it back 3 s after the host was heard, and an
// empty holder is nobody.
TEST(ViewerControlFit, TheFloorTheAsksSeeFollowsTheHostsWords)
{
    std::optional<FitFloor> seen;
    ChannelRig rig(FitDecide { [&](const FitInput& in) {
                                  seen = in.floor;
                                  return FitDecision { FitDecision::Kind::wait, 0, 0, "looked" };
                              },
        {} });
    auto& view = rig.channel->fitView;
    view.viewW = 2560;
    view.viewH = 1600;
    view.screen = ScreenKey { "uuid-1", "Studio Display" };
    view.connectedAt = rig.clock.uptime();
    const auto floorSeen = [&] {
        seen.reset();
        rig.channel->fitTick(false);
        return seen;
    };
    giveCaps(rig, { "fitMac" });
    EXPECT_EQ(floorSeen(), FitFloor::free) << "a host without the floor";
    giveCaps(rig, { "fitMac", "floor" });
    EXPECT_EQ(floorSeen(), FitFloor::unknown);
    rig.timers->advance(2.9);
    EXPECT_EQ(floorSeen(), FitFloor::unknown);
    rig.timers->advance(0.1);
    EXPECT_EQ(floorSeen(), FitFloor::free) << "3 s of silence about the floor";
    rig.hear({ { "t", "floor" }, { "holder", "" } });
    EXPECT_EQ(floorSeen(), FitFloor::free) << "an empty holder is nobody";
    rig.hear({ { "t", "floor" }, { "holder", "ios-viewer" } });
    EXPECT_EQ(floorSeen(), FitFloor::other);
}

} // namespace
} // namespace kovra::viewer::control
