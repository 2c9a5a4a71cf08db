// The native session controller. The ladder's delays and marks on a manual clock without a room
// connection; then against the stand-in media server on loopback with a host room of
// "mac-host-…" publishing a moving picture: the session joins, reveals, reads real receive
// stages, and gets the picture back after a dropped signal socket and a server restart; closing
// the session mid-join and mid-rejoin leaves nothing behind (run these under AddressSanitizer);
// a frame after a picture loss holds the rebuild that waits for a new publisher, and a picture back
// after a gap past a minute makes the session live again; the host hears
// whether the window is watched (and no other viewer does); a host that quits is
// shown gone, also when it quit while the seat was away rejoining; a host on the LAN that comes
// back cuts a grown back-off short; a deleted room ends the session.
#include "app/shell/diag_log.h"
#include "app/viewer/bar/microphone_source.h"
#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/present_stages.h"
#include "app/viewer/picture/surface_layers.h"
#include "app/viewer/picture/tarnwell_screen.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/surface_state.h"
#include "app/viewer/session/tarnwell_controller.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "app/viewer/support/viewer_clock.h"
#include "in_process_server.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/types/track_statistics.h"
#include "parlane/views/video_view.h"
#include "platform/thread_handover.h"
#include "server_test_rooms.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/host_screen_options.h"
#include "support/striped_picture.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct SessionLines {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> writer()
    {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    std::size_t count(const std::string& start) const
    {
        return std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; });
    }
    bool has(const std::string& start) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; });
    }
    std::string last(const std::string& start) const
    {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(start, 0) == 0)
                return *it;
        return {};
    }
};

class RecordedOut final : public SessionMessageOut {
public:
    void transmit(const nlohmann::json& message, bool) override { sent.push_back(message); }
    std::vector<nlohmann::json> sent;
};

// ---- the ladder on a manual clock --------------------------------------------------------------

class TarnwellLadderTest : public ::testing::Test {
protected:
    std::unique_ptr<TarnwellController> make(double random)
    {
        TarnwellController::Dependencies deps;
        deps.clock = &clock;
        deps.notices = &notices;
        deps.log = lines.writer();
        deps.messageOut = out;
        deps.random01 = [random] { return random; };
        return std::make_unique<TarnwellController>("ws://127.0.0.1:9/", "token", "Studio", deps);
    }
    double loggedDelay() const
    {
        std::smatch m;
        const std::string line = lines.last("tarnwell: reconnect attempt ");
        static const std::regex delay(" in ([0-9.]+)s ");
        return std::regex_search(line, m, delay) ? std::stod(m[1]) : -1;
    }

    viewer::ManualClock clock;
    viewer::NotificationCenter notices;
    SessionLines lines;
    std::shared_ptr<RecordedOut> out = std::make_shared<RecordedOut>();
};

// The track's report as a LAN walk met it: 5.4 s into a cut the stream's entry was stood in for,
// and the transport went out of the report with it, so the same pair's counters summed less, on
// the tick the pictures' reading calls the outage. That is no packet arrived.
TEST(TarnwellDeadPathSample, AReportThatLeavesTheTransportOutIsNoPacketArrived)
{
    const auto report = [](double at, bool withTransport) {
        std::vector<webrtc::Statistics> entries;
        if (withTransport)
            entries.push_back({ "T01", "transport", at * 1e6,
                { { "packetsReceived", std::uint64_t(981) },
                    { "selectedCandidatePairId", std::string("CP1") } } });
        entries.push_back({ "CP1", "candidate-pair", at * 1e6,
            { { "packetsReceived", std::uint64_t(981) }, { "requestsReceived", std::uint64_t(40) },
                { "responsesReceived", std::uint64_t(40) }, { "state", std::string("succeeded") },
                { "nominated", true } } });
        return parlane::TrackStatistics(entries, nullptr);
    };
    viewer::DeadPathRoads roads;
    std::optional<int> deadAt;
    for (int t = 0; t < 12; ++t) {
        const auto sample = TarnwellController::deadPathSample(report(5000 + t, t < 5));
        ASSERT_TRUE(sample && sample->rx) << t;
        // Nothing of the host arrives after its last picture, before second 0.
        const auto verdict = roads.tick(1.8e9 + t, true, sample, true, 1);
        if (verdict.kind == viewer::DeadPathWatch::Verdict::Kind::dead && !deadAt)
            deadAt = t;
    }
    EXPECT_EQ(deadAt, 5);
}

TEST_F(TarnwellLadderTest, DelaysDoubleToThirtySecondsWithJitter)
{
    struct Case {
        int attempts;
        double random; // 0 → ×0.8, 1 → ×1.2
        double want;
    };
    const Case cases[] = { { 0, 0.5, 0.0 }, { 1, 0.5, 1.0 }, { 3, 0.0, 3.2 }, { 3, 1.0, 4.8 },
        { 5, 0.5, 16.0 }, { 6, 0.5, 30.0 }, { 9, 0.0, 24.0 }, { 9, 1.0, 36.0 } };
    for (const auto& c : cases) {
        auto ctl = make(c.random);
        ctl->rejoinAttempts = c.attempts;
        ctl->scheduleRejoin("test", false);
        EXPECT_NEAR(loggedDelay(), c.want, 0.051) << c.attempts << " attempts";
        EXPECT_NE(lines.last("tarnwell: reconnect attempt ").find("(test)"), std::string::npos);
    }
}

TEST_F(TarnwellLadderTest, OneRejoinPendingAtATimeAndAPressEscalates)
{
    auto ctl = make(0.5);
    ctl->scheduleRejoin("first", false);
    const auto count = lines.lines.size();
    ctl->scheduleRejoin("second", false);
    EXPECT_EQ(lines.lines.size(), count) << "a second request while one is pending changes nothing";
    EXPECT_EQ(ctl->roadDrops.size(), 1u);
    ASSERT_TRUE(ctl->regeneratingSince);

    struct Case {
        int before, after;
    };
    for (const auto& c : { Case { 2, 5 }, Case { 7, 7 } }) {
        auto pressed = make(0.5);
        pressed->rejoinAttempts = c.before;
        pressed->reconnectNow(false, true);
        EXPECT_EQ(pressed->rejoinAttempts, c.after);
        EXPECT_NEAR(loggedDelay(), 0.0, 1e-9) << "a press rejoins at once";
        EXPECT_FALSE(pressed->wantsAutomaticJoin()) << "the next join is the person's";
    }
    // A press relayed from a remote seat is held.
    auto held = make(0.5);
    held->reconnectNow(true, false);
    EXPECT_EQ(held->rejoinAttempts, 0);
    EXPECT_TRUE(lines.has("follow-me: rule B held a reconnect press for Studio (posted by a remote seat)"));
}

TEST_F(TarnwellLadderTest, ManualIntentLastsUnderFifteenSeconds)
{
    auto ctl = make(0.5);
    ctl->manualIntentAt = clock.uptime();
    clock.advance(14.5);
    EXPECT_FALSE(ctl->wantsAutomaticJoin());
    clock.advance(0.5);
    EXPECT_TRUE(ctl->wantsAutomaticJoin());
    ctl->manualIntentAt.reset();
    EXPECT_TRUE(ctl->wantsAutomaticJoin());
}

TEST_F(TarnwellLadderTest, NetworkChangeCutsTheWaitOnlyWhileThePictureIsGone)
{
    auto ctl = make(0.5);
    ctl->networkChanged("Home Wi-Fi");
    EXPECT_EQ(lines.lines.back(),
        "tarnwell: network changed to Home Wi-Fi for Studio; picture still live, no rejoin");
    ctl->rejoinAttempts = 4;
    ctl->scheduleRejoin("link lost", false);
    EXPECT_GT(loggedDelay(), 6.0);
    notices.post("kovra.network.changed", std::nullopt, nlohmann::json::object());
    // Not started: no observer yet, so nothing happened; a direct call retries at once.
    ctl->networkChanged("a new network");
    EXPECT_TRUE(lines.has("tarnwell: network is back (a new network) for Studio; retrying now"));
    EXPECT_NEAR(loggedDelay(), 0.0, 1e-9);
}

// ---- against a host on the stand-in server -----------------------------------------------------

