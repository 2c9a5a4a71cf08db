// The control packet dispatcher over a recording leg: routing of probes, responders, floor and
// lease verbs, picture verbs and input, with the real admission gates, a real injector posting
// to the simulated desktop and a probe of the test's own.
#include "engine/admission/admission_gate.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/control/codec_declarations.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/control/lease_notices.h"
#include "engine/input/input_injector.h"
#include "engine/streamer/latency_probe.h"
#include "platform/sim/sim_event_poster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace kovra {
namespace {

/// A leg that records what the control channel asks of it.
class FakeControlHost : public ControlHost {
public:
    void log(const std::string& line) override { logs.push_back(line); }
    void send(const std::vector<ControlOut>& out) override
    {
        sent.insert(sent.end(), out.begin(), out.end());
    }
    void sendLossy(std::function<QByteArray()> payload, const std::string& to) override
    {
        lossy.emplace_back(payload(), to);
    }
    std::vector<std::string> viewerIdentities() override { return viewers; }
    std::vector<std::string> everyViewerAcrossLegs() override { return viewers; }
    bool isHidden(const std::string& id) override { return hidden.contains(id); }
    bool setHidden(const std::string& id, bool on) override
    {
        return on ? hidden.insert(id).second : hidden.erase(id) > 0;
    }
    size_t hiddenCount() override { return hidden.size(); }
    bool setScreenSharingInFront(const std::string& id, std::optional<bool> inFront) override
    {
        const bool changed = screenSharing[id] != inFront;
        screenSharing[id] = inFront;
        return changed;
    }
    bool isStandby() override { return standby; }
    void setStandby(bool on) override
    {
        standby = on;
        calls.push_back(std::string("standby:") + (on ? "on" : "off"));
    }
    bool pushOneFrame() override { return hasFrame; }
    bool injectionAllowed() override { return allowInjection; }
    bool allowInjection = true;
    void wakeAndRestart(const std::string& reason) override { calls.push_back("wake:" + reason); }
    void sendPong(std::optional<int64_t> nonce) override
    {
        calls.push_back("pong:" + (nonce ? std::to_string(*nonce) : std::string("none")));
    }
    int64_t displayLongEdge() override { return 2560; }
    void setFPS(int fps) override { calls.push_back("fps:" + std::to_string(fps)); }
    void noteViewerSize(const std::string& key, int64_t edge) override
    {
        calls.push_back("size:" + key + "=" + std::to_string(edge));
    }
    void setQuality(int maxDim, int crop) override
    {
        calls.push_back("quality:" + std::to_string(maxDim) + "/" + std::to_string(crop));
    }
    bool qualityWarmupPending() override { return warmup; }
    void setCrop(
        double x, double y, double w, double h, int64_t v, const std::optional<std::string>&) override
    {
        calls.push_back("crop:" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + ","
            + std::to_string(h) + " v" + std::to_string(v));
    }
    void clearCropForCompany() override { calls.push_back("crop:company"); }
    bool negotiatesCodec() override { return true; }
    CodecDeclarations* codecDeclarations() override { return &declarations; }
    void reconcileCodec() override { calls.push_back("reconcile"); }
    void broadcastOccupants() override { calls.push_back("occupants"); }
    int64_t legDefaultBudget() override { return 8'000'000; }
    bool applyEncodeBudget(int64_t bps, int) override
    {
        calls.push_back("budget:" + std::to_string(bps));
        return false;
    }

