// Host legs on the stand-in media server (a child process on loopback) under a private Xvfb drawn by
// kovra-test-pattern: a leg joins, publishes the shared capture, closes its feed gate while nobody
// watches and opens it for a scripted viewer that decodes pictures following the screen; two legs
// share the capture until the last one shuts down, and the last one turns off a workspace shortcut
// a swipe left on; quit returns in time when the server is frozen; viewers already in the room at
// connect are noted apart from later joiners; the codec extensions log into the engine log once a leg
// exists.
#include "engine/input/input_injector.h"
#include "engine/input/space_switch.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/chroma_arbiter.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"
#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_encoder_probe.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/track/local_video_track.h"
#include "support/trusted_ca.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;
using kovra::test::ScriptedViewer;

namespace kovra {
namespace {

using test::LegLines;
using test::PublisherLegTest;

TEST_F(PublisherLegTest, ALegPublishesIdlesItsEncoderAloneAndAViewerWatchesTheScreen)
{
    auto lan = leg("lan");
    const std::string url = server_.url();
    await(lan->run(url, server_.token("mac-host-lan")), 30s);
    EXPECT_EQ(lan->connectedURL(), url);
    EXPECT_EQ(lan->legDefaultBudget(), 60'000'000);

    // With nobody watching the leg still publishes once, then keeps frames from its encoder.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").has("feed gate: closed (no viewers on this leg — encoder idles)")
                && lines("lan").hasPrefix("PUBLISHED screen track sid=");
        },
        30s))
        << lines("lan").dump();
    EXPECT_TRUE(lan->published());
    EXPECT_TRUE(lan->feedGateClosed());
    EXPECT_TRUE(lines("lan").inOrder({ "connecting to " + url + " ...",
        "ice: gathering policy once per ICE generation", "connected to room 'desk' as 'mac-host-lan'",
        "feed gate: closed (no viewers on this leg — encoder idles)" }))
        << lines("lan").dump();
    // The first frames may reach the gate while run still finishes its own steps.
    EXPECT_TRUE(lines("lan").inOrder({ "connected to room 'desk' as 'mac-host-lan'",
        "screen capture started; feeding BufferCapturer; input channel ready" }))
        << lines("lan").dump();

    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has("feed gate: open (viewer present)"); }, 10s));
    EXPECT_FALSE(lan->feedGateClosed());
    EXPECT_EQ(lan->viewerIDs(), std::vector<std::string> { "viewer-1" });
    EXPECT_TRUE(test::picturesFollowTheScreen(*watcher, 15, 5, 45s))
        << "frames " << watcher->pictures().frames << ", subscriptions " << watcher->subscriptions();
    EXPECT_EQ(lines("lan").count("feed gate: closed (no viewers on this leg — encoder idles)"), 1);
    EXPECT_FALSE(lan->publishStalled());

    // A consent prompt the injector clicked: every viewer hears that only the keyboard works there;
    // with nobody holding the floor the hint names no one.
    lan->injector()->onConsentPromptClick("Privacy Prompt");
    std::optional<nlohmann::json> hint;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& m : watcher->messages()) {
                if (m.type == "hint")
                    hint = nlohmann::json::parse(m.data);
            }
            return hint.has_value();
        },
        10s));
    EXPECT_EQ((*hint)["kind"], "keyboardOnlyPrompt");
    EXPECT_EQ((*hint)["app"], "Privacy Prompt");
    EXPECT_EQ((*hint)["message"], ConsentPrompt::message());
    EXPECT_FALSE(hint->contains("to"));
}

// With nobody watching, the leg's statistics (and the publish watchdog on their tick) run while
// its publish attempt is in flight, and park again once the track is published; a viewer
// resumes them.
TEST_F(PublisherLegTest, ALegsStatisticsRunWhileItsPublishIsInFlightAndParkOncePublished)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    const std::string parkedPublished
        = "stats: parked, no viewers on this leg and no publish in flight (published)";
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").has(parkedPublished); }, 30s)) << lines("lan").dump();
    // Parked before the attempt (the room connected first), the attempt resumed them.
    if (lines("lan").has("stats: parked, no viewers on this leg and no publish in flight (room connected)")) {
        EXPECT_TRUE(lines("lan").inOrder(
            { "stats: parked, no viewers on this leg and no publish in flight (room connected)",
                "stats: resumed (publish attempt #1 in flight)", parkedPublished }))
            << lines("lan").dump();
    }
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    EXPECT_TRUE(pumpUntil([&] { return lines("lan").has("stats: resumed (viewer-1 joined)"); }, 20s))
        << lines("lan").dump();
}