// The real clocks, which a test may move forward at once (as if the session had sat that long).
class JumpingClock final : public viewer::Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override
    {
        return viewer::Clock::system().wallNow()
            + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(offset_));
    }
    double uptime() const override { return viewer::Clock::system().uptime() + offset_; }
    void jump(double seconds) { offset_ += seconds; }

private:
    std::atomic<double> offset_ { 0 };
};

// Answers the session's pings as a host does: capturing, counting this viewer.
class PongingHost final : public parlane::RoomDelegate {
public:
    explicit PongingHost(std::shared_ptr<parlane::Room> room)
        : room_(std::move(room))
    {
    }
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        const auto message = nlohmann::json::parse(data, nullptr, false);
        if (!message.is_object() || message.value("t", "") != "ping")
            return;
        ++pings;
        // Called on the room's thread; the answer goes out from the main thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([room = room_] {
            auto sent
                = room->localParticipant()->publish(QByteArray(R"({"t":"pong","capFps":30,"viewers":1})"),
                    parlane::DataPublishOptions(std::nullopt, {}, std::string("control"), true));
            (void)sent;
        }),
            Qt::QueuedConnection);
    }
    std::atomic<int> pings { 0 };

private:
    std::shared_ptr<parlane::Room> room_;
};

// Keeps the "watching" words the host receives, in order (they arrive on the room's thread).
class WatchingEars final : public parlane::RoomDelegate {
public:
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        const auto message = nlohmann::json::parse(data, nullptr, false);
        if (!message.is_object() || message.value("t", "") != "watching")
            return;
        std::lock_guard lock(mutex_);
        heard_.push_back(message);
    }
    std::vector<nlohmann::json> heard() const
    {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> heard_;
};

class TarnwellSessionTest : public ::testing::Test {
protected:
    static constexpr const char* kViewer = "mac-viewer-0A1B2C3D-11223344";
    /// The test's host is a room in this process, which sees a leave at once: a rebuild need not
    /// wait the 4 s a host on another machine gets.
    static constexpr double kShortLeavePause = 0.5;

    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        feeder.start(33); // a track is published once its first picture gives its size
        host = startHost(server, rooms);
    }
    /// A host in `on`'s room publishing a moving picture under `name`.
    std::shared_ptr<parlane::Room> startHost(test::InProcessServer& on, test::ServerTestRooms& roomsOn,
        const std::string& identity = "mac-host-abc123")
    {
        auto room = roomsOn.make();
        roomsOn.connect(*room, on.memberToken(identity), 20s);
        publishPicture(*room, "screen");
        return room;
    }
    /// A moving picture published by `room` under `name`.
    std::shared_ptr<parlane::LocalTrackPublication> publishPicture(
        parlane::Room& room, const std::string& name)
    {
        auto track = parlane::LocalVideoTrack::createBufferTrack(name,
            parlane::Track::Source::screenShareVideo, parlane::BufferCaptureOptions({ 320, 240 }, 30), false);
        auto capturer = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
        EXPECT_TRUE(capturer);
        if (capturer && !hostCapturer)
            hostCapturer = capturer;
        if (capturer)
            QObject::connect(&feeder, &QTimer::timeout, [capturer, this] {
                capturer->capture(test::stripedPicture(picture++),
                    parlane::VideoCapturer::createTimeStampNs(), parlane::VideoRotation::_0);
            });
        return test::await(room.localParticipant()->publish(track, test::hostScreenPublishOptions()), 20s);
    }

    std::unique_ptr<TarnwellController> makeSession(
        const viewer::Clock* clock = nullptr, TarnwellController::Dependencies deps = {})
    {
        deps.clock = clock;
        deps.log = lines.writer();
        deps.notices = &notices;
        deps.afterimage = &afterimage;
        deps.engineOptions.loopbackOnly = true;
        auto ctl
            = std::make_unique<TarnwellController>(server.url(), server.memberToken(kViewer), "Studio", deps);
        ctl->deviceId = "kovra-abc123";
        return ctl;
    }
    void control(const nlohmann::json& request)
    {
        std::string error;
        auto* room = server->room(server.options().room);
        ASSERT_TRUE(room);
        ASSERT_TRUE(room->control(request, error)) << error;
    }
    /// The host tells the viewers what it offers, as it does once a viewer joins.
    void hostOffers(const nlohmann::json& caps)
    {
        test::await(
            host->localParticipant()->publish(
                QByteArray::fromStdString(nlohmann::json { { "t", "displays" }, { "caps", caps } }.dump()),
                parlane::DataPublishOptions(std::nullopt, {}, std::string("control"), true)),
            10s);
    }
    static int lastFrames(const TarnwellController& ctl) { return ctl.pictureGate().snapshot().frames; }
    // Frames keep arriving: the decoded count the stats tick reads grows by `more`.
    bool pictureFlows(TarnwellController& ctl, int more, std::chrono::milliseconds limit)
    {
        const int from = lastFrames(ctl);
        return test::pumpUntil([&] { return lastFrames(ctl) >= from + more; }, limit);
    }

    // Closes a session and waits until its room has left, so the host's teardown does not overlap it.
    static std::shared_ptr<parlane::Room> closeSession(std::unique_ptr<TarnwellController>& ctl)
    {
        auto room = ctl->room();
        ctl.reset();
        test::pumpUntil(
            [&] { return room->connectionState() == parlane::ConnectionState::disconnected; }, 10s);
        test::drainEvents();
        return room;
    }
    /// Whether the server's room (what its room service lists) holds `identity`.
    bool listed(const std::string& identity)
    {
        auto* room = server->room(server.options().room);
        if (!room)
            return false;
        const auto infos = room->participantInfos();
        return std::any_of(
            infos.begin(), infos.end(), [&](const auto& p) { return p.identity() == identity; });
    }
    // Nothing of a closed session holds its room any more: no join, leave or client task runs on.
    static bool released(const std::shared_ptr<parlane::Room>& room)
    {
        return test::pumpUntil([&] { return room.use_count() == 1; }, 15s);
    }

    test::InProcessServer server;
    test::ServerTestRooms rooms { server };
    std::shared_ptr<parlane::Room> host;
    viewer::NotificationCenter notices;
    QTemporaryDir settingsDir;
    viewer::PointerAfterimage afterimage {
        platform::Defaults(std::filesystem::path(settingsDir.filePath("viewer.ini").toStdString())), notices
    };
    SessionLines lines;
    QTimer feeder;
    std::shared_ptr<parlane::BufferCapturer> hostCapturer; ///< the first host's
    int picture = 0;
};

TEST_F(TarnwellSessionTest, JoinsRevealsAndReadsRealReceiveStages)
{
    auto ctl = makeSession();
    std::vector<std::pair<bool, int>> codecChecks;
    ctl->codecCheck = [&](bool flowing, int longEdge) { codecChecks.emplace_back(flowing, longEdge); };
    ctl->start();
    ctl->start(); // a second start joins nothing more
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::live);
    EXPECT_TRUE(*ctl->hostInRoom || test::pumpUntil([&] { return *ctl->hostInRoom; }, 3s));
    EXPECT_GE(*ctl->connectStage, 4);
    EXPECT_TRUE(lines.has("tarnwell: FIRST PICTURE "));
    EXPECT_TRUE(lines.has("tarnwell: revealed after "));
    // The stats tick's telemetry carries the measured throughput; the diagnostics round (every 5 s,
    // from the second reading on) real receive stages.
    const std::regex measured(" kbps=[0-9]+ ");
    ASSERT_TRUE(test::pumpUntil([&] { return std::regex_search(lines.last("kovradiag "), measured); }, 20s))
        << lines.last("kovradiag ");
    EXPECT_EQ(ctl->lastTelemetryLine.find("\"kbps\":\"\u2013\""), std::string::npos)
        << ctl->lastTelemetryLine;
    EXPECT_TRUE(lines.has("kovrastats rows="));
    const auto diag = lines.last("kovradiag ");
    EXPECT_NE(diag.find(" res=320x240 "), std::string::npos) << diag;
    EXPECT_TRUE(std::regex_search(diag, std::regex(" decode_ms=[0-9.]+ "))) << diag;
    EXPECT_TRUE(std::regex_search(diag, std::regex(" packets_expected=[0-9]+ "))) << diag;
    // The same round checks the codec in force on the flowing 320x240 picture.
    EXPECT_NE(std::find(codecChecks.begin(), codecChecks.end(), std::pair { true, 320 }), codecChecks.end())
        << codecChecks.size();
    // The host heard the join-time signals.
    EXPECT_TRUE(lines.has("tarnwell: cursor verb sent on:false trigger=connect attempt=1"));
    // The person switches the pointer afterimage on: the host is told at once to draw its pointer.
    afterimage.setShow(true);
    EXPECT_TRUE(
        lines.has("tarnwell: cursor verb sent on:true trigger=afterimage setting attempt=1 canDrive=true "
                  "afterimage=true"));
    ctl->stop("the test ended");
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::disconnected);
    closeSession(ctl);
}