    bool logged(const std::string& fragment) const
    {
        return std::any_of(logs.begin(), logs.end(),
            [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
    size_t loggedCount(const std::string& fragment) const
    {
        return std::count_if(logs.begin(), logs.end(),
            [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
    bool called(const std::string& call) const
    {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::vector<nlohmann::json> sentWithVerb(const std::string& t) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& out : sent) {
            auto parsed = nlohmann::json::parse(out.payload.toStdString(), nullptr, false);
            if (!parsed.is_discarded() && parsed.value("t", "") == t) {
                parsed["__to"] = out.to;
                found.push_back(parsed);
            }
        }
        return found;
    }

    std::vector<std::string> logs;
    std::vector<ControlOut> sent;
    std::vector<std::pair<QByteArray, std::string>> lossy;
    std::vector<std::string> calls;
    std::vector<std::string> viewers { "alice-viewer-a", "bob-viewer-b" };
    std::set<std::string> hidden;
    std::map<std::string, std::optional<bool>> screenSharing;
    CodecDeclarations declarations;
    bool standby = false;
    bool hasFrame = true;
    bool warmup = false;
};

class ControlDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SeatPresence::resetForTesting();
        poster->setDisplay(1, { 0, 0, 640, 480 }, true);
        injector = std::make_shared<InputInjector>(
            InputInjector::Options { poster, nullptr, [](const std::string&) {} });
        gate = std::make_unique<AdmissionGate>(
            AdmissionGate::Context { floor, lease, refused, drops, seats, [this] { return leaseOn; },
                [] { return 2; }, [this](const std::string& l) { host->log(l); }, {}, {} });
        ControlDispatcher::Parts parts;
        parts.host = host;
        parts.gate = gate.get();
        parts.floor = &floor;
        parts.lease = &lease;
        parts.seats = &seats;
        parts.injector = injector;
        parts.latencyProbe = &probe;
        parts.clicks = &clicks;
        parts.leaseEnabled = [this] { return leaseOn; };
        parts.uptime = [this] { return now; };
        parts.wallClock = [] { return 1'700'000'000.0; };
        parts.mediaClockMs = [this] { return mediaMs += 5; };
        dispatcher = std::make_unique<ControlDispatcher>(std::move(parts));
    }

    void deliver(const std::optional<std::string>& from, const std::string& packet)
    {
        ControlSender sender;
        sender.identity = from;
        sender.name = from.value_or("");
        dispatcher->handlePacket(sender, QByteArray::fromStdString(packet));
    }
    size_t postedEvents()
    {
        injector->waitIdleForTest();
        return poster->posted().size();
    }
    /// Alice holds the floor (armed) by taking it.
    void aliceHoldsFloor() { deliver("alice-viewer-a", R"({"t":"floor","a":"take"})"); }

    std::shared_ptr<FakeControlHost> host = std::make_shared<FakeControlHost>();
    std::shared_ptr<platform::SimEventPoster> poster = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<InputInjector> injector;
    Floor floor;
    HostLease lease;
    FloorRefusalLatch refused;
    LeaseDropCount drops;
    MacSeatRegistry seats;
    LatencyProbe probe { [] { return 0.0; }, {}, false };
    ClickMemory clicks;
    bool leaseOn = false;
    double now = 100.0;
    double mediaMs = 1000.0;
    std::unique_ptr<AdmissionGate> gate;
    std::unique_ptr<ControlDispatcher> dispatcher;
};

TEST_F(ControlDispatcherTest, ProbesAnswerByteTestsBeforeAnyDecode)
{
    // A 63-byte ping is answered and then still reaches the input gate; a 64-byte one is input only.
    std::string ping = R"({"t":"ping","n":7,"p":")";
    ping += std::string(63 - ping.size() - 2, 'x') + R"("})";
    ASSERT_EQ(ping.size(), 63u);
    deliver("alice-viewer-a", ping);
    EXPECT_TRUE(host->called("pong:7"));
    EXPECT_TRUE(host->logged("input: from alice-viewer-a"));
    host->calls.clear();
    deliver("alice-viewer-a", ping.substr(0, 60) + R"(xx"})");
    EXPECT_FALSE(host->called("pong:7"));

    // A clock probe goes lossy to the asker alone, its n copied, stamped twice in order.
    deliver("bob-viewer-b", R"({"t":"clk","n":7})");
    ASSERT_EQ(host->lossy.size(), 1u);
    EXPECT_EQ(host->lossy[0].second, "bob-viewer-b");
    const auto reply = nlohmann::json::parse(host->lossy[0].first.toStdString());
    EXPECT_EQ(reply["n"], 7);
    EXPECT_FALSE(reply.contains("d"));
    EXPECT_GE(reply["h2"].get<double>(), reply["h1"].get<double>());