TEST_F(PublisherLegTest, TwoLegsShareTheCaptureUntilTheLastOneShutsDown)
{
    auto lan = leg("lan");
    auto relay = leg("relay");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    await(relay->run(server_.url(), server_.token("mac-host-relay")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published() && relay->published(); }, 30s));
    // Host legs are not viewers of each other.
    EXPECT_TRUE(lan->viewerIDs().empty());

    await(lan->shutdown(), 15s);
    EXPECT_TRUE(lines("lan").has("capture: released, 1 leg(s) still watching — capture stays up"))
        << lines("lan").dump();
    EXPECT_EQ(lan->room()->connectionState(), parlane::ConnectionState::disconnected);
    await(lan->shutdown(), 15s); // a second shutdown gives nothing back again
    EXPECT_EQ(lines("lan").count("capture: released, 1 leg(s) still watching — capture stays up"), 1);
    const auto before = streamer_->frameCount();
    EXPECT_TRUE(pumpUntil([&] { return streamer_->frameCount() > before + 3; }, 10s))
        << "the capture stays up";

    await(relay->shutdown(), 15s);
    EXPECT_FALSE(streamer_->wantCapture()) << "the last leg stops the capture";
    const auto stoppedAt = streamer_->frameCount();
    pumpUntil([] { return false; }, 1s); // the pattern draws 30 frames a second meanwhile
    EXPECT_LE(streamer_->frameCount(), stoppedAt + 1);
}

// A viewer waiting in the room when the leg connects is noted as already there; a later one as joined.
TEST_F(PublisherLegTest, ViewersPresentAtConnectAndLaterJoinersAreNotedApart)
{
    auto early = viewer("viewer-early");
    auto seen = std::make_shared<LegLines>();
    lines_["lan"] = seen;
    PublisherOptions options;
    options.engine = engine_;
    options.logTap = seen->tap();
    options.admission.logTap = seen->tap(); // the join notes are admission's lines
    auto lan = Publisher::create(streamer_, "lan", options);
    legs_.push_back(lan);
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    EXPECT_TRUE(pumpUntil(
        [&] { return lines("lan").has("viewer already in room at connect: viewer-early [primary]"); }, 10s))
        << lines("lan").dump();
    auto late = viewer("viewer-late");
    EXPECT_TRUE(pumpUntil([&] { return lines("lan").has("viewer joined: viewer-late [primary]"); }, 10s))
        << lines("lan").dump();
    EXPECT_FALSE(lines("lan").contains("viewer joined: viewer-early")) << lines("lan").dump();
}

// The codec extensions log through the process's first leg into the engine log, where the
// diagnostics read them, rather than to standard output alone.
TEST_F(PublisherLegTest, CodecLinesReachTheEngineLogOnceALegExists)
{
    auto lan = leg("lan");
    parlane::KovraVideoPolicy::log("fallback engaged for a codec-log case");
    parlane::KovraEncoderProbe::emitLine("span of a codec-log case");
    EngineLog::shared().flush();
    std::ifstream file(EngineLog::shared().path());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(
        text.find("[kovra-desktop] kovraenc: fallback engaged for a codec-log case\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[kovra-desktop] encprobe: span of a codec-log case\n"), std::string::npos) << text;
}