// The collector of the picture's last leg is one per process: a session's start forgets when the
// session before it handed its last frame to the display, so its first figures count no stall.
TEST_F(TarnwellSessionTest, ASessionsFirstFiguresCountNoStallFromTheSessionBefore)
{
    auto& stages = viewer::PresentStages::shared();
    stages.drain();
    stages.enqueued(1, 100.0, true); // the previous session's last frame
    auto ctl = makeSession();
    ctl->start();
    stages.enqueued(2, 130.0, true); // this session's first, half a minute later
    stages.enqueued(3, 130.1, true);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("kovradiag "); }, 30s))
        << ::testing::PrintToString(lines.lines);
    const auto diag = lines.last("kovradiag ");
    EXPECT_NE(diag.find(" stall_ms=100.0 "), std::string::npos)
        << "not the 30 s between the sessions: " << diag;
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, PictureComesBackAfterADroppedSocketAndAServerRestart)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));

    ASSERT_TRUE(server->dropSignalConnection(server.options().room, kViewer));
    EXPECT_TRUE(pictureFlows(*ctl, 30, 20s)) << ::testing::PrintToString(lines.lines);

    const auto backs = lines.count("tarnwell: PICTURE BACK ");
    ASSERT_TRUE(server.restart());
    // The room's own reconnect or the ladder's rejoin: either way a gap opens and closes with the picture.
    ASSERT_TRUE(test::pumpUntil([&] { return lines.count("tarnwell: PICTURE BACK ") > backs; }, 45s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_FALSE(ctl->regeneratingSince);
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::live);
    EXPECT_TRUE(pictureFlows(*ctl, 20, 20s));
    // The host rejoined the restarted server too: it never left.
    EXPECT_FALSE(lines.has("tarnwell: Studio LEFT THE ROOM")) << ::testing::PrintToString(lines.lines);
    closeSession(ctl);
}

// A joined session lends this machine's microphone to the host as the setting says.
TEST_F(TarnwellSessionTest, AJoinedSessionLendsTheMicrophoneAsSet)
{
    struct Case {
        const char* setting;
        bool lends;
    };
    for (const Case c : { Case { "farMacsOwn", false }, Case { "driversSeat", true } }) {
        QTemporaryDir dir;
        const platform::Defaults settings(std::filesystem::path(dir.filePath("viewer.ini").toStdString()));
        settings.setString("kovra_microphone_source", c.setting);
        TarnwellController::Dependencies deps;
        deps.defaults = settings;
        auto ctl = makeSession(nullptr, deps);
        ctl->start();
        ASSERT_TRUE(test::pumpUntil([&] { return ctl->micSource != nullptr; }, 30s))
            << c.setting << ": no microphone source after the join";
        const auto off = [&] { return ctl->micSource->state().kind == KovraMicState::Kind::off; };
        if (c.lends) {
            EXPECT_TRUE(test::pumpUntil([&] { return !off(); }, 10s)) << c.setting;
        } else {
            test::pumpUntil([] { return false; }, 500ms);
            EXPECT_TRUE(off()) << c.setting;
        }
        closeSession(ctl);
    }
}