    // Unattributed, leading space or over 4,095 bytes: no reply.
    deliver(std::nullopt, R"({"t":"clk","n":8})");
    deliver("bob-viewer-b", R"( {"t":"clk","n":9})");
    deliver("bob-viewer-b", R"({"t":"clk","n":10,"p":")" + std::string(4100, 'x') + R"("})");
    EXPECT_EQ(host->lossy.size(), 1u);
}

TEST_F(ControlDispatcherTest, FrozenPictureIsPushedOrCaptureRestarted)
{
    deliver("alice-viewer-a", R"({"t":"ping","noFrame":true})");
    EXPECT_TRUE(host->logged("ping: alice-viewer-a has no frame yet — re-sent the last captured frame"));
    host->hasFrame = false;
    deliver("alice-viewer-a", R"({"t":"ping","noFrame":true})");
    EXPECT_TRUE(host->called("wake:alice-viewer-a has no frame"));
}

TEST_F(ControlDispatcherTest, LatencyProbeOnlyForTheFloorHolderAndStatsAreCleanedAndThrottled)
{
    aliceHoldsFloor();
    deliver("bob-viewer-b", R"({"t":"latprobe","on":true})");
    EXPECT_TRUE(host->logged("latprobe: REFUSED from bob-viewer-b (floor holder: alice-viewer-a)"));
    EXPECT_FALSE(probe.isOn());
    deliver("alice-viewer-a", R"({"t":"latprobe","on":true})");
    EXPECT_TRUE(probe.isOn());
    deliver("bob-viewer-b", R"({"t":"latprobe","on":false})");
    EXPECT_FALSE(probe.isOn());

    // Viewer text: a forged second line is escaped; repeats within a second are held back.
    deliver("bob-viewer-b", "{\"t\":\"latstat\",\"s\":\"p50 9ms\\n[lan] forged line\"}");
    for (int i = 0; i < 5; ++i)
        deliver("bob-viewer-b", R"({"t":"latstat"})");
    EXPECT_TRUE(host->logged("latprobe device bob-viewer-b: p50 9ms\\n[lan] forged line"));
    EXPECT_EQ(host->loggedCount("latprobe device bob-viewer-b"), 1u);
    now += 1.5;
    deliver("bob-viewer-b", R"({"t":"latstat"})");
    EXPECT_TRUE(host->logged(R"(latprobe device bob-viewer-b: {"t":"latstat"} (5 similar lines held back))"));
}

TEST_F(ControlDispatcherTest, CommandAndTunnelVerbsNeedTheirResponderAndTheFloorHolder)
{
    const std::string exec = R"({"t":"exec.run","cmd":"rm -rf ~/secret"})";
    deliver("bob-viewer-b", exec);
    auto refusals = host->sentWithVerb("refused");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0]["__to"], nlohmann::json::array({ "bob-viewer-b" }));
    EXPECT_EQ(refusals[0]["reason"], "unsupported");
    EXPECT_FALSE(host->logged("rm -rf"));
    EXPECT_EQ(postedEvents(), 0u);

    std::vector<std::string> served;
    dispatcher->registerResponder(
        ControlDispatcher::ResponderFamily::tunnel, [&](const QByteArray&, const ControlSender& s) {
            served.push_back(*s.identity);
            return true;
        });
    aliceHoldsFloor();
    const std::string open = R"({"t":"tunnel.open","port":22})";
    deliver("bob-viewer-b", open);
    deliver(std::nullopt, open);
    deliver("qa-viewer-q", open);
    deliver("alice-viewer-a", open);
    EXPECT_EQ(served, std::vector<std::string>({ "alice-viewer-a" }));
    EXPECT_FALSE(host->logged("\"port\""));
}