// A swipe turned a workspace shortcut on and its own close never came: when the last leg with
// viewers ends, the shortcut goes off again.
TEST_F(PublisherLegTest, TheLastLegsShutdownTurnsOffAWorkspaceShortcutLeftOn)
{
    constexpr uint64_t ctrl = 0x40000;
    auto enabled = std::make_shared<std::map<int32_t, bool>>();
    SpaceSwitch::Backend backend;
    backend.isEnabled = [enabled](int32_t id) -> std::optional<bool> { return (*enabled)[id]; };
    backend.setEnabled = [enabled](int32_t id, bool on) {
        (*enabled)[id] = on;
        return true;
    };
    backend.binding = [](int32_t id) -> std::optional<SpaceSwitch::Binding> {
        if (id != SpaceSwitch::moveLeftASpace)
            return std::nullopt;
        return SpaceSwitch::Binding { 123, uint32_t(ctrl) };
    };
    backend.after = [](double, std::function<void()>) {}; // the swipe's own close never runs
    SpaceSwitch::setBackend(backend);
    ASSERT_TRUE(SpaceSwitch::handle(123, ctrl, true, true).has_value());
    ASSERT_TRUE((*enabled)[SpaceSwitch::moveLeftASpace]);

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    await(lan->shutdown(), 15s);
    EXPECT_FALSE((*enabled)[SpaceSwitch::moveLeftASpace]) << lines("lan").dump();
    SpaceSwitch::setBackend(SpaceSwitch::Backend::windowServer());
}

TEST_F(PublisherLegTest, QuitReturnsInTimeWhenTheServerIsFrozen)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    auto watcher = viewer("viewer-1");

    ASSERT_EQ(::kill(pid_t(server_.pid()), SIGSTOP), 0);
    frozen_ = true;
    QElapsedTimer timer;
    timer.start();
    await(lan->leaveRoomForQuit(), 10s);
    // The host controller waits at most 2.5 s for its legs to quit.
    EXPECT_LT(timer.elapsed(), 2500) << "the leg took " << timer.elapsed() << " ms to quit";
    EXPECT_TRUE(lan->stopped());
}

TEST_F(PublisherLegTest, ALegWhoseServerDiedIsNotHealthyWhileItsResumeWaitsOnAPortThatNeverAnswers)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->isHealthy(); }, 30s)) << lines("lan").dump();

    // The server dies as in a crash and another program takes its port: it accepts connections
    // and never answers the upgrade.
    const uint16_t port = server_.port();
    server_.kill9();
    QTcpServer holder;
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&holder, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = holder.nextPendingConnection())
            held.emplace_back(socket);
    });
    ASSERT_TRUE(
        pumpUntil([&] { return holder.isListening() || holder.listen(QHostAddress::LocalHost, port); }, 10s));

    // The leg resumes against the silent port: meanwhile it is not healthy, though its room still
    // reads connected.
    ASSERT_TRUE(pumpUntil([&] { return !held.empty(); }, 15s)) << "the leg never tried its server again";
    EXPECT_FALSE(lan->isHealthy());
    EXPECT_FALSE(pumpUntil([&] { return lan->isHealthy(); }, 8s)) << "healthy while its resume hangs";
}

TEST_F(
    PublisherLegTest, AViewerDeclaring444SwapsTheLegToH265InFullChromaAndAnUndeclaredJoinerDefersTheFallBack)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    EXPECT_EQ(lan->videoCodec(), "h264");

    auto first = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(test::picturesFollowTheScreen(*first, 5, 2, 30s));

    // What the control channel does with the viewer's "cap" message.
    lan->codecDeclarations().declare("viewer-1", true, std::nullopt);
    lan->reconcileCodec(std::nullopt);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").has(
                       "codec negotiation: h264 → h265 4:4:4 (viewers=1, roster=1, declared h265=1, "
                       "4:4:4=1, 10-bit=0)")
                && lan->published() && lan->videoCodec() == "h265";
        },
        30s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").hasPrefix("PUBLISHED screen track sid=")) << lines("lan").dump();
    EXPECT_TRUE(lan->publishedCodec().c444);
    EXPECT_EQ(ChromaArbiter::inForce(), (ChromaArbiter::Verdict { true, false }));
    EXPECT_TRUE(streamer_->fullChroma());
    // The encoder certifies 4:4:4 from its own keyframe SPS; the pipe line names it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto observed = parlane::KovraVideoPolicy::observed();
            return observed && observed->chroma == "444"
                && lines("lan").contains("encoder KovraHEVC 4:4:4 8-bit (from the SPS)");
        },
        20s))
        << lines("lan").dump();
    // The viewer already watching gets the republished track and decodes it: its decoder reads
    // 4:4:4 from the stream's SPS.
    const int framesBefore = first->pictures().frames;
    EXPECT_TRUE(pumpUntil(
        [&] {
            return parlane::KovraDecoderPolicy::lastStreamChroma() == "444"
                && first->pictures().frames >= framesBefore + 5;
        },
        20s))
        << "frames " << first->pictures().frames << ", chroma "
        << parlane::KovraDecoderPolicy::lastStreamChroma() << ", subscriptions " << first->subscriptions();

    // A second viewer that has not declared yet: the fall back to H.264 waits 3 s, then goes ahead.
    viewer("viewer-2", R"({"device":"d2"})");
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").has("codec negotiation: h265 → h264 DEFERRED 3s — undeclared viewer(s) "
                                    "[\"viewer-2\"] just joined; giving their declaration time to land");
        },
        15s))
        << lines("lan").dump();
    EXPECT_EQ(lan->videoCodec(), "h265") << "nothing swapped during the grace";
    ASSERT_TRUE(pumpUntil(
        [&] { return lines("lan").hasPrefix("codec negotiation: h265 4:4:4 → h264 (viewers=2"); }, 15s))
        << lines("lan").dump();
    ASSERT_TRUE(pumpUntil([&] { return lan->published() && lan->videoCodec() == "h264"; }, 30s));
    EXPECT_EQ(ChromaArbiter::inForce(), (ChromaArbiter::Verdict { false, false }));
    EXPECT_FALSE(streamer_->fullChroma());
}