TEST_F(TarnwellSessionTest, ClosingMidJoinAndMidRejoinLeavesNothingBehind)
{
    // Mid-join: the first connect is in flight when the window goes.
    {
        auto ctl = makeSession();
        ctl->start();
        test::pumpUntil(
            [&] { return ctl->room()->connectionState() != parlane::ConnectionState::disconnected; }, 5s);
        const auto room = closeSession(ctl);
        EXPECT_TRUE(released(room)) << "work of the session closed mid-join still holds its room";
        EXPECT_EQ(room->connectionState(), parlane::ConnectionState::disconnected);
    }
    // Mid-rejoin: a press starts a hard rejoin, and the window goes while it runs.
    {
        auto ctl = makeSession();
        ctl->start();
        ASSERT_TRUE(
            test::pumpUntil([&] { return ctl->phase->kind == TarnwellController::PhaseKind::live; }, 30s));
        ctl->reconnectNow(false, true);
        ASSERT_TRUE(test::pumpUntil([&] { return ctl->rejoining; }, 5s));
        const auto room = closeSession(ctl);
        EXPECT_TRUE(released(room)) << "work of the session closed mid-rejoin still holds its room";
        EXPECT_EQ(room->connectionState(), parlane::ConnectionState::disconnected);
    }
    // The host is still served: a new session joins and sees the picture.
    auto ctl = makeSession();
    ctl->start();
    EXPECT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s));
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, ASessionClosedMidJoinStillLeavesTheRoom)
{
    // Every packet of the media path is held up: the server lists the seat seconds before its
    // transports are up. A leave sent then is lost, and the server would keep the seat for its
    // whole resume window; the session lets the join end, then leaves.
    control({ { "action", "impair" }, { "identity", "" }, { "delay_ms", 600 } });
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return listed(kViewer); }, 20s));
    ASSERT_EQ(ctl->room()->connectionState(), parlane::ConnectionState::connecting)
        << "the join is still under way";
    auto room = ctl->room();
    ctl.reset();
    EXPECT_TRUE(lines.has("tarnwell: Studio closed while a join is under way; leaving once it ends"));
    // Well inside the 30 s the server holds a seat that went without a word.
    EXPECT_TRUE(test::pumpUntil([&] { return !listed(kViewer); }, 20s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(released(room));
    EXPECT_EQ(room->connectionState(), parlane::ConnectionState::disconnected);
}

TEST_F(TarnwellSessionTest, AHostThatMovedIsFollowedToItsNewAddress)
{
    // Loopback stands in for the home LAN: the seat's address is probed and its LAN door asked.
    test::InProcessServer moved;
    ASSERT_TRUE(moved.start());
    test::ServerTestRooms movedRooms { moved };
    auto movedHost = startHost(moved, movedRooms);
    TarnwellController::Dependencies deps;
    deps.leavePause = kShortLeavePause;
    deps.lanEndpoint = [](const std::string& url) -> std::optional<TarnwellReresolve::Endpoint> {
        const QUrl parsed(QString::fromStdString(url));
        if (parsed.host() != QLatin1String("127.0.0.1"))
            return std::nullopt;
        return TarnwellReresolve::Endpoint { "127.0.0.1", static_cast<std::uint16_t>(parsed.port()) };
    };
    auto ctl = makeSession(nullptr, deps);
    // The LAN door names where the host is now (the token renewal asks it too).
    bool hostMoved = false;
    int doorAskedAfterMove = 0;
    const std::string oldUrl = server.url(), oldToken = server.memberToken(kViewer);
    ctl->remint = [&]() -> QCoro::Task<std::optional<NativeSeatCreds>> {
        if (!hostMoved)
            co_return NativeSeatCreds { oldUrl, oldToken, "LAN" };
        ++doorAskedAfterMove;
        co_return NativeSeatCreds { moved.url(), moved.memberToken(kViewer), "LAN" };
    };
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    // The renewal a fresh session runs (its token has ten minutes left) has asked the door before
    // the host moves.
    ASSERT_TRUE(test::pumpUntil(
        [&] { return lines.has("tarnwell: token refresh for Studio came back no newer (LAN leg)"); }, 10s))
        << ::testing::PrintToString(lines.lines);
    const std::string first = ctl->ws;

    // The old address goes quiet and takes no connection any more.
    control({ { "action", "block_media" }, { "identity", kViewer } });
    control({ { "action", "impair" }, { "identity", kViewer }, { "loss_percent", 100 } });
    server.stop();
    hostMoved = true;
    ASSERT_TRUE(test::pumpUntil([&] { return ctl->ws == moved.url(); }, 45s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.has("tarnwell: HOST MOVED for Studio: " + first
        + " no longer accepts a connection and the LAN door hands out " + moved.url()
        + " — rejoining there now"))
        << ::testing::PrintToString(lines.lines);
    EXPECT_GE(doorAskedAfterMove, 1);
    EXPECT_TRUE(test::pumpUntil([&] { return !ctl->regeneratingSince; }, 45s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(pictureFlows(*ctl, 20, 20s)) << "the picture comes from the new address";
    closeSession(ctl);
    movedRooms.close();
}

TEST_F(TarnwellSessionTest, TheLeavePauseCountsFromTheLeaveAndNotThePreFlight)
{
    // A connected room pauses 4 s after its leave; a pre-flight probe that took 1.5 s of that
    // leaves 2.5 s to wait.
    JumpingClock clock;
    TarnwellController::Dependencies deps;
    deps.lanEndpoint = [](const std::string& url) -> std::optional<TarnwellReresolve::Endpoint> {
        return TarnwellReresolve::Endpoint { "127.0.0.1",
            static_cast<std::uint16_t>(QUrl(QString::fromStdString(url)).port()) };
    };
    int probes = 0;
    deps.portAnswers = [&](TarnwellReresolve::Endpoint) -> QCoro::Task<bool> {
        ++probes;
        clock.jump(1.5);
        co_return true;
    };
    auto ctl = makeSession(&clock, deps);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    ctl->reconnectNow(false, true);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: rejoined room for Studio"); }, 30s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(probes, 1);
    // (A stall of the loaded machine between the leave and the pause may take a little more off.)
    const std::regex pause(
        "^tarnwell: left the room for Studio; waiting 2\\.[45]s more so the other computer sees "
        "the leave before this seat rejoins$");
    EXPECT_TRUE(std::regex_match(lines.last("tarnwell: left the room for Studio; waiting "), pause))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(pictureFlows(*ctl, 20, 20s));
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, APressRejoinsEvenWhenAFrameOfTheRoomItLeavesClosesItsGapFirst)
{
    TarnwellController::Dependencies deps;
    deps.leavePause = kShortLeavePause;
    auto ctl = makeSession(nullptr, deps);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    ctl->reconnectNow(false, true);
    // The host's pictures go on while the main thread holds its events here (the rendering
    // thread takes them in), so the reveal sees one newer than the gap the press opened before
    // the press's timer can fire.
    ASSERT_TRUE(hostCapturer);
    bool back = false;
    for (int i = 0; i < 250 && !back; ++i) {
        hostCapturer->capture(test::stripedPicture(picture++), parlane::VideoCapturer::createTimeStampNs(),
            parlane::VideoRotation::_0);
        std::this_thread::sleep_for(20ms);
        ctl->revealTick();
        back = lines.has("tarnwell: PICTURE BACK");
    }
    ASSERT_TRUE(back) << ::testing::PrintToString(lines.lines);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: rejoined room for Studio"); }, 30s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_FALSE(lines.has("tarnwell: skipped a queued rejoin for Studio"));
    EXPECT_TRUE(pictureFlows(*ctl, 20, 20s));
    closeSession(ctl);
}

// A picture reported lost waits 20 s for a new publisher before the session is rebuilt. A frame that
// came after the loss is that publisher's even while the reveal, polled on its own timer, has yet
// to close the gap when the once-a-second tick looks: no rebuild leaves the room as the picture is
// back.
TEST_F(TarnwellSessionTest, AFrameAfterAPictureLossHoldsTheRebuildThatWaitsForANewPublisher)
{
    JumpingClock clock;
    auto ctl = makeSession(&clock);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    ASSERT_TRUE(hostCapturer);
    ctl->markRegenerating(clock.uptime());
    // The main thread holds its events here: the rendering thread takes the host's pictures in, the
    // reveal's poll does not run.
    const int before = lastFrames(*ctl);
    for (int i = 0; i < 250 && lastFrames(*ctl) <= before; ++i) {
        hostCapturer->capture(test::stripedPicture(picture++), parlane::VideoCapturer::createTimeStampNs(),
            parlane::VideoRotation::_0);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(lastFrames(*ctl), before) << "no frame arrived after the loss";
    clock.jump(21);
    ctl->linkTick();
    const auto rebuilt = [&] {
        return std::any_of(lines.lines.begin(), lines.lines.end(),
            [](const std::string& l) { return l.find("(no new publisher ") != std::string::npos; });
    };
    EXPECT_FALSE(rebuilt()) << ::testing::PrintToString(lines.lines);
    ctl->revealTick();
    EXPECT_FALSE(ctl->regeneratingSince) << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.has("tarnwell: PICTURE BACK "));
    EXPECT_FALSE(ctl->rejoining);
    closeSession(ctl);
}

// A gap past a minute marks the session failed ("still trying"), also just after a rejoin has set
// it live again: the picture that comes back makes it live, or 20 s later the no-publisher rule
// takes the flowing picture for a lost link, and the card comes and goes every second for good.
TEST_F(TarnwellSessionTest, APictureBackAfterAMinuteMakesTheSessionLiveAgain)
{
    JumpingClock clock;
    auto ctl = makeSession(&clock);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    ASSERT_TRUE(hostCapturer);
    ctl->markRegenerating(clock.uptime());
    clock.jump(61);
    ctl->lastRejoinAt = clock.uptime(); // the rejoin that just set the phase live
    ctl->linkTick();
    ASSERT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::failed)
        << ::testing::PrintToString(lines.lines);
    bool back = false;
    for (int i = 0; i < 250 && !back; ++i) {
        hostCapturer->capture(test::stripedPicture(picture++), parlane::VideoCapturer::createTimeStampNs(),
            parlane::VideoRotation::_0);
        std::this_thread::sleep_for(20ms);
        ctl->revealTick();
        back = lines.has("tarnwell: PICTURE BACK");
    }
    ASSERT_TRUE(back) << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::live);
    clock.jump(21);
    ctl->linkTick();
    EXPECT_FALSE(lines.has("tarnwell: connected to Studio but no publisher track"))
        << ::testing::PrintToString(lines.lines);
    EXPECT_FALSE(ctl->regeneratingSince);
    EXPECT_FALSE(*ctl->linkTroubleAttempt);
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, MediaPausedWhileDataFlowsIsAFrozenPictureAndIsRebuilt)
{
    JumpingClock clock;
    auto ponger = std::make_shared<PongingHost>(host);
    host->add(ponger);
    TarnwellController::Dependencies deps;
    deps.leavePause = kShortLeavePause;
    auto ctl = makeSession(&clock, deps);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));

    control({ { "action", "pause_media" }, { "identity", kViewer } });
    // The last frames in flight land: none has come for half a second (1.5 s at most).
    int landed = lastFrames(*ctl);
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    test::pumpUntil(
        [&] {
            if (lastFrames(*ctl) != landed) {
                landed = lastFrames(*ctl);
                sinceFrame.restart();
            }
            return sinceFrame.elapsed() >= 500;
        },
        1500ms);
    clock.jump(91); // the picture has been still for a minute and a half
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: FROZEN PICTURE for Studio"); }, 10s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_GT(ponger->pings.load(), 0);
    EXPECT_TRUE(lines.has("tarnwell: no frames for 9")) << "the probe asked the host first";
    EXPECT_NE(lines.last("tarnwell: FROZEN PICTURE for Studio")
                  .find("the host is capturing 30 fps and none of it arrives"),
        std::string::npos);
    // The rebuild joins afresh, and the new seat gets the picture.
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: PICTURE BACK "); }, 20s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_FALSE(lines.has("tarnwell: DEAD PATH")) << "data kept flowing: not a dead path";
    EXPECT_FALSE(lines.has("tarnwell: Studio STOPPED ANSWERING"));
    host->remove(ponger);
    closeSession(ctl);
}