// A remote-help session drives the screen alone: commands, tunnels and window teleports are refused
// even for the floor holder with their responders installed, and input waits while the host
// withholds it.
TEST_F(ControlDispatcherTest, AnAssistSessionRefusesCommandsTunnelsAndWindowsAndWithheldInput)
{
    std::vector<std::string> served;
    for (const auto family : { ControlDispatcher::ResponderFamily::exec,
             ControlDispatcher::ResponderFamily::tunnel, ControlDispatcher::ResponderFamily::coherence })
        dispatcher->registerResponder(family, [&](const QByteArray&, const ControlSender& s) {
            served.push_back(*s.identity);
            return true;
        });
    dispatcher->setAssistMode(true);
    aliceHoldsFloor();
    for (const char* packet :
        { R"({"t":"exec.req","cmd":["id"]})", R"({"t":"tunnel.open","port":22})", R"({"t":"coh.list"})" })
        deliver("alice-viewer-a", packet);
    EXPECT_TRUE(served.empty());
    const auto refusals = host->sentWithVerb("refused");
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_EQ(refusals[0]["verb"], "exec.req");
    EXPECT_EQ(refusals[1]["verb"], "tunnel.open");
    EXPECT_EQ(refusals[2]["verb"], "coh.list");
    EXPECT_EQ(postedEvents(), 0u);

    host->allowInjection = false;
    deliver("alice-viewer-a", R"({"t":"move","x":0.5,"y":0.5})");
    EXPECT_EQ(postedEvents(), 0u);
    host->allowInjection = true;
    deliver("alice-viewer-a", R"({"t":"move","x":0.5,"y":0.5})");
    EXPECT_GT(postedEvents(), 0u);
}

// While the leg withholds input (a remote-help grant the service has not confirmed, or one ending)
// the helper may not act on this computer through a verb either: no application opened, no screen
// covered, locked, unlocked or reshaped, no device dropped. Putting a screen back and the picture's
// own settings still pass, and every verb reaches its handler again once input is allowed.
TEST_F(ControlDispatcherTest, VerbsThatActOnTheMachineWaitWhileInputIsWithheld)
{
    struct Case {
        const char* packet;
        bool acts;
    };
    const std::vector<Case> cases = {
        { R"({"t":"openApp","app":"Terminal"})", true },
        { R"({"t":"curtain","on":true})", true },
        { R"({"t":"curtain","on":false})", false },
        { R"({"t":"kovraLock"})", true },
        { R"({"t":"kovraLock","on":false})", true },
        { R"({"t":"unlock","box":"sealed"})", true },
        { R"({"t":"fitScreen","pxW":1280,"pxH":800})", true },
        { R"({"t":"fitScreen","on":false})", false },
        { R"({"t":"extendScreen","on":true,"pxW":1024,"pxH":768})", true },
        { R"({"t":"clientScreen","pxW":1170,"pxH":2532})", true },
        { R"({"t":"clientScreen","on":false})", false },
        { R"({"t":"dmode","op":"set","id":3})", true },
        { R"({"t":"dmode","op":"restore"})", false },
        { R"({"t":"dmode","op":"list"})", false },
        { R"({"t":"roadMode","on":true})", true },
        { R"({"t":"roadMode","on":false})", false },
        { R"({"t":"dropViewer","vid":"bob-viewer-b"})", true },
        { R"({"t":"captureApp","bundle":"org.gnome.Terminal","takeover":1})", true },
        { R"({"t":"captureApp","bundle":"org.gnome.Terminal","shape":"phone","aspect":0.46})", true },
        { R"({"t":"captureApp","bundle":"org.gnome.Terminal"})", false },
        { R"({"t":"display","id":2})", false },
    };
    std::vector<std::string> served;
    for (const char* verb : { "openApp", "curtain", "kovraLock", "unlock", "fitScreen", "extendScreen",
             "clientScreen", "dmode", "roadMode", "dropViewer", "captureApp", "display" })
        dispatcher->registerVerb(
            verb, [&](const ControlRequest& r) { served.push_back(r.packet.toStdString()); });
    dispatcher->setAssistMode(true);

    host->allowInjection = false;
    for (const auto& c : cases) {
        served.clear();
        host->logs.clear();
        now += 2; // past the per-viewer log throttle
        deliver("alice-viewer-a", c.packet);
        EXPECT_EQ(served.empty(), c.acts) << c.packet;
        EXPECT_EQ(host->logged("withheld from alice-viewer-a: input is not allowed on this leg now"), c.acts)
            << c.packet;
    }
    deliver("alice-viewer-a", R"({"t":"fps","target":15})");
    EXPECT_TRUE(host->called("fps:15"));
    EXPECT_EQ(postedEvents(), 0u);

    host->allowInjection = true;
    for (const auto& c : cases) {
        served.clear();
        deliver("alice-viewer-a", c.packet);
        EXPECT_EQ(served, std::vector<std::string>({ c.packet })) << c.packet;
    }
}