TEST_F(PublisherLegTest, SpeedProbesAndPongReachTheViewer)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto v = viewer("viewer-1");
    auto countOf = [&](const std::string& type) {
        const auto m = v->types();
        return std::count(m.begin(), m.end(), type);
    };
    // What the control channel hands the leg: a download request, its repeat while the first
    // burst is still queued, and an upload burst.
    lan->speedProbes().handleDown(R"({"t":"speedprobeDown","id":"dl","n":40,"size":2000})", "viewer-1");
    lan->speedProbes().handleDown(R"({"t":"speedprobeDown","id":"again","n":40,"size":2000})", "viewer-1");
    for (int i = 0; i < 5; ++i)
        lan->speedProbes().handleUp(QByteArray::fromStdString(
            R"({"t":"speedprobe","id":"ul","i":)" + std::to_string(i) + R"(,"n":5,"pad":"xxxx"})"));
    await(lan->sendPong(7), 10s);
    ASSERT_TRUE(
        pumpUntil([&] { return countOf("speedprobeDn") == 40 && countOf("speedprobeAck") == 1; }, 15s))
        << countOf("speedprobeDn");
    ASSERT_TRUE(pumpUntil([&] { return countOf("pong") == 1; }, 10s));
    for (const auto& m : v->messages()) {
        const auto j = nlohmann::json::parse(m.data, nullptr, false);
        if (m.type == "speedprobeDn") {
            EXPECT_EQ(j["id"], "dl") << "the repeat was refused";
        }
        if (m.type == "speedprobeAck") {
            EXPECT_EQ(j["got"], 5);
        }
        if (m.type == "pong") {
            EXPECT_EQ(j["n"], 7);
            EXPECT_EQ(j["viewers"], 1);
        }
    }
    // Once the burst drained, the same viewer may ask again.
    lan->speedProbes().handleDown(R"({"t":"speedprobeDown","id":"next","n":2,"size":10})", "viewer-1");
    EXPECT_TRUE(pumpUntil([&] { return countOf("speedprobeDn") == 42; }, 15s));
}