// A host screen that does not change sends no frame. While the path is alive the picture is
// still, not lost: no "(no frames received)", and no picture back when the screen changes.
TEST_F(TarnwellSessionTest, AStillHostScreenIsNoLostPicture)
{
    auto& telemetry = SessionTelemetry::shared();
    telemetry.sessionOpened("Stillstudio", std::nullopt, std::string("kovra-abc123"));
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));

    feeder.stop();
    QElapsedTimer still;
    still.start();
    bool saidLost = false;
    // The screen stays still past the 20 s after which a picture without a frame counts as lost.
    test::pumpUntil(
        [&] {
            saidLost = saidLost || telemetry.linkLooksDead();
            return still.elapsed() >= 25'000;
        },
        30s);
    EXPECT_FALSE(saidLost) << "a still screen was called a lost picture";

    const double changedAt = viewer::Clock::system().uptime();
    feeder.start(33);
    ASSERT_TRUE(
        test::pumpUntil([&] { return telemetry.lastFrameAt && *telemetry.lastFrameAt >= changedAt; }, 15s))
        << ::testing::PrintToString(lines.lines);
    const auto diag = DiagLog::shared().lines();
    EXPECT_TRUE(std::none_of(diag.begin(), diag.end(), [](const std::string& line) {
        return line.find("PICTURE BACK after a") != std::string::npos
            && line.find("Stillstudio") != std::string::npos;
    }));
    EXPECT_FALSE(lines.has("tarnwell: DEAD PATH")) << "the path carried packets all through";
    telemetry.sessionClosed();
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, DataDroppedWhileMediaFlowsIsNoDeadPath)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    control({ { "action", "drop_data" }, { "identity", kViewer } });
    // Media keeps the path's counters moving, so the watch neither asks (after 3 s without a
    // packet) nor gives up (2 s after asking): it reads the path for 6 s of the statistics' own
    // time from the drop on (8 s at most).
    const int before = lastFrames(*ctl);
    std::optional<double> firstReadAt;
    test::pumpUntil(
        [&] {
            const auto& sample = ctl->deadPath.counters.lastSample;
            if (!sample)
                return false;
            if (!firstReadAt)
                firstReadAt = sample->at;
            return sample->at - *firstReadAt >= 6.0;
        },
        8s);
    EXPECT_GE(lastFrames(*ctl) - before, 20) << ::testing::PrintToString(lines.lines);
    EXPECT_FALSE(lines.has("tarnwell: no packet of any kind from Studio"));
    EXPECT_FALSE(lines.has("tarnwell: DEAD PATH"));
    ASSERT_TRUE(ctl->deadPath.counters.lastSample) << "the path's packet counts are read";
    EXPECT_TRUE(ctl->deadPath.counters.lastSample->rx);
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::live);
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, NothingArrivingIsADeadPathAndTheQuickReconnectBringsThePictureBack)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    control({ { "action", "block_media" }, { "identity", kViewer } });
    control({ { "action", "impair" }, { "identity", kViewer }, { "loss_percent", 100 } });
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: DEAD PATH for Studio"); }, 30s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.has("tarnwell: Studio STOPPED ANSWERING ("));
    EXPECT_TRUE(*ctl->hostSilentSince);
    control({ { "action", "impair" }, { "identity", kViewer }, { "loss_percent", 0 } });
    control({ { "action", "block_media" }, { "identity", kViewer }, { "on", false } });
    EXPECT_TRUE(pictureFlows(*ctl, 20, 45s)) << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(test::pumpUntil([&] { return !*ctl->hostSilentSince; }, 10s));
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, ANetworkChangeDuringADeadPathStillBringsThePictureBack)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    control({ { "action", "block_media" }, { "identity", kViewer } });
    control({ { "action", "impair" }, { "identity", kViewer }, { "loss_percent", 100 } });
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: DEAD PATH for Studio"); }, 30s))
        << ::testing::PrintToString(lines.lines);
    notices.post(
        "kovra.network.changed", std::nullopt, nlohmann::json { { "summary", "eth1 via 10.0.0.1" } });
    test::pumpUntil([] { return false; }, 2s);
    control({ { "action", "impair" }, { "identity", kViewer }, { "loss_percent", 0 } });
    control({ { "action", "block_media" }, { "identity", kViewer }, { "on", false } });
    notices.post(
        "kovra.network.changed", std::nullopt, nlohmann::json { { "summary", "eth0 via 10.0.0.1" } });
    EXPECT_TRUE(pictureFlows(*ctl, 20, 45s)) << ::testing::PrintToString(lines.lines);
    closeSession(ctl);
}

// With this computer's own link down, the seat looks for its route to the host as soon as the
// network path changes, not on its next once-a-second tick.
TEST_F(TarnwellSessionTest, ThisComputersLinkBackIsSeenWhenThePathChanges)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    // A still host screen, silent since its last frame.
    feeder.stop();
    test::pumpUntil([] { return false; }, 300ms);
    ctl->hostSilentFrameMark = ctl->pictureGate().snapshot().last;
    ctl->hostSilentSince.set(viewer::Clock::system().uptime());
    ctl->ownLinkDown.set(true);
    notices.post(
        NetworkChangeSignal::pathSeen, std::nullopt, nlohmann::json { { "summary", "eth0 via 10.0.0.1" } });
    EXPECT_FALSE(*ctl->ownLinkDown) << "the route back waited for the tick";
    EXPECT_TRUE(lines.has("tarnwell: this computer has a route to Studio again (its own link is back)"))
        << ::testing::PrintToString(lines.lines);
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, TheHostHearsWhetherTheWindowIsWatched)
{
    JumpingClock clock;
    auto ears = std::make_shared<WatchingEars>();
    host->add(ears);
    // Another viewer in the room hears none of it: the reports are addressed to the host.
    auto bystanderEars = std::make_shared<WatchingEars>();
    auto bystander = rooms.make(bystanderEars);
    rooms.connect(*bystander, server.memberToken("lan-viewer-bystander"));
    auto ctl = makeSession(&clock);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s));
    hostOffers({ "watching" });
    // The introduction: the window is in view at join.
    ASSERT_TRUE(test::pumpUntil([&] { return ears->heard().size() >= 1; }, 10s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(ears->heard()[0], (nlohmann::json { { "t", "watching" }, { "on", true } }));

    ctl->windowVisibilityChanged(false);
    clock.jump(61); // hidden for a minute: the next link tick tells the host
    ASSERT_TRUE(test::pumpUntil([&] { return ears->heard().size() >= 2; }, 10s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(ears->heard()[1], (nlohmann::json { { "t", "watching" }, { "on", false }, { "ss", false } }));

    ctl->windowVisibilityChanged(true);
    ASSERT_TRUE(test::pumpUntil([&] { return ears->heard().size() >= 3; }, 10s));
    EXPECT_EQ(ears->heard()[2], (nlohmann::json { { "t", "watching" }, { "on", true } }));
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::live);
    EXPECT_TRUE(bystanderEars->heard().empty())
        << bystanderEars->heard().size() << " reports reached another viewer";
    host->remove(ears);
    closeSession(ctl);
}

// The host's tracks coming and going are named in the session's log: the screen track, a torn-off
// window's track and its end, and a new host generation's screen track arriving before the old
// one goes, whose unsubscription then leaves the live picture alone.
TEST_F(TarnwellSessionTest, TheHostsTracksComingAndGoingAreNamedInTheLog)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(lines.has("tarnwell: subscribed video track for Studio"));

    auto window = publishPicture(*host, "window:app:42");
    ASSERT_TRUE(window);
    ASSERT_TRUE(test::pumpUntil([&] { return ctl->windowTracks.contains("window:app:42"); }, 20s));
    EXPECT_TRUE(lines.has("tarnwell: window track subscribed (window:app:42) for Studio"));
    test::await(host->localParticipant()->unpublish(window), 10s);
    EXPECT_TRUE(test::pumpUntil([&] { return !ctl->windowTracks.contains("window:app:42"); }, 20s));
    EXPECT_TRUE(lines.has("tarnwell: window track gone (window:app:42) for Studio"));

    const auto first = ctl->videoTrack();
    ASSERT_TRUE(first && first->sid());
    auto next = startHost(server, rooms, "mac-host-abc123-next");
    ASSERT_TRUE(test::pumpUntil([&] { return ctl->videoTrack() && ctl->videoTrack() != first; }, 20s));
    const auto live = ctl->videoTrack()->sid()->stringValue();
    test::await(host->disconnect(), 10s);
    EXPECT_TRUE(test::pumpUntil(
        [&] { return lines.has("tarnwell: track unsubscribed (" + first->sid()->stringValue()); }, 20s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return lines.has("tarnwell: that was the previous generation's track; the live one (" + live
                + ") is unaffected — no hold");
        },
        5s));
    EXPECT_EQ(ctl->videoTrack()->sid()->stringValue(), live);
    ctl->stop("the test ended");
    closeSession(ctl);
}