// Each kind of sender that is not the person in control, even while it holds the floor itself:
// only an attributed primary viewer holding the floor reaches the command responder.
TEST_F(ControlDispatcherTest, OnlyThePrimaryViewerHoldingTheFloorRunsCommands)
{
    std::vector<std::string> served;
    dispatcher->registerResponder(
        ControlDispatcher::ResponderFamily::exec, [&](const QByteArray&, const ControlSender& s) {
            served.push_back(*s.identity);
            return true;
        });
    struct Case {
        std::optional<std::string> identity;
        std::optional<std::string> metadata;
        bool takesFloor;
        bool served;
    };
    const std::vector<Case> cases = {
        { "bob-viewer-b", std::nullopt, false, false }, // view-only while another holds the floor
        { "qa-viewer-q", std::nullopt, true, false }, // QA by its identity
        { "dana-viewer-d", R"({"kind":"qa"})", true, false }, // QA by its metadata
        { "kovraprobe-p", std::nullopt, true, false }, // a probe
        { "mac-host-other", std::nullopt, true, false }, // another leg of a host
        { std::nullopt, std::nullopt, true, false }, // a packet the room cannot attribute
        { "alice-viewer-a", std::nullopt, true, true },
    };
    for (const auto& c : cases) {
        aliceHoldsFloor();
        ControlSender sender;
        sender.identity = c.identity;
        sender.name = c.identity.value_or("");
        sender.metadata = c.metadata;
        if (c.takesFloor)
            dispatcher->handlePacket(sender, R"({"t":"floor","a":"take"})");
        dispatcher->handlePacket(sender, R"({"t":"exec.req","cmd":["id"]})");
        EXPECT_EQ(!served.empty() && served.back() == c.identity.value_or("?"), c.served)
            << c.identity.value_or("(unattributed)");
        deliver("alice-viewer-a", R"({"t":"floor","a":"take"})");
    }
    EXPECT_EQ(served, std::vector<std::string>({ "alice-viewer-a" }));
}

// Window packets: the gated verbs (a reshape among them) pass only from the floor holder, the list
// from anyone; a typed text that holds the window marker is input, not a window packet.
TEST_F(ControlDispatcherTest, WindowVerbsPassTheFloorGateAndTypedMarkersStayInput)
{
    std::vector<std::string> served;
    dispatcher->registerResponder(
        ControlDispatcher::ResponderFamily::coherence, [&](const QByteArray& packet, const ControlSender& s) {
            const auto text = packet.toStdString();
            if (text.find(R"("t":"coh.)") == std::string::npos)
                return false;
            served.push_back(s.identity.value_or("?") + " " + text.substr(6, text.find('"', 6) - 6));
            return true;
        });
    aliceHoldsFloor();
    const std::string reshape
        = R"({"t":"coh.reshape","windowID":7,"device":{"name":"p","logical":{"w":390,"h":844},"scale":3}})";
    deliver("qa-viewer-b", reshape);
    deliver("qa-viewer-b", R"({"t":"coh.attach","windowID":7})");
    deliver("qa-viewer-b", R"({"t":"coh.list"})");
    deliver("alice-viewer-a", reshape);
    EXPECT_EQ(served, (std::vector<std::string> { "qa-viewer-b coh.list", "alice-viewer-a coh.reshape" }));
    EXPECT_TRUE(host->logged("coherence: 'coh.reshape' refused, floor is held by alice-viewer-a"));
    deliver("alice-viewer-a", R"({"t":"text","s":"type \"coh.list\" here"})");
    EXPECT_EQ(served.size(), 2u);
    EXPECT_GT(postedEvents(), 0u) << "the text was typed";
}