TEST_F(PublisherLegTest, ViewersSeeThePointerAsAFractionOfTheScreen)
{
    auto poster = platform::EventPoster::openX11(display_->display());
    ASSERT_TRUE(poster);
    auto lines = std::make_shared<LegLines>();
    lines_["lan"] = lines;
    PublisherOptions options;
    options.engine = engine_;
    options.logTap = lines->tap();
    options.makeInjector = [poster] {
        InputInjector::Options o;
        o.poster = poster;
        return std::make_shared<InputInjector>(o);
    };
    auto lan = Publisher::create(streamer_, "lan", options);
    legs_.push_back(lan);
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto v = viewer("viewer-1");
    // The pattern screen is 640 × 480: (160, 360) is a quarter across and three quarters down.
    const auto arrived = [&] {
        for (const auto& m : v->messages()) {
            const auto j = nlohmann::json::parse(m.data, nullptr, false);
            if (m.type == "ptr" && !m.reliable && j["x"] == 0.25 && j["y"] == 0.75)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(poster->post({ platform::InputEventType::mouseMoved, { 160, 360 } }, 0));
    bool seen = pumpUntil(arrived, 5s);
    // A position goes out once per change on the lossy channel; on a slow machine that one may
    // leave before the viewer's lossy channel opened. The pointer is then nudged and put back.
    for (int round = 0; round < 5 && !seen; ++round) {
        ASSERT_TRUE(poster->post({ platform::InputEventType::mouseMoved, { 200, 300 } }, 0));
        pumpUntil([] { return false; }, 500ms);
        ASSERT_TRUE(poster->post({ platform::InputEventType::mouseMoved, { 160, 360 } }, 0));
        seen = pumpUntil(arrived, 2s);
    }
    EXPECT_TRUE(seen);
}

// A relay leg's congestion cap on the statistics of a real leg whose uplink the server impairs. The
// loop's clock runs ten times faster than the wall clock, so its 10 s release hold takes one.
TEST_F(PublisherLegTest, TheCongestionCapEngagesOnAnImpairedLinkAndLiftsAfterIt)
{
    auto lines = std::make_shared<LegLines>();
    lines_["lan"] = lines;
    PublisherOptions options;
    options.engine = engine_;
    options.logTap = lines->tap();
    options.primeInterval = 0.2;
    options.env = Environment { { "KOVRA_BWE", "off" } }; // the test's loop alone steers the estimate
    auto lan = Publisher::create(streamer_, "lan", options);
    legs_.push_back(lan);
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    viewer("viewer-1");
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));

    // What the loop hands back, shared with it: it runs on the track until the leg shuts down,
    // after this body's locals are gone.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> loopLines;
        std::vector<std::optional<CongestionCap::LegReport>> reports;
    };
    const auto seen = std::make_shared<Seen>();
    const auto wallStart = PolicyClock::now();
    StatsLoop::Hooks h;
    h.log = [seen](const std::string& l) {
        std::lock_guard g(seen->mutex);
        seen->loopLines.push_back(l);
    };
    h.env = [] { return Environment {}; };
    h.url = [] { return std::string("wss://relay.test"); };
    h.legName = [] { return std::string("relay"); };
    h.budget = [] { return int64_t(8'000'000); };
    h.healthFacts = [] { return HealthFacts {}; };
    h.viewers = [] { return 1; };
    h.currentTrack = [lan]() -> const void* { return lan->track().get(); };
    h.send = [](const nlohmann::json&) {};
    h.congestionReport = [seen](std::optional<CongestionCap::LegReport> r) {
        std::lock_guard g(seen->mutex);
        seen->reports.push_back(r);
    };
    std::weak_ptr<parlane::Room> room = lan->room();
    h.setEstimate = [room](std::optional<int64_t> a, std::optional<int64_t> b,
                        std::optional<int64_t> c) -> QCoro::Task<bool> {
        auto r = room.lock();
        co_return r&& co_await r->kovraSetPublisherBandwidthEstimate(a, b, c);
    };
    h.clock = [wallStart] { return wallStart + (PolicyClock::now() - wallStart) * 10; };
    auto loop = std::make_shared<StatsLoop>(h);
    lan->track()->delegates().add(loop);
    await(loop->openBandwidthEstimate(), 10s);
    auto level = [&] { return loop->congestion().level; };
    auto dump = [&] {
        std::lock_guard g(seen->mutex);
        std::string all;
        for (const auto& l : seen->loopLines)
            all += l + "\n";
        return all;
    };

    ASSERT_EQ(server_.control({ { "action", "impair" }, { "identity", "mac-host-lan" }, { "delay_ms", 250 },
                  { "loss_percent", 10 }, { "rate_kbps", 150 } }),
        200);
    ASSERT_TRUE(pumpUntil([&] { return level() > 0; }, 40s)) << dump();
    // The report follows the level from the loop's own thread.
    const auto lastReport = [&]() -> std::optional<CongestionCap::LegReport> {
        std::lock_guard g(seen->mutex);
        return seen->reports.empty() ? std::nullopt : seen->reports.back();
    };
    EXPECT_TRUE(pumpUntil([&] { return lastReport() && lastReport()->cappedLevel; }, 10s))
        << "capped while congested\n"
        << dump();
    ASSERT_EQ(server_.control({ { "action", "impair" }, { "identity", "mac-host-lan" } }), 200);
    // A recovered path: the estimate is raised as the loop's own raise would, so the target
    // clears the release line without waiting for the sender's slow ramp.
    ASSERT_TRUE(await(lan->room()->kovraSetPublisherBandwidthEstimate(2'000'000, 2'000'000, 8'000'000), 10s));
    ASSERT_TRUE(pumpUntil([&] { return level() == 0; }, 40s)) << dump();
    EXPECT_TRUE(pumpUntil([&] { return lastReport() == CongestionCap::LegReport::clear(); }, 10s)) << dump();
}