// The rejoin's pre-flight look of the road where the host quits while the seat is away: the host
// leaves, and the look waits until neither the server nor the seat has it. `away` is shared, so a
// look still waiting when its seat is gone ends there.
template <typename Away>
QCoro::Task<bool> quitWhileTheSeatIsAway(
    std::shared_ptr<parlane::Room> quitting, std::shared_ptr<Away> away, std::function<bool()> listed)
{
    co_await quitting->disconnect();
    for (auto left = std::chrono::steady_clock::now() + test::scaledWait(10s);
         away->seat && (listed() || *away->seat->hostInRoom) && std::chrono::steady_clock::now() < left;)
        co_await QCoro::sleepFor(20ms);
    away->quit = away->seat && !listed() && !*away->seat->hostInRoom;
    co_return true;
}

// The host quits: seen from a connected room, or while this seat is away rejoining (its rejoin held
// until the server no longer lists the host, so the seat comes back to a room without it). Either
// way the seat shows the host gone; a missed leave once the room has been back without the host
// for the grace a restarted server's host gets to rejoin. A host that quit in view and starts again
// is told as back, not as a dropped link, until its picture is.
TEST_F(TarnwellSessionTest, AHostThatQuitsIsGoneWhetherTheSeatSawItLeaveOrWasRejoining)
{
    const std::string hostIdentity = "mac-host-abc123";
    for (const bool rejoining : { false, true }) {
        SCOPED_TRACE(rejoining ? "the host quits while the seat rejoins" : "the host quits in view");
        if (!host)
            host = startHost(server, rooms, hostIdentity);
        lines.lines.clear();
        JumpingClock clock;
        TarnwellController::Dependencies deps;
        deps.leavePause = kShortLeavePause;
        deps.lanEndpoint = [](const std::string& url) -> std::optional<TarnwellReresolve::Endpoint> {
            return TarnwellReresolve::Endpoint { "127.0.0.1",
                static_cast<std::uint16_t>(QUrl(QString::fromStdString(url)).port()) };
        };
        // The rejoin's pre-flight runs after the seat left and before it joins again: the host
        // quits there, and the join waits until the server has let it go and a look of the
        // seat's once-a-second tick has found its room down.
        // Only on the rejoining road, once. Its state is shared with the look, which may still be
        // waiting when this round's seat is gone: it then ends without touching the seat.
        struct Away {
            bool armed = false;
            bool quit = false;
            TarnwellController* seat = nullptr;
        };
        const auto away = std::make_shared<Away>();
        away->armed = rejoining;
        deps.portAnswers = [this, away, hostIdentity](TarnwellReresolve::Endpoint) -> QCoro::Task<bool> {
            if (!away->armed || !host)
                return []() -> QCoro::Task<bool> { co_return true; }();
            away->armed = false;
            return quitWhileTheSeatIsAway(std::exchange(host, nullptr), away,
                [this, hostIdentity] { return listed(hostIdentity); });
        };
        auto ctl = makeSession(&clock, deps);
        away->seat = ctl.get();
        const auto seatGone = qScopeGuard([&] { away->seat = nullptr; });
        ctl->start();
        ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && *ctl->hostInRoom; }, 30s))
            << ::testing::PrintToString(lines.lines);
        if (!rejoining) {
            test::await(std::exchange(host, nullptr)->disconnect(), 10s);
            ASSERT_TRUE(test::pumpUntil([&] { return ctl->hostLeftAt->has_value(); }, 10s))
                << ::testing::PrintToString(lines.lines);
            EXPECT_TRUE(lines.has("tarnwell: Studio LEFT THE ROOM while this seat's link stayed up"));
            // A round of its absence measured no link: the automatic quality reads it as an outage.
            const auto rounds = lines.count("kovradiag ");
            ASSERT_TRUE(test::pumpUntil([&] { return lines.count("kovradiag ") > rounds; }, 15s))
                << ::testing::PrintToString(lines.lines);
            const auto absent = viewer::DiagSampleStore::shared().latest(ctl->deviceName);
            ASSERT_TRUE(absent);
            EXPECT_TRUE(absent->outage) << lines.last("kovradiag ");
            // It comes back: from its return to its picture the card says so, not a dropped link.
            std::vector<viewer::PictureLossCause::Kind> told;
            auto watch = ctl->hostLeftAt.subscribe([&](const std::optional<double>& left) {
                if (left)
                    return;
                told.push_back(viewer::surfaceStateOf(*ctl, {}, {}, clock).facts.pictureLossCause.kind);
            });
            host = startHost(server, rooms, hostIdentity);
            ASSERT_TRUE(test::pumpUntil([&] { return !told.empty(); }, 20s))
                << ::testing::PrintToString(lines.lines);
            EXPECT_EQ(told.front(), viewer::PictureLossCause::Kind::hostBack)
                << ::testing::PrintToString(lines.lines);
            EXPECT_TRUE(test::pumpUntil([&] { return !*ctl->hostBack; }, 60s))
                << "the host's picture never came back: " << ::testing::PrintToString(lines.lines);
            EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::live);
            closeSession(ctl);
            continue;
        }
        ctl->reconnectNow(false, true);
        ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: rejoined room for Studio"); }, 30s))
            << ::testing::PrintToString(lines.lines);
        ASSERT_TRUE(away->quit) << "the server still lists the host that quit, or no look saw the room down";
        // The first look over the room that came back finds no host; the grace then runs out.
        EXPECT_TRUE(test::pumpUntil([&] { return ctl->hostMissingSince_.has_value(); }, 10s))
            << "no look found the room back without the host";
        EXPECT_FALSE(*ctl->hostLeftAt) << "gone before the grace a rejoining host gets: "
                                       << ::testing::PrintToString(lines.lines);
        clock.jump(TarnwellController::kMissedLeaveGrace);
        ASSERT_TRUE(test::pumpUntil([&] { return ctl->hostLeftAt->has_value(); }, 10s))
            << ::testing::PrintToString(lines.lines);
        EXPECT_TRUE(lines.has("tarnwell: Studio LEFT THE ROOM while this seat was reconnecting"))
            << ::testing::PrintToString(lines.lines);
        EXPECT_FALSE(lines.has("tarnwell: Studio LEFT THE ROOM while this seat's link stayed up"));
        closeSession(ctl);
    }
}