TEST_F(ControlDispatcherTest, FloorGatesVerbsAndInputByTheStampedIdentity)
{
    EXPECT_EQ(drivenFromName(floor), std::nullopt);
    aliceHoldsFloor();
    EXPECT_EQ(drivenFromName(floor), "alice-viewer-a");
    host->sent.clear();
    // A view-only (qa) viewer: a gated verb gives the gate line, no change and one refusal, for it alone: the
    // gate line, no change, one refusal for it alone.
    deliver("qa-viewer-b", R"({"t":"fps","target":30,"who":"alice-viewer-a"})");
    EXPECT_TRUE(host->logged("gate: 'fps' REFUSED from qa-viewer-b (floor holder: alice-viewer-a)"));
    EXPECT_FALSE(host->called("fps:30"));
    auto refusals = host->sentWithVerb("refused");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0]["__to"], nlohmann::json::array({ "qa-viewer-b" }));
    // Unattributed: dropped with an armed floor, whatever "who" says.
    deliver(std::nullopt, R"({"t":"fps","target":30,"who":"alice-viewer-a"})");
    deliver(std::nullopt, R"({"t":"move","x":0.5,"y":0.5})");
    deliver("qa-viewer-b", R"({"t":"move","x":0.5,"y":0.5})");
    EXPECT_FALSE(host->called("fps:30"));
    EXPECT_EQ(postedEvents(), 0u);
    // The holder drives.
    deliver("alice-viewer-a", R"({"t":"fps","target":30})");
    deliver("alice-viewer-a", R"({"t":"move","x":0.5,"y":0.5})");
    EXPECT_TRUE(host->called("fps:30"));
    EXPECT_EQ(postedEvents(), 1u);
    // Never gated: claim, watching, cal.
    deliver("qa-viewer-b", R"({"t":"watching","on":false})");
    EXPECT_TRUE(host->hidden.contains("qa-viewer-b"));
    // A primary device's input takes a floor its primary holder got by asking.
    deliver("bob-viewer-b", R"({"t":"move","x":0.5,"y":0.5})");
    EXPECT_EQ(floor.holder(), "bob-viewer-b");
}

TEST_F(ControlDispatcherTest, ViewerNumbersAreBounded)
{
    struct Case {
        const char* packet;
        const char* expectedCall; // nullptr: no call of that family at all
        const char* family;
    };
    const Case cases[] = {
        { R"({"t":"fps","target":30})", "fps:30", "fps:" },
        { R"({"t":"fps","target":100000})", "fps:120", "fps:" },
        { R"({"t":"fps","target":-5})", "fps:1", "fps:" },
        { R"({"t":"fps","target":"30"})", nullptr, "fps:" },
        { R"({"t":"fps","target":30.5})", nullptr, "fps:" },
        { R"({"t":"viewSize","pxW":1512,"pxH":982,"zoom":0.5})", "size:alice-viewer-a=1512", "size:" },
        { R"({"t":"viewSize","pxW":1512,"pxH":982,"zoom":1e300})", "size:alice-viewer-a=2560", "size:" },
        { R"({"t":"viewSize","pxW":9000000000000,"pxH":982,"zoom":1e308})", "size:alice-viewer-a=2560",
            "size:" },
        { R"({"t":"viewSize","pxW":0,"pxH":982})", nullptr, "size:" },
        { R"({"t":"quality","maxDim":999999,"cropDim":1000})", "quality:2560/1000", "quality:" },
        { R"({"t":"quality"})", "quality:0/0", "quality:" },
        { R"({"t":"viewport","x":0.25,"y":0.25,"w":0.5,"h":0.5,"v":3})",
            "crop:0.250000,0.250000,0.500000,0.500000 v3", "crop:" },
        { R"({"t":"budget","mbps":0})", "budget:8000000", "budget:" },
    };
    host->viewers = { "alice-viewer-a" };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        host->calls.clear();
        deliver("alice-viewer-a", c.packet);
        const auto it = std::find_if(host->calls.begin(), host->calls.end(),
            [&](const std::string& call) { return call.starts_with(c.family); });
        if (c.expectedCall) {
            ASSERT_NE(it, host->calls.end());
            EXPECT_EQ(*it, c.expectedCall);
        } else {
            EXPECT_EQ(it, host->calls.end());
        }
    }
    EXPECT_TRUE(host->logged("budget: requested 0 → applied default (8Mbps) on the next publish"));
    // While the warm-up is pending a quality ask without a long edge of its own gets the warm-up's.
    host->warmup = true;
    for (const auto& [packet, call] : { std::pair { R"({"t":"quality","maxDim":0})", "quality:1920/0" },
             std::pair { R"({"t":"quality","maxDim":1280})", "quality:1280/0" } }) {
        host->calls.clear();
        deliver("alice-viewer-a", packet);
        EXPECT_EQ(host->calls, std::vector<std::string>({ call })) << packet;
    }
    host->warmup = false;
    // With company the crop is cleared whatever rectangle was asked.
    host->viewers = { "alice-viewer-a", "bob-viewer-b" };
    host->calls.clear();
    deliver("alice-viewer-a", R"({"t":"viewport","x":0.25,"w":0.5})");
    EXPECT_EQ(host->calls, std::vector<std::string>({ "crop:company" }));
}