// A relay leg as the host runs it (its own statistics loop, over TLS): congested while its one
// viewer watched through an impaired uplink, it tells the next viewer to join that it opens under
// the cap it measured, though nobody watched in between.
TEST_F(PublisherLegTest, AViewerJoiningARelayLegCongestedBeforeOpensUnderItsCap)
{
    server_.stop();
    server_.listenTls();
    ASSERT_TRUE(server_.start()) << server_.output().toStdString();
    const QSslCertificate certificate(server_.tlsCertificate(), QSsl::Pem);
    ASSERT_FALSE(certificate.isNull()) << server_.output().toStdString();
    const test::TrustedCa trust(certificate, true);

    auto relay = leg("relay");
    await(relay->run(server_.wssUrl(), server_.token("mac-host-relay")), 30s);
    auto first = viewer("viewer-first");
    ASSERT_TRUE(pumpUntil([&] { return relay->published(); }, 30s));
    ASSERT_EQ(server_.control({ { "action", "impair" }, { "identity", "mac-host-relay" }, { "delay_ms", 250 },
                  { "loss_percent", 10 }, { "rate_kbps", 150 } }),
        200);
    ASSERT_TRUE(pumpUntil([&] { return lines("relay").hasPrefix("congestion: no cap → cap "); }, 60s))
        << lines("relay").dump();
    ASSERT_EQ(server_.control({ { "action", "impair" }, { "identity", "mac-host-relay" } }), 200);
    await(first->leave(), 10s);
    std::erase(viewers_, first);
    ASSERT_TRUE(pumpUntil([&] { return relay->room()->remoteParticipants().empty(); }, 15s));

    viewer("viewer-next");
    EXPECT_TRUE(
        pumpUntil([&] { return lines("relay").hasPrefix("congestion: joiner opens under cap "); }, 20s))
        << lines("relay").dump();
}

TEST_F(PublisherLegTest, AScriptedViewerRecordsSenderChannelAndTopic)
{
    auto a = viewer("viewer-a");
    auto b = viewer("viewer-b");
    for (const bool reliable : { true, false }) {
        const std::string tag = reliable ? "reliable" : "lossy";
        // Lossy packets may be lost: a few tries, each waited for briefly.
        bool arrived = false;
        for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
            await(a->sendJson({ { "t", "note" }, { "tag", tag } }, reliable, { "viewer-b" }, "control"), 10s);
            arrived = pumpUntil(
                [&] {
                    const auto m = b->messages();
                    return std::any_of(
                        m.begin(), m.end(), [&](const auto& x) { return x.data.find(tag) != x.data.npos; });
                },
                reliable ? 10s : 2s);
        }
        ASSERT_TRUE(arrived) << tag;
        for (const auto& m : b->messages()) {
            if (m.data.find(tag) == std::string::npos)
                continue;
            EXPECT_EQ(m.from, "viewer-a");
            EXPECT_EQ(m.reliable, reliable);
            EXPECT_EQ(m.topic, "control");
            EXPECT_EQ(m.type, "note");
        }
    }
    EXPECT_TRUE(a->messages().empty()) << "sent only to viewer-b";
}

} // namespace
} // namespace kovra