// The host on the LAN quits and its own media server goes with it: the seat walks its back-off,
// grown long as after minutes away. Once the host serves again, the seat's look at its endpoint
// cuts the wait short: the picture is back within seconds, not when the back-off ends. The looks
// keep to about one a second.
TEST_F(TarnwellSessionTest, AHostBackOnTheLanCutsAGrownBackOffShort)
{
    TarnwellController::Dependencies deps;
    deps.leavePause = kShortLeavePause;
    deps.random01 = [] { return 0.99; }; // the long end of the jitter
    deps.lanEndpoint = [](const std::string& url) -> std::optional<TarnwellReresolve::Endpoint> {
        return TarnwellReresolve::Endpoint { "127.0.0.1",
            static_cast<std::uint16_t>(QUrl(QString::fromStdString(url)).port()) };
    };
    int looks = 0; // the rejoin's pre-flight and the waits' looks, each a real connect
    deps.portAnswers = [&looks](TarnwellReresolve::Endpoint at) {
        ++looks;
        return TarnwellController::answers(at);
    };
    auto ctl = makeSession(nullptr, deps);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && *ctl->hostInRoom; }, 30s))
        << ::testing::PrintToString(lines.lines);
    const auto uptime = [] { return viewer::Clock::system().uptime(); };

    const std::uint16_t port = server.port();
    test::await(std::exchange(host, nullptr)->disconnect(), 10s);
    server.stop();
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            if (!ctl->rejoining && ctl->rejoinAttempts < 6)
                ctl->rejoinAttempts = 6; // as after minutes of failed tries
            return ctl->nextTryAt->has_value() && **ctl->nextTryAt - uptime() > 25;
        },
        90s))
        << ::testing::PrintToString(lines.lines);
    const int looksBefore = looks;
    const auto waitBegan = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::pumpUntil([&] { return looks > looksBefore; }, 5s))
        << "no look at the host's endpoint while the try waited";
    EXPECT_FALSE(lines.has("tarnwell: Studio answers again")) << "a refused look cut the wait";

    const auto backs = lines.count("tarnwell: PICTURE BACK ");
    ASSERT_TRUE(ctl->nextTryAt->has_value());
    const double waitLeft = **ctl->nextTryAt - uptime();
    ASSERT_GT(waitLeft, 15) << "the try comes before the host is back: nothing to cut";
    // The host is back: its media server first, then the host in its room.
    ASSERT_TRUE(server.start(port));
    const auto hostBack = std::chrono::steady_clock::now();
    host = startHost(server, rooms);
    EXPECT_TRUE(test::pumpUntil([&] { return lines.count("tarnwell: PICTURE BACK ") > backs; }, 10s))
        << "the picture waited for the back-off (" << waitLeft
        << " s left when the host came back): " << ::testing::PrintToString(lines.lines);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - hostBack).count();
    std::printf(
        "[ timing   ] host back to a live picture: %.1f s (the back-off had %.1f s left)\n", took, waitLeft);
    EXPECT_TRUE(lines.has("tarnwell: Studio answers again at 127.0.0.1:" + std::to_string(port)
        + "; retrying now instead of waiting out the backoff"))
        << ::testing::PrintToString(lines.lines);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - waitBegan).count();
    EXPECT_LE(looks - looksBefore, int(waited / HostBack::kLookSpacing) + 2)
        << "more than one look a second over " << waited << " s";
    EXPECT_FALSE(ctl->nextTryAt->has_value()) << "a try still waits with the picture back";
    closeSession(ctl);
}

// The session window's picture of a controller: its screen track, nothing else.
class KilledHostPicture final : public viewer::PictureSessionPort {
public:
    explicit KilledHostPicture(TarnwellController& c)
        : c_(c)
    {
    }
    void setViewMetrics(const ViewMetrics&) override { }
    void viewScreenEvent(ScreenEvent) override { }
    void windowVisibilityChanged(bool) override { }
    void stop(const std::string&) override { }
    std::shared_ptr<parlane::Track> videoTrack() const override { return c_.videoTrack(); }
    std::optional<QSizeF> livePictureSize() const override { return std::nullopt; }
    std::weak_ptr<viewer::InputSeatController> inputSeat() override { return {}; }

private:
    TarnwellController& c_;
};

// The host's process dies with its own media server on the LAN (a kill, a crash): the seat tells
// it stopped answering, and once it is back in its room, that it answers again, until its picture
// is. The card never goes in between, nor falls to a dropped link's words ("nothing on that
// computer has changed") while Kovra there did restart; the window keeps the last picture until
// the new one is there, never black in between.
TEST_F(TarnwellSessionTest, AHostKilledAndStartedAgainIsToldAsAnsweringAgainUntilItsPicture)
{
    TarnwellController::Dependencies deps;
    deps.leavePause = kShortLeavePause;
    auto ctl = makeSession(nullptr, deps);
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && *ctl->hostInRoom; }, 30s))
        << ::testing::PrintToString(lines.lines);

    // What the surface shows, read each time one of the facts it reads changes.
    struct Shown {
        bool anything;
        viewer::PictureLossCause::Kind cause;
        std::string words;
    };
    std::vector<Shown> told;
    const auto look = [&] {
        const auto state = viewer::surfaceStateOf(*ctl, {}, {}, viewer::Clock::system());
        const double wall
            = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const auto layers = viewer::SurfaceLayout::decide(state.facts, wall);
        const auto shown
            = viewer::LinkTrouble::overlay(layers.trouble, wall, viewer::HostAwayWording::shared());
        const bool anything = layers.overlay == viewer::SurfaceLayers::Overlay::trouble
            && (shown.pill.has_value() || shown.card.has_value());
        std::string words = shown.card ? shown.card->title + " · " + shown.card->explanation
            : shown.pill               ? shown.pill->text
                                       : "";
        if (told.empty() || told.back().anything != anything || told.back().words != words)
            told.push_back({ anything, state.facts.pictureLossCause.kind, words });
    };
    auto watchAttempt = ctl->linkTroubleAttempt.subscribe([&](const auto&) { look(); });
    auto watchSilence = ctl->hostSilentSince.subscribe([&](const auto&) { look(); });
    auto watchSeconds = ctl->linkTroubleSeconds.subscribe([&](const auto&) { look(); });
    auto watchAnswers = ctl->hostAnswersAgain.subscribe([&](const auto&) { look(); });

    // The picture as the session window has it, re-read at the surface's grain; looked at often.
    auto picturePort = std::make_shared<KilledHostPicture>(*ctl);
    viewer::TarnwellScreenContainer screen(picturePort);
    screen.resize(320, 240);
    screen.show();
    QTimer surfaceTick;
    QObject::connect(&surfaceTick, &QTimer::timeout, [&] { screen.refresh(); });
    surfaceTick.start(250);
    bool watchingPicture = false;
    int blackLooks = 0;
    QTimer pictureLook;
    QObject::connect(&pictureLook, &QTimer::timeout, [&] {
        const auto* shown = screen.video()->sampleBufferRenderer();
        if (watchingPicture && !(shown && shown->counters().enqueued > 0))
            ++blackLooks;
    });
    pictureLook.start(10);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            const auto* shown = screen.video()->sampleBufferRenderer();
            return shown && shown->counters().enqueued > 0;
        },
        10s))
        << "the window never showed the picture";

    const std::uint16_t port = server.port();
    watchingPicture = true;
    server.stop(); // the host's own server dies with it; the host's room says no goodbye
    ASSERT_TRUE(test::pumpUntil([&] { return lines.has("tarnwell: Studio STOPPED ANSWERING ("); }, 30s))
        << ::testing::PrintToString(lines.lines);
    test::await(std::exchange(host, nullptr)->disconnect(), 10s);
    const auto backs = lines.count("tarnwell: PICTURE BACK ");
    ASSERT_TRUE(server.start(port));
    host = startHost(server, rooms);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.count("tarnwell: PICTURE BACK ") > backs; }, 60s))
        << ::testing::PrintToString(lines.lines);
    watchingPicture = false;
    EXPECT_EQ(blackLooks, 0) << "the window went black before the new picture was there";
    surfaceTick.stop();
    pictureLook.stop();
    picturePort.reset(); // the window's picture lets go of the session before it closes
    watchAttempt = {};
    watchSilence = {};
    watchSeconds = {};
    watchAnswers = {};

    std::vector<std::string> seen;
    for (const auto& t : told)
        seen.push_back((t.anything ? "" : "(nothing) ") + t.words);
    const auto first = std::find_if(told.begin(), told.end(), [](const Shown& t) { return t.anything; });
    ASSERT_NE(first, told.end()) << "the outage was never told";
    auto end = told.end();
    if (!told.back().anything)
        --end; // the layer gone with the picture back
    ASSERT_NE(first, end);
    for (auto it = first; it != end; ++it) {
        EXPECT_TRUE(it->anything) << "the trouble layer went before the picture was back: "
                                  << ::testing::PrintToString(seen);
        EXPECT_NE(it->cause, viewer::PictureLossCause::Kind::linkLost)
            << "told as a dropped link: " << ::testing::PrintToString(seen);
    }
    EXPECT_EQ(std::prev(end)->cause, viewer::PictureLossCause::Kind::hostAnswersAgain)
        << "the host back in its room was not told as such: " << ::testing::PrintToString(seen);
    EXPECT_TRUE(test::pumpUntil([&] { return !*ctl->hostAnswersAgain; }, 5s))
        << "still told as on its way with the picture back";
    EXPECT_NE(lines.last("tarnwell: PICTURE BACK ").find("; the host stopped answering) for Studio"),
        std::string::npos)
        << lines.last("tarnwell: PICTURE BACK ");
    closeSession(ctl);
}