TEST_F(ControlDispatcherTest, CapDeclarationsCountOnlyForANamedSender)
{
    deliver("alice-viewer-a", R"({"t":"cap","h265":true,"chroma444":true})");
    deliver("alice-viewer-a", R"({"t":"cap","h265":true,"chroma444":true})");
    EXPECT_EQ(host->loggedCount("declared h265ok"), 1u);
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "occupants"), 1);
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "reconcile"), 2);
    EXPECT_EQ(host->loggedCount("declared chroma444=true"), 1u);
    // A declaration without H.265 is not read; a self-declared "who" does not stand in for a sender.
    deliver("bob-viewer-b", R"({"t":"cap","h265":false,"chroma444":true})");
    deliver(std::nullopt, R"({"t":"cap","h265":true,"who":"bob-viewer-b"})");
    EXPECT_EQ(host->declarations.h265(), std::set<std::string>({ "alice-viewer-a" }));
    EXPECT_TRUE(host->logged("cap: h265 declaration with no attributable sender — dropping"));
}

TEST_F(ControlDispatcherTest, WatchingAndStandbyWake)
{
    host->standby = true;
    deliver("mac-host-cable", R"({"t":"move","x":0.1,"y":0.1})");
    EXPECT_TRUE(host->standby);
    deliver("alice-viewer-a", R"({"t":"watching","on":false,"ss":true})");
    EXPECT_TRUE(host->standby);
    EXPECT_TRUE(
        host->logged("is connected but its window is hidden (1 hidden of 2); the desktop's VNC viewer"));
    const auto hiddenLines = host->logs.size();
    deliver("alice-viewer-a", R"({"t":"watching","on":false,"ss":true})");
    EXPECT_EQ(host->logs.size(), hiddenLines);
    // A hidden viewer's move does not wake capture; its click makes it visible again.
    deliver("alice-viewer-a", R"({"t":"move","x":0.1,"y":0.1})");
    EXPECT_TRUE(host->standby);
    deliver("alice-viewer-a", R"({"t":"click","x":0.1,"y":0.1})");
    EXPECT_FALSE(host->standby);
    EXPECT_FALSE(host->hidden.contains("alice-viewer-a"));
    host->standby = true;
    deliver("bob-viewer-b", R"({"t":"move","x":0.1,"y":0.1})");
    EXPECT_FALSE(host->standby);
    EXPECT_TRUE(host->logged("standby: a packet from bob-viewer-b arrived while capture was idle"));
}