// The host ends the session (its person's Disconnect), and a press opens it again: the line of the
// picture back names that, not a lost link.
TEST_F(TarnwellSessionTest, APictureBackAfterTheHostEndedTheSessionNamesTheEndNotALostLink)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed && lastFrames(*ctl) > 10; }, 30s));
    const auto backs = lines.count("tarnwell: PICTURE BACK ");
    ctl->endSession("Studio disconnected this session.");
    ctl->reconnectNow(false, true);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.count("tarnwell: PICTURE BACK ") > backs; }, 30s))
        << ::testing::PrintToString(lines.lines);
    const auto back = lines.last("tarnwell: PICTURE BACK ");
    EXPECT_NE(back.find("; the session ended, and a press opened it again) for Studio"), std::string::npos)
        << back;
    closeSession(ctl);
}

TEST_F(TarnwellSessionTest, ADeletedRoomEndsTheSessionWithoutARejoin)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s));
    auto* room = server->room(server.options().room);
    ASSERT_TRUE(room);
    room->closeAll(zadivur::ROOM_DELETED);
    ASSERT_TRUE(
        test::pumpUntil([&] { return ctl->phase->kind == TarnwellController::PhaseKind::failed; }, 10s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_EQ(ctl->phase->text, "Sharing was turned off on Studio.");
    EXPECT_EQ(*ctl->endedReason, std::optional<std::string>("Sharing was turned off on Studio."));
    EXPECT_TRUE(ctl->stopped);
    EXPECT_TRUE(lines.has("tarnwell: room DISCONNECTED for Studio — "));
    EXPECT_EQ(
        lines.count("tarnwell: session ENDED by the server for Studio — Sharing was turned off on Studio."),
        1u);
    test::pumpUntil([] { return false; }, 1500ms); // a rejoin, if one were coming, would start now
    EXPECT_FALSE(lines.has("tarnwell: rejoined room"));
    // The window still shows the end; closing it stops the session.
    ctl->stop("the window closed");
    EXPECT_EQ(ctl->phase->kind, TarnwellController::PhaseKind::disconnected);
    closeSession(ctl);
}

// The server's terminal causes end the session on the road the disconnect takes, with no rejoin
// ever scheduled: the room deleted (sharing off), this seat removed (another device took over),
// its identity taken by another window.
TEST_F(TarnwellSessionTest, TerminalCausesEndTheSessionWithoutSchedulingARejoin)
{
    struct Case {
        zadivur::DisconnectReason reason;
        bool wholeRoom;
        std::string ended;
    };
    const std::vector<Case> cases {
        { zadivur::PARTICIPANT_REMOVED, false,
            "Another device took over this computer. Reconnect to take it back." },
        { zadivur::DUPLICATE_IDENTITY, false, "Another window opened the same session on this computer." },
        { zadivur::ROOM_DELETED, true, "Sharing was turned off on Studio." }, // last: the host goes too
    };
    for (const auto& c : cases) {
        lines.lines.clear();
        auto ctl = makeSession();
        ctl->start();
        ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s)) << c.ended;
        auto* room = server->room(server.options().room);
        ASSERT_TRUE(room);
        if (c.wholeRoom)
            room->closeAll(c.reason);
        else
            ASSERT_TRUE(room->removeParticipant(kViewer, c.reason)) << c.ended;
        ASSERT_TRUE(
            test::pumpUntil([&] { return ctl->phase->kind == TarnwellController::PhaseKind::failed; }, 10s))
            << c.ended << ::testing::PrintToString(lines.lines);
        EXPECT_EQ(ctl->phase->text, c.ended);
        EXPECT_FALSE(lines.has("tarnwell: reconnect attempt"))
            << c.ended << ::testing::PrintToString(lines.lines);
        ctl->stop("the window closed");
        closeSession(ctl);
    }
}

// A disconnect of no terminal cause (the server shutting this seat's connection) schedules the
// rejoin, whose reason names the room's own error as the room gave it with the change.
TEST_F(TarnwellSessionTest, ANonTerminalDisconnectRejoinsNamingTheRoomsError)
{
    auto ctl = makeSession();
    ctl->start();
    ASSERT_TRUE(test::pumpUntil([&] { return *ctl->revealed; }, 30s));
    auto* room = server->room(server.options().room);
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->removeParticipant(kViewer, zadivur::SERVER_SHUTDOWN));
    const std::string said = "tarnwell: room DISCONNECTED for Studio — ";
    ASSERT_TRUE(test::pumpUntil(
        [&] { return lines.has(said) && lines.has("tarnwell: reconnect attempt 1 for Studio "); }, 20s))
        << ::testing::PrintToString(lines.lines);
    const std::string error = lines.last(said).substr(said.size());
    EXPECT_NE(error.rfind("none", 0), 0u) << "the server's leave carried its cause";
    EXPECT_NE(
        lines.last("tarnwell: reconnect attempt 1 for Studio ").find("(terminal disconnect (" + error + "))"),
        std::string::npos)
        << ::testing::PrintToString(lines.lines);
    ctl->stop("the test ended");
    closeSession(ctl);
}

// A server that refuses this seat's credentials (a token signed with another key, as when the
// pairing service and the media server disagree): the first refusal re-mints on every leg, the
// refusal of the re-minted token ends the retries with the cause on the session's card, never a
// "still trying" wait; the person's Reconnect gives the credentials a whole new try.
TEST_F(TarnwellSessionTest, CredentialsRefusedAgainAfterAReMintEndTheRetriesWithTheCause)
{
    const std::string room = server.options().room;
    auto ctl = std::make_unique<TarnwellController>(server.url(),
        test::roomMemberToken(kViewer, room, server.options().key, "not-the-servers-key"), "Studio", [this] {
            TarnwellController::Dependencies deps;
            deps.log = lines.writer();
            deps.notices = &notices;
            deps.engineOptions.loopbackOnly = true;
            return deps;
        }());
    ctl->deviceId = "kovra-abc123";
    int reminted = 0;
    const std::string url = server.url();
    ctl->reladder = [&reminted, url, room]() -> QCoro::Task<std::optional<NativeSeatCreds>> {
        ++reminted;
        co_return NativeSeatCreds { url,
            test::roomMemberToken(kViewer + std::string("-") + std::to_string(reminted), room, "kovrakey",
                "still-not-the-servers-key"),
            "relay" };
    };
    ctl->start();
    ASSERT_TRUE(
        test::pumpUntil([&] { return ctl->phase->kind == TarnwellController::PhaseKind::failed; }, 60s))
        << ::testing::PrintToString(lines.lines);
    EXPECT_TRUE(ctl->stopped);
    ASSERT_TRUE(*ctl->endedReason);
    EXPECT_NE(
        (*ctl->endedReason)->find("Studio refused this computer's credentials (it could not verify them)"), std::string::npos)
        << **ctl->endedReason;
    // One re-mint per refusal; a loaded machine can add one for an attempt that timed out first.
    EXPECT_GE(reminted, 1);
    const int remintedBeforeReconnect = reminted;
    EXPECT_TRUE(std::any_of(lines.lines.begin(), lines.lines.end(), [](const std::string& l) {
        return l.rfind("tarnwell: attempt ", 0) == 0
            && l.find(" for Studio was REFUSED again after every leg was re-minted") != std::string::npos
            && l.find("HTTP 401") != std::string::npos; // the code the card leaves out stays in the log
    })) << ::testing::PrintToString(lines.lines);
    const std::size_t attempts = lines.count("tarnwell: hard resubscribe #");
    test::pumpUntil([] { return false; }, 3s); // a retry, if one were coming, would start now
    EXPECT_EQ(lines.count("tarnwell: hard resubscribe #"), attempts);

    ctl->reconnectNow(std::nullopt, true);
    EXPECT_FALSE(ctl->stopped);
    EXPECT_FALSE(*ctl->endedReason);
    // The card over a session the person reopened says so, not that a link dropped.
    EXPECT_EQ(viewer::surfaceStateOf(*ctl, {}, {}, viewer::Clock::system()).facts.pictureLossCause.kind,
        viewer::PictureLossCause::Kind::reopened);
    EXPECT_TRUE(test::pumpUntil([&] { return reminted > remintedBeforeReconnect; }, 30s))
        << ::testing::PrintToString(lines.lines);
    ctl->stop("the window closed");
    closeSession(ctl);
}

} // namespace
} // namespace kovra