TEST_F(ControlDispatcherTest, RegisteredVerbsPlugInAndUnknownVerbsFallToInput)
{
    deliver("alice-viewer-a", R"({"t":"listApps"})");
    EXPECT_TRUE(host->logged("input: from alice-viewer-a"));
    std::vector<std::string> seen;
    dispatcher->registerVerb("listApps", [&](const ControlRequest& r) { seen.push_back(r.msg.t); });
    host->logs.clear();
    deliver("alice-viewer-a", R"({"t":"listApps"})");
    EXPECT_EQ(seen, std::vector<std::string>({ "listApps" }));
    EXPECT_FALSE(host->logged("input: from"));
}

TEST_F(ControlDispatcherTest, InputGateNotesSenderChangesAndClicks)
{
    deliver("alice-viewer-a", R"({"t":"move","x":0.1,"y":0.1})");
    deliver("alice-viewer-a", R"({"t":"move","x":0.2,"y":0.1})");
    deliver(std::nullopt, R"({"t":"move","x":0.3,"y":0.1})");
    EXPECT_EQ(host->loggedCount("input: from alice-viewer-a"), 1u);
    EXPECT_TRUE(host->logged("input: from unknown seat"));
    now += 61;
    deliver(std::nullopt, R"({"t":"move","x":0.3,"y":0.1})");
    EXPECT_EQ(host->loggedCount("input: from unknown seat"), 2u);
    EXPECT_EQ(dispatcher->focusAttribution()->first, "unknown seat");

    // Under the lease a numbered click is remembered for the open-direct notice (2 s window).
    leaseOn = true;
    deliver("alice-viewer-a", R"({"t":"click","x":0.5,"y":0.5,"cn":12})");
    EXPECT_TRUE(clicks.sendOpenDirect("far-mac", now + 2.0));
    EXPECT_FALSE(clicks.sendOpenDirect("far-mac", now + 2.001));
    const auto notices = host->sentWithVerb("openDirect");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["click"], 12);
    EXPECT_EQ(notices[0]["__to"], nlohmann::json::array({ "alice-viewer-a" }));
}

TEST_F(ControlDispatcherTest, LeaseVerbsClaimYieldAndIdle)
{
    deliver("alice-viewer-a", R"({"t":"claim","seq":1})");
    EXPECT_TRUE(lease.state().gen == 0) << "the lease verbs do nothing while it is off";
    leaseOn = true;
    deliver("alice-viewer-a", R"({"t":"claim","seq":1,"ago":20})");
    EXPECT_EQ(lease.state().seat, "alice-viewer-a");
    EXPECT_EQ(floor.holder(), "alice-viewer-a");
    EXPECT_FALSE(host->sentWithVerb("lease").empty());
    deliver("alice-viewer-a", R"({"t":"leaseYield"})");
    EXPECT_EQ(lease.state().device, std::nullopt);
    EXPECT_TRUE(host->logged("gave the lease up"));

    deliver("bob-viewer-b", R"({"t":"hereIdle","idle":400})");
    EXPECT_TRUE(host->logged("its computer is AWAY (no hardware input for 400s)"));
    deliver("bob-viewer-b", R"({"t":"hereIdle","idle":299})");
    EXPECT_TRUE(host->logged("its computer is in use again (hardware input 299s ago)"));
    const auto lines = host->logs.size();
    deliver("bob-viewer-b", R"({"t":"hereIdle","idle":250})");
    deliver("bob-viewer-b", R"({"t":"hereIdle","idle":-1})");
    EXPECT_EQ(host->logs.size(), lines + 1);
    EXPECT_TRUE(host->logged("hereIdle: bob-viewer-b ignored"));
}

// A viewer whose Mac never saw hardware input reports the never-seen value: the line says so
// instead of printing it as a time.
TEST_F(ControlDispatcherTest, AMacThatNeverSawHardwareInputIsNotGivenATime)
{
    leaseOn = true;
    deliver("carol-viewer-c", R"({"t":"hereIdle","idle":1000000000})");
    EXPECT_TRUE(host->logged("its computer is AWAY (no hardware input seen yet)"));
    EXPECT_FALSE(host->logged("1000000000"));
}

} // namespace
} // namespace kovra
