// Native sessions as the program puts them together (session, control channel, session window
// and its seat binding) in a room of the stand-in media server on loopback, with a host leg and a
// passive participant that records every data packet: each seat's input, clipboard and control
// traffic, by every road it leaves on, reaches the host and nobody else; the screen's 4:4:4 wish
// reaches the host inside the codec declaration, never as a verb of its own. The lease's sides on
// this computer too: the open-direct both ways, the claim on a wake, the hand-close memory. Both
// roads: the host and the observer on one peer connection, and on two.
#include "app/account/device_identity.h"
#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/ui/open/native_seat_binding.h"
#include "app/ui/session/device_strip.h"
#include "app/ui/session/session_windows.h"
#include "app/viewer/connect/grant_store.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/picture/follow_me_badge.h"
#include "app/viewer/picture/lease_seat.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/picture/tarnwell_surface.h"
#include "app/viewer/support/picture_fit.h"
#include "app/viewer/support/viewer_clock.h"
#include "app/viewer/web/clipboard_bridge.h"
#include "engine/admission/floor.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/session_admission.h"
#include "engine/control/control_host.h"
#include "engine/control/lease_notices.h"
#include "engine/input/clipboard_fidelity.h"
#include "engine/input/input_clocks.h"
#include "in_process_server.h"
#include "parlane/core/room_delegate.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/data_publish_options.h"
#include "parlane/views/video_view.h"
#include "platform/defaults.h"
#include "platform/sim/sim_pasteboard.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/host_screen_options.h"
#include "support/striped_picture.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

/// Every data packet a room receives: who sent it and its "t" (or the raw text when it is not a
/// control message).
class PacketLog : public parlane::RoomDelegate {
public:
    struct Packet {
        std::string sender;
        std::string verb;
        nlohmann::json message;
    };
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        Packet packet;
        if (p && p->identity())
            packet.sender = p->identity()->stringValue();
        packet.message = nlohmann::json::parse(data, nullptr, false);
        packet.verb = packet.message.is_object() ? packet.message.value("t", data) : data;
        std::lock_guard guard(lock_);
        packets_.push_back(std::move(packet));
    }
    std::vector<Packet> from(const std::string& sender) const
    {
        std::lock_guard guard(lock_);
        std::vector<Packet> found;
        for (const auto& p : packets_)
            if (p.sender == sender)
                found.push_back(p);
        return found;
    }
    std::set<std::string> verbsFrom(const std::string& sender) const
    {
        std::set<std::string> verbs;
        for (const auto& p : from(sender))
            verbs.insert(p.verb);
        return verbs;
    }

private:
    mutable std::mutex lock_;
    std::vector<Packet> packets_;
};

std::string printed(const std::set<std::string>& verbs)
{
    std::string text;
    for (const auto& v : verbs)
        text += v + " ";
    return text;
}

/// How many lines of the diagnostics ring (the process's) hold `text`.
long loggedCount(const std::string& text)
{
    const auto lines = DiagLog::shared().lines();
    return std::count_if(lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

/// A leg of this computer's own host side that records what it is asked to send.
class RecordingLeg final : public ControlHost {
public:
    void log(const std::string&) override { }
    void send(const std::vector<ControlOut>& out) override
    {
        std::lock_guard guard(lock_);
        sent_.insert(sent_.end(), out.begin(), out.end());
    }
    void sendLossy(std::function<QByteArray()>, const std::string&) override { }
    std::vector<ControlOut> sent() const
    {
        std::lock_guard guard(lock_);
        return sent_;
    }

private:
    mutable std::mutex lock_;
    std::vector<ControlOut> sent_;
};

/// One viewer seat: the session and its window, bound as the app binds them.
struct Seat {
    std::string identity;
    std::shared_ptr<viewer::NativeSession> session;
    std::unique_ptr<ui::SessionWindows> windows;
    // Closed (and deleted) when its session ends: held so that a closed window fails the case
    // instead of being used after its end.
    QPointer<ui::SessionWindow> window;
    std::shared_ptr<PacketLog> heard = std::make_shared<PacketLog>();

    Seat(const test::InProcessServer& server, std::string id)
        : identity(std::move(id))
    {
        viewer::NativeSession::Options options;
        options.creds = NativeSeatCreds { server.url(), server.memberToken(identity), "LAN" };
        options.deviceName = "Studio";
        options.deviceId = "kovra-abc123";
        options.engineOptions.loopbackOnly = true;
        session = viewer::NativeSession::create(std::move(options));
        session->controller().room()->add(heard);
        windows = std::make_unique<ui::SessionWindows>(nullptr);
        ui::SessionRequest request;
        request.deviceId = "kovra-abc123";
        request.name = "Studio";
        window = windows->open(request,
            [&](const ui::SessionRequest&) { return viewer::NativeSeatBinding::makePicture(session, true); });
        new viewer::NativeSeatBinding(*window, session, nullptr, true);
        session->start();
    }
    ~Seat()
    {
        session->controller().room()->remove(heard);
        windows.reset(); // closes the window, which stops the session
        // The stop's leave waits (up to 3 s) for the last input's answer; a case ends once it has
        // left and nothing holds the session, so no wait is still running when the program exits.
        const std::weak_ptr<viewer::NativeSession> ended = session;
        session.reset();
        EXPECT_TRUE(test::pumpUntil([&] { return ended.expired(); }, 10s))
            << identity << "'s session is still held after its leave";
    }

    /// Something of every kind a seat sends, by each road out of the session.
    void sendEverything()
    {
        // The input view's packets (the channel's input rules).
        session->transmit({ { "t", "key" }, { "code", 35 }, { "down", true }, { "flags", 0 } }, true);
        session->transmit({ { "t", "key" }, { "code", 35 }, { "down", false }, { "flags", 0 } }, true);
        session->transmit({ { "t", "text" }, { "s", "pw" } }, true);
        session->transmit({ { "t", "move" }, { "x", 0.25 }, { "y", 0.5 } }, true);
        session->transmit({ { "t", "click" }, { "x", 0.25 }, { "y", 0.5 }, { "n", 1 } }, true);
        session->transmit({ { "t", "scroll" }, { "dx", 0 }, { "dy", -3 } }, true);
        session->transmit({ { "t", "releaseModifiers" } }, true);
        // The key and gesture taps, and a window seat's input.
        session->keyFromTap(13, true, 0, false);
        session->keyFromTap(13, false, 0, false);
        EXPECT_TRUE(session->jsonFromTap(R"({"t":"swipe","dir":"left"})"));
        session->sendWindowInput({ { "t", "click" }, { "x", 0.1 }, { "y", 0.1 } }, 42, std::nullopt);
        // The screen's control texts and clipboard pushes (its bridge's road).
        if (!window) {
            ADD_FAILURE() << identity << "'s window closed: its session ended early";
            return;
        }
        const auto bridge = window->screen().bridge();
        for (const char* text :
            { R"({"t":"quality","maxDim":1920,"cropDim":0})", R"({"t":"fps","target":30})",
                R"({"t":"budget","mbps":12})", R"({"t":"viewSize","w":1280,"h":800})",
                R"({"t":"chroma444","on":true})", R"({"t":"clip","s":"secret-clip"})",
                R"({"t":"chunk","id":"c1","i":0,"n":1,"d":"c2VjcmV0"})" })
            EXPECT_TRUE(bridge->nativeSend(text)) << text;
        // The channel's direct writers and the controller's own messages.
        session->takeControlFromCard();
        session->channel().sendClaim(0.1, false, "test");
        session->floorHello();
        session->syncRemoteCursor("test");
    }
};

class NativeSessionRoomTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        parlane::RoomOptions roomOptions;
        roomOptions.singlePeerConnection = GetParam();
        host = rooms.make(hostHeard, std::nullopt, roomOptions);
        rooms.connect(*host, server.memberToken("mac-host-abc123"));
        auto track = parlane::LocalVideoTrack::createBufferTrack("screen",
            parlane::Track::Source::screenShareVideo, parlane::BufferCaptureOptions({ 320, 240 }, 30), false);
        auto capturer = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        QObject::connect(&feeder, &QTimer::timeout, [capturer, this] {
            capturer->capture(
                paint(picture++), parlane::VideoCapturer::createTimeStampNs(), parlane::VideoRotation::_0);
        });
        feeder.start(33);
        screen = test::await(host->localParticipant()->publish(track, test::hostScreenPublishOptions()), 20s);
        observer = rooms.make(observerHeard, std::nullopt, roomOptions);
        rooms.connect(*observer, server.memberToken("lan-viewer-observer"));
    }
    void TearDown() override
    {
        feeder.stop();
        rooms.close();
    }

    /// A control message from the host to one seat.
    void sendFromHost(const nlohmann::json& message, const std::string& to)
    {
        parlane::detachedDiscarding([room = host, payload = QByteArray::fromStdString(message.dump()), to](
                                        parlane::CancelToken) -> QCoro::Task<void> {
            const parlane::DataPublishOptions options(
                std::nullopt, { parlane::ParticipantIdentity(to) }, std::string("control"), true);
            auto publishing = room->localParticipant()->publish(payload, options);
            co_await publishing;
        });
    }

    test::TempHome home;
    test::InProcessServer server;
    test::ServerTestRooms rooms { server };
    std::shared_ptr<PacketLog> hostHeard = std::make_shared<PacketLog>();
    std::shared_ptr<PacketLog> observerHeard = std::make_shared<PacketLog>();
    std::shared_ptr<parlane::Room> host;
    std::shared_ptr<parlane::Room> observer;
    QTimer feeder;
    int picture = 0;
    /// The host's screen picture for the feeder's `n`th frame.
    std::function<platform::PixelBuffer::Ptr(int)> paint = test::stripedPicture;
    std::shared_ptr<parlane::LocalTrackPublication> screen;
};

TEST_P(NativeSessionRoomTest, EachSeatIsHeardByTheHostAloneAndItsChromaWishInsideTheDeclaration)
{
    // The first seat alone with the host, then a second beside it.
    std::vector<std::unique_ptr<Seat>> seats;
    seats.push_back(std::make_unique<Seat>(server, "mac-viewer-0A1B2C3D-11111111"));
    ASSERT_TRUE(test::pumpUntil([&] { return seats[0]->session->live(); }, 30s));
    seats.push_back(std::make_unique<Seat>(server, "lan-viewer-22222222"));
    ASSERT_TRUE(test::pumpUntil([&] { return seats[1]->session->live(); }, 30s));
    for (auto& seat : seats)
        seat->sendEverything();

    const std::set<std::string> expected { "key", "text", "move", "click", "scroll", "releaseModifiers",
        "swipe", "coh.input", "quality", "fps", "budget", "viewSize", "clip", "chunk", "floor", "claim",
        "cursor", "cap" };
    for (const auto& seat : seats) {
        SCOPED_TRACE(seat->identity);
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                const auto heard = hostHeard->verbsFrom(seat->identity);
                return std::includes(heard.begin(), heard.end(), expected.begin(), expected.end());
            },
            20s))
            << "the host heard: " << printed(hostHeard->verbsFrom(seat->identity));
        // The 4:4:4 wish is declared with the codec capability.
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                for (const auto& p : hostHeard->from(seat->identity))
                    if (p.verb == "cap" && p.message.value("chroma444", false))
                        return true;
                return false;
            },
            10s));
    }
    test::pumpUntil([] { return false; }, 1s); // stragglers, if any, arrive

    for (const auto& seat : seats) {
        SCOPED_TRACE(seat->identity);
        EXPECT_FALSE(hostHeard->verbsFrom(seat->identity).contains("chroma444"))
            << "the wish is a field of the declaration, not a verb";
        EXPECT_EQ(printed(observerHeard->verbsFrom(seat->identity)), "")
            << "a passive participant hears nothing";
        for (const auto& other : seats) {
            if (other == seat)
                continue;
            EXPECT_EQ(printed(other->heard->verbsFrom(seat->identity)), "") << "nor does another viewer";
        }
    }
    seats.clear();
}

// A key still down when the session ends goes up at the host, though the seat's media link is
// slower than its signalling (a loaded machine's data channel), where the leave would overtake it.
// An open session is the device's adoptable seat: a later open of the same device hands it fresh
// credentials instead of opening a second window, and the host gateway's "/showing" sees it.
TEST_P(NativeSessionRoomTest, AnOpenSessionIsTheDevicesSeatUntilItStops)
{
    auto seat = std::make_unique<Seat>(server, "mac-viewer-0A1B2C3D-33333333");
    EXPECT_TRUE(OpenSeats::shared().hasAdoptableSeat("kovra-abc123"));
    EXPECT_TRUE(OpenSeats::shared().isShowing("abc123"));
    seat->session->stop("the test ends");
    EXPECT_FALSE(OpenSeats::shared().hasAdoptableSeat("kovra-abc123"));
    EXPECT_FALSE(OpenSeats::shared().isShowing("abc123"));
}

TEST_P(NativeSessionRoomTest, AKeyDownWhenTheSessionEndsGoesUpAtTheHostThoughItsLinkIsSlow)
{
    const std::string identity = "lan-viewer-33333333";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    const auto heardKey = [&](bool down) {
        for (const auto& p : hostHeard->from(identity))
            if (p.verb == "key" && p.message.value("code", 0) == 38 && p.message.value("down", !down) == down)
                return true;
        return false;
    };
    seat->session->keyFromTap(38, true, 0x100000, false);
    ASSERT_TRUE(test::pumpUntil([&] { return heardKey(true); }, 20s));

    // The host answers pings as a host leg does.
    size_t answered = 0;
    const auto answerPings = [&] {
        const auto packets = hostHeard->from(identity);
        for (; answered < packets.size(); ++answered) {
            if (packets[answered].verb != "ping")
                continue;
            nlohmann::json pong { { "t", "pong" } };
            if (packets[answered].message.contains("n"))
                pong["n"] = packets[answered].message["n"];
            parlane::detachedDiscarding([room = host, payload = QByteArray::fromStdString(pong.dump()),
                                            to = identity](parlane::CancelToken) -> QCoro::Task<void> {
                const parlane::DataPublishOptions options(
                    std::nullopt, { parlane::ParticipantIdentity(to) }, std::string("control"), true);
                auto publishing = room->localParticipant()->publish(payload, options);
                co_await publishing;
            });
        }
    };
    std::string error;
    auto* room = server->room(server.options().room);
    ASSERT_TRUE(room);
    ASSERT_TRUE(
        room->control({ { "action", "impair" }, { "identity", identity }, { "delay_ms", 400 } }, error))
        << error;
    // The window closes with the key held: the up owed goes out as the session stops.
    seat->session->onStopping = [session = seat->session.get()] { session->keyFromTap(38, false, 0, false); };
    seat->windows.reset();
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            answerPings();
            return heardKey(false);
        },
        15s))
        << "the key stayed down on the host";
    EXPECT_TRUE(test::pumpUntil([&] { return seat->session->left(); }, 15s));
    // The closing ping and the owed key-up went to the host alone too.
    EXPECT_EQ(printed(observerHeard->verbsFrom(identity)), "") << "a passive participant hears nothing";
}

// A host generation that joins while the seat is live knows nothing of it: the seat declares its
// codec again and says hello on the floor, though the earlier generation had acknowledged both,
// and its window says again the quality the person chose, down to its budget (which, unlike the
// tier, no automatic step sends). The window's own passes from its connect are over but for the
// last one by then, so two budgets heard are the window's answer to the new generation.
TEST_P(NativeSessionRoomTest, AHostGenerationThatJoinsHearsTheCodecAndTheFloorAgain)
{
    const std::string identity = "lan-viewer-44444444";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& p : hostHeard->from(identity))
                if (p.verb == "cap")
                    return true;
            return false;
        },
        20s));
    // The host lists the seat as declared, so the declarations stop. Like a host, it lists the
    // seat again after each declaration: one that lands while the seat starts its declaring over
    // (its chroma wish changes as the window goes full screen) is not an answer to it.
    const nlohmann::json occupants { { "t", "occupants" }, { "codec", "h264" },
        { "list", nlohmann::json::array({ { { "id", identity }, { "h265", true } } }) } };
    const auto declarations = [&] {
        int n = 0;
        for (const auto& p : hostHeard->from(identity))
            n += p.verb == "cap";
        return n;
    };
    int listedFor = 0;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            if (seat->session->channel().state().h265.acknowledged)
                return true;
            if (const int heard = declarations(); heard > listedFor) {
                listedFor = heard;
                sendFromHost(occupants, identity);
            }
            return false;
        },
        20s));
    test::pumpUntil([] { return false; }, 5s); // the join's own floor and pointer retries are over

    auto nextHeard = std::make_shared<PacketLog>();
    parlane::RoomOptions roomOptions;
    roomOptions.singlePeerConnection = GetParam();
    auto next = rooms.make(nextHeard, std::nullopt, roomOptions);
    rooms.connect(*next, server.memberToken("mac-host-abc123-next"));
    const auto budgets = [&] {
        int n = 0;
        for (const auto& p : nextHeard->from(identity))
            n += p.verb == "budget";
        return n;
    };
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            const auto heard = nextHeard->verbsFrom(identity);
            return heard.contains("cap") && heard.contains("floor") && budgets() >= 2;
        },
        20s))
        << "the new generation heard: " << printed(nextHeard->verbsFrom(identity));
    seat.reset();
}

// A 320x240 picture of one colour.
platform::PixelBuffer::Ptr plainScreenPicture(QColor colour)
{
    auto buffer = platform::PixelBuffer::create(320, 240, platform::PixelFormat::Bgra);
    for (int y = 0; y < 240; ++y) {
        auto* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < 320; ++x) {
            row[x * 4 + 0] = std::uint8_t(colour.blue());
            row[x * 4 + 1] = std::uint8_t(colour.green());
            row[x * 4 + 2] = std::uint8_t(colour.red());
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

// The host moves its screen onto a new track (as it does for the codec a seat declares): the old
// track goes before the new one has sent a frame. The seat's picture keeps the old track's last
// picture through the gap, black at no moment, until the new track's first frame replaces it.
// A screen track whose frames come green once a second, as from a screen that changes little, so a
// gap before its first one shows would last.
struct SlowGreenScreen {
    std::shared_ptr<parlane::LocalVideoTrack> track = parlane::LocalVideoTrack::createBufferTrack("screen",
        parlane::Track::Source::screenShareVideo, parlane::BufferCaptureOptions({ 320, 240 }, 30), false);
    std::shared_ptr<parlane::BufferCapturer> capturer
        = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
    std::unique_ptr<QTimer> feeder = std::make_unique<QTimer>();
    void start() const
    {
        QObject::connect(feeder.get(), &QTimer::timeout, [c = capturer] {
            c->capture(plainScreenPicture(Qt::green), parlane::VideoCapturer::createTimeStampNs(),
                parlane::VideoRotation::_0);
        });
        feeder->start(1000);
    }
};

TEST_P(NativeSessionRoomTest, AScreenMovedOntoANewTrackKeepsItsLastPictureUntilTheNewTracksFirstFrame)
{
    paint = [](int) { return plainScreenPicture(Qt::red); };
    auto seat = std::make_unique<Seat>(server, "lan-viewer-55555555");
    // The session's picture (the view has no meta-object of its own to look it up by).
    parlane::VideoView* view = nullptr;
    for (auto* widget : seat->window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<parlane::VideoView*>(widget); found && !view)
            view = found;
    ASSERT_TRUE(view);
    // The colour at the middle of the seat's picture, where the host's screen lies in any fit.
    const auto middle = [&] {
        const QImage shot = view->grab().toImage();
        return shot.isNull() ? QColor() : QColor(shot.pixel(shot.width() / 2, shot.height() / 2));
    };
    const auto near = [](QColor got, QColor want) {
        return std::abs(got.red() - want.red()) + std::abs(got.green() - want.green())
            + std::abs(got.blue() - want.blue())
            < 90;
    };
    ASSERT_TRUE(test::pumpUntil([&] { return near(middle(), Qt::red); }, 30s))
        << "the first track's picture never showed: " << middle().name().toStdString();

    feeder.stop();
    test::await(host->localParticipant()->unpublish(screen), 20s);
    ASSERT_TRUE(test::pumpUntil([&] { return !seat->session->videoTrack() && !view->track(); }, 20s))
        << "the seat kept the gone track";
    // Meanwhile the person picks another fit in the View menu (as the window going full screen
    // does, the picture is laid out again).
    const viewer::PictureFitMode fitWas = viewer::PictureFit::shared().mode();
    const auto restoreFit = qScopeGuard([fitWas] { viewer::PictureFit::shared().set(fitWas); });
    viewer::PictureFit::shared().set(
        fitWas == viewer::PictureFitMode::fill ? viewer::PictureFitMode::fit : viewer::PictureFitMode::fill);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(near(middle(), Qt::red))
        << "the picture went with its track: " << middle().name().toStdString();

    // The new track: its frames replace the old picture, and what shows meanwhile is the old one.
    // They come once a second, as from a screen that changes little, so a gap before the first
    // one shows would last.
    const SlowGreenScreen next;
    ASSERT_TRUE(next.capturer);
    next.start();
    test::await(host->localParticipant()->publish(next.track, test::hostScreenPublishOptions()), 20s);
    std::vector<std::string> between;
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            const QColor got = middle();
            if (!near(got, Qt::red) && !near(got, Qt::green))
                between.push_back(got.name().toStdString());
            return near(got, Qt::green);
        },
        20s))
        << "the new track's picture never showed: " << middle().name().toStdString();
    EXPECT_TRUE(between.empty()) << "shown between the two pictures: " << ::testing::PrintToString(between);
    seat.reset();
}

// The host moves its screen onto a new track right after the seat joined (for the codec the seat
// declared at connect), before the window's picture took the first track: none of its frames
// reached the picture, so there is no last picture to keep. The connect card stays until the new
// track's first frame is in the picture, black at no moment, and the first-picture lines come with
// that picture and time it.
TEST_P(NativeSessionRoomTest,
    AScreenMovedOntoANewTrackBeforeThePictureTookTheFirstKeepsTheConnectCardUntilItsFrame)
{
    paint = [](int) { return plainScreenPicture(Qt::red); };
    auto seat = std::make_unique<Seat>(server, "lan-viewer-66666666");
    parlane::VideoView* view = nullptr;
    for (auto* widget : seat->window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<parlane::VideoView*>(widget); found && !view)
            view = found;
    auto* surface = seat->window->findChild<viewer::TarnwellSurface*>();
    ASSERT_TRUE(view && surface);
    // The window takes the session's track on its refresh, a quarter of a second apart: that round
    // is held here until the first track has gone, as it comes too late on a host that swaps at once.
    QTimer* refresh = nullptr;
    for (auto* timer : surface->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        if (timer->interval() == 250)
            refresh = timer;
    ASSERT_TRUE(refresh);
    refresh->stop();
    const auto middle = [&] {
        const QImage shot = view->grab().toImage();
        return shot.isNull() ? QColor() : QColor(shot.pixel(shot.width() / 2, shot.height() / 2));
    };
    const auto green = [](QColor got) { return got.green() > 160 && got.red() < 90 && got.blue() < 90; };
    // At every look: what the window shows once its connect card is gone, and what the picture
    // held when each line that says a picture is shown first appeared.
    const std::vector<std::string> said { "tarnwell: FIRST PICTURE", "tarnwell: revealed after",
        "viewer: FIRST PICTURE" };
    std::map<std::string, long> before;
    for (const auto& line : said)
        before[line] = loggedCount(line);
    std::map<std::string, std::string> saidOver;
    std::vector<std::string> black;
    const auto look = [&] {
        const QColor got = middle();
        for (const auto& line : said)
            if (!saidOver.contains(line) && loggedCount(line) > before[line])
                saidOver[line] = green(got) ? "the picture" : got.name().toStdString();
        const bool card = surface->scrim() && surface->scrim()->isVisible();
        if (!card && !green(got))
            black.push_back(got.name().toStdString());
        return !card && green(got);
    };
    const auto& controller = seat->session->controller();
    ASSERT_TRUE(
        test::pumpUntil([&] { return look(), controller.pictureGate().snapshot().first.has_value(); }, 30s))
        << "the first track's frames never came";
    ASSERT_FALSE(view->track()) << "the picture took the first track";

    feeder.stop();
    test::await(host->localParticipant()->unpublish(screen), 20s);
    ASSERT_TRUE(test::pumpUntil([&] { return look(), !seat->session->videoTrack(); }, 20s))
        << "the seat kept the gone track";
    refresh->start();

    // The new track's frames come once a second, as from a screen that changes little.
    const SlowGreenScreen next;
    ASSERT_TRUE(next.capturer);
    const double nextAt = viewer::Clock::system().uptime();
    next.start();
    test::await(host->localParticipant()->publish(next.track, test::hostScreenPublishOptions()), 20s);
    EXPECT_TRUE(test::pumpUntil([&] { return look() && saidOver.size() == said.size(); }, 20s))
        << "the new track's picture never replaced the connect card: " << middle().name().toStdString();
    EXPECT_TRUE(black.empty()) << "shown after the connect card went: " << ::testing::PrintToString(black);
    for (const auto& line : said)
        EXPECT_EQ(saidOver[line], "the picture") << "\"" << line << "\" was written over no picture";
    // Timed from the connect to the new track's frame (its first comes a second after the feeder
    // starts), not to the first track's unseen ones.
    std::string first;
    for (const auto& line : DiagLog::shared().lines())
        if (line.find("tarnwell: FIRST PICTURE ") != std::string::npos)
            first = line;
    const auto at = first.find("FIRST PICTURE ");
    ASSERT_TRUE(at != std::string::npos && controller.connectStartedAt);
    EXPECT_GE(std::stod(first.substr(at + 14)), nextAt + 0.5 - *controller.connectStartedAt) << first;
    seat.reset();
}

// The seat's own room reconnecting is the other road by which the host may have lost the seat:
// back in the connected state, the window says the chosen quality again. The connect's own
// passes but its last are over once two budgets were heard, so two more are the reconnect's.
TEST_P(NativeSessionRoomTest, AReconnectedRoomSaysTheChosenQualityAgain)
{
    const std::string identity = "lan-viewer-55555555";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    const auto budgets = [&] {
        int n = 0;
        for (const auto& p : hostHeard->from(identity))
            n += p.verb == "budget";
        return n;
    };
    ASSERT_TRUE(test::pumpUntil([&] { return budgets() >= 2; }, 20s));
    const int before = budgets();
    auto room = seat->session->controller().room();
    test::await(
        room->debug_simulate(parlane::SimulateScenario { parlane::SimulateScenario::Kind::quickReconnect }),
        30s);
    ASSERT_TRUE(
        test::pumpUntil([&] { return room->connectionState() == parlane::ConnectionState::connected; }, 30s));
    EXPECT_TRUE(test::pumpUntil([&] { return budgets() >= before + 2; }, 20s))
        << "budgets heard after the reconnect: " << budgets() - before;
    seat.reset();
}

// A clipboard push made before the session has its road is held by the window's bridge; the road
// opening sends it at once. The bridge's clock stands still, so its own resend never comes due
// again after its first try: only the road coming up can send the held push.
TEST_P(NativeSessionRoomTest, AClipboardPushHeldBeforeTheJoinGoesWhenTheRoadOpens)
{
    const std::string identity = "lan-viewer-66666666";
    viewer::NativeSession::Options options;
    options.creds = NativeSeatCreds { server.url(), server.memberToken(identity), "LAN" };
    options.deviceName = "Studio";
    options.deviceId = "kovra-abc123";
    options.engineOptions.loopbackOnly = true;
    auto session = viewer::NativeSession::create(std::move(options));

    viewer::web::ClipboardBridge::Ports ports;
    auto board = std::make_shared<platform::SimPasteboard>();
    board->setContent({ { "text/plain", "held-clip" } });
    ports.board = board;
    PasteFidelity trail;
    ports.notes = &trail;
    ports.now = [] { return 1'800'000'000.0; };
    ports.sharingOn = [] { return true; };
    auto bridge = std::make_shared<viewer::web::ClipboardBridge>(ports);
    bridge->nativeSend = [weak = std::weak_ptr<viewer::NativeSession>(session)](const std::string& json) {
        const auto held = weak.lock();
        return held && held->sendClipJSON(json);
    };
    session->setClipboard(bridge);
    EXPECT_FALSE(bridge->sendClipboard(true, true)) << "no road yet: the push is held";

    session->start();
    const auto clipHeard = [&] {
        for (const auto& p : hostHeard->from(identity))
            if (p.verb == "clip" && p.message.value("s", "") == "held-clip")
                return true;
        return false;
    };
    EXPECT_TRUE(test::pumpUntil(clipHeard, 30s))
        << "the host heard: " << printed(hostHeard->verbsFrom(identity));
    session->stop("the test ends");
    EXPECT_TRUE(test::pumpUntil([&] { return session->left(); }, 15s));
    const std::weak_ptr<viewer::NativeSession> ended = session;
    session.reset();
    EXPECT_TRUE(test::pumpUntil([&] { return ended.expired(); }, 10s))
        << "the session is still held after its leave";
}

// ---- follow-me, the watching report and the fit preference ----

/// Sends `message` from the host leg to the seat `to` on the control topic.
void hostSays(
    const std::shared_ptr<parlane::Room>& host, const std::string& to, const nlohmann::json& message)
{
    parlane::detachedDiscarding([room = host, payload = QByteArray::fromStdString(message.dump()), to](
                                    parlane::CancelToken) -> QCoro::Task<void> {
        const parlane::DataPublishOptions options(
            std::nullopt, { parlane::ParticipantIdentity(to) }, std::string("control"), true);
        auto publishing = room->localParticipant()->publish(payload, options);
        co_await publishing;
    });
}

/// The item of the window's menu `menuTitle` whose text ends with `item` (check marks come first),
/// after the menu was built as it is when it opens.
QAction* menuItem(ui::SessionWindow& window, const QString& menuTitle, const QString& item)
{
    for (QAction* top : window.menuBar()->actions()) {
        QMenu* menu = top->menu();
        if (!menu || top->text() != menuTitle)
            continue;
        emit menu->aboutToShow();
        for (QAction* action : menu->actions())
            if (action->text().endsWith(item))
                return action;
    }
    return nullptr;
}

/// How many "watching" reports with `on` the host heard from `identity`.
size_t watchingReports(const PacketLog& heard, const std::string& identity, bool on)
{
    size_t n = 0;
    for (const auto& p : heard.from(identity))
        if (p.verb == "watching" && p.message.value("on", !on) == on)
            ++n;
    return n;
}

// A floor notice naming another of the person's computers parks the window: its badge shows and
// the host is told this seat does not watch; a notice without a holder, or the Session menu's
// follow-me switch turned off, makes it live again and the host hears it watches.
TEST_P(NativeSessionRoomTest, FollowMeParksTheWindowWhileAnotherOfThePersonsComputersDrives)
{
    const std::string identity = "mac-viewer-0A1B2C3D-77777777";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    auto& controller = seat->session->controller();
    hostSays(host, identity, { { "t", "displays" }, { "caps", { "watching", "floor" } } });
    ASSERT_TRUE(test::pumpUntil([&] { return controller.hostCaps.contains("watching"); }, 20s));
    ASSERT_TRUE(test::pumpUntil([&] { return *controller.revealed; }, 20s));
    const auto badge = [&] { return seat->window->findChild<ui::FollowMeParkedBadge*>(); };
    ASSERT_EQ(badge(), nullptr);

    // The person drives the host from their laptop.
    const nlohmann::json laptop { { "t", "floor" }, { "holder", "mac-viewer-0A1B2C3D-99999999" },
        { "name", "MacBook Air" } };
    hostSays(host, identity, laptop);
    EXPECT_TRUE(test::pumpUntil([&] { return seat->session->followParked() && badge(); }, 20s));
    EXPECT_EQ(seat->session->surfaceState().facts.followParkedFor, std::optional<std::string>("MacBook Air"));
    EXPECT_TRUE(test::pumpUntil([&] { return watchingReports(*hostHeard, identity, false) == 1; }, 10s))
        << "the host was not told this seat stopped watching";

    // Nobody holds the floor any more.
    hostSays(host, identity, { { "t", "floor" } });
    EXPECT_TRUE(test::pumpUntil([&] { return !seat->session->followParked() && !badge(); }, 20s));
    EXPECT_TRUE(test::pumpUntil([&] { return watchingReports(*hostHeard, identity, true) >= 2; }, 10s))
        << "the host was not told this seat watches again (after the join's own word)";
    const auto watchingAgain = watchingReports(*hostHeard, identity, true);

    // Parked again, then the Session menu's switch lets the window go at once, and back.
    hostSays(host, identity, laptop);
    ASSERT_TRUE(test::pumpUntil([&] { return watchingReports(*hostHeard, identity, false) == 2; }, 20s));
    QAction* follow = menuItem(*seat->window, "Session", "Follow Me Between Your Macs");
    ASSERT_NE(follow, nullptr);
    EXPECT_TRUE(follow->isChecked()) << "follow-me is on until the person turns it off";
    follow->trigger();
    EXPECT_FALSE(seat->session->followParked()) << "the switch turned off leaves the window parked";
    EXPECT_TRUE(test::pumpUntil(
        [&] { return watchingReports(*hostHeard, identity, true) == watchingAgain + 1 && !badge(); }, 10s));
    follow = menuItem(*seat->window, "Session", "Follow Me Between Your Macs");
    ASSERT_NE(follow, nullptr);
    EXPECT_FALSE(follow->isChecked());
    follow->trigger();
    EXPECT_TRUE(seat->session->followParked()) << "the switch turned on again re-reads the floor";

    // The person's hands at this computer take the window back.
    seat->session->transmit({ { "t", "key" }, { "code", 0 }, { "down", true }, { "flags", 0 } }, true);
    seat->session->transmit({ { "t", "key" }, { "code", 0 }, { "down", false }, { "flags", 0 } }, true);
    EXPECT_FALSE(seat->session->followParked()) << "typing here left the window parked";
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& p : hostHeard->from(identity))
                if (p.verb == "floor" && p.message.value("a", "") == "take")
                    return true;
            return false;
        },
        10s))
        << "the seat did not take the floor it drives";
    seat.reset();
}

// The fit of the other computer to this window: the host hears this computer's idle time right
// before the ask, and the View menu's switch turned off takes the fit down on the host; while it
// is off nothing more is asked.
TEST_P(NativeSessionRoomTest, TheFitAskComesWithTheIdleReportAndTheViewMenuSwitchTakesItDown)
{
    const std::string identity = "mac-viewer-0A1B2C3D-88888888";
    HardwareInputClock::resetForTest(true);
    const auto names = [](std::int64_t) -> std::optional<std::string> { return std::nullopt; };
    HardwareInputClock::note(
        HardwareInputClock::EventType::mouseMoved, 0, 0, viewer::Clock::system().uptime(), names);
    // A window that opens in full screen asks nothing for its first seconds.
    platform::Defaults::standard().setBool("viewer_fullscreen_default", false);
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    // Sized to the first picture first, then above the smallest screen worth shaping.
    ASSERT_TRUE(test::pumpUntil([&] { return *seat->session->controller().revealed; }, 20s));
    test::pumpUntil([] { return false; }, 500ms);
    seat->window->window()->resize(1400, 900); // the tab host when the window is a tab
    hostSays(host, identity, { { "t", "displays" }, { "caps", { "fitMac", "floor", "hereIdle" } } });
    const auto firstAsk = [&]() -> std::optional<size_t> {
        const auto packets = hostHeard->from(identity);
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].verb == "fitScreen" && packets[i].message.value("on", false))
                return i;
        return std::nullopt;
    };
    // The presence report's own first word, before this seat may ask.
    ASSERT_TRUE(test::pumpUntil([&] { return hostHeard->verbsFrom(identity).contains("hereIdle"); }, 20s));
    ASSERT_FALSE(firstAsk()) << "asked before this seat held the floor";
    const auto idleReports = [&](size_t before) {
        const auto packets = hostHeard->from(identity);
        return std::count_if(packets.begin(), packets.begin() + std::min(before, packets.size()),
            [](const auto& p) { return p.verb == "hereIdle"; });
    };
    const auto presenceReports = idleReports(hostHeard->from(identity).size()); // the next is 10 s away
    hostSays(host, identity, { { "t", "floor" }, { "holder", identity }, { "name", "Studio" } });
    ASSERT_TRUE(test::pumpUntil([&] { return firstAsk().has_value(); }, 20s));
    EXPECT_GT(idleReports(*firstAsk()), presenceReports)
        << "the ask went without this computer's idle report";

    const auto fitScreens = [&](bool on) {
        size_t n = 0;
        for (const auto& p : hostHeard->from(identity))
            n += p.verb == "fitScreen" && p.message.value("on", !on) == on;
        return n;
    };
    QAction* fit = menuItem(*seat->window, "View", "Fit the Other Computer to This Screen");
    ASSERT_NE(fit, nullptr);
    fit->trigger();
    EXPECT_TRUE(test::pumpUntil([&] { return fitScreens(false) == 1; }, 10s)) << "the host kept the fit";
    const auto lines = DiagLog::shared().lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("tarnwell: fitScreen off (View menu) for Studio") != std::string::npos;
    }));
    // Switched off, the tick asks nothing, though the window changes shape.
    const auto asked = fitScreens(true);
    seat->window->window()->resize(1500, 950);
    test::pumpUntil([] { return false; }, 4s);
    EXPECT_EQ(fitScreens(true), asked);
    EXPECT_EQ(fitScreens(false), 1u) << "nothing was up to take down twice";

    // Switched on again, the next tick asks afresh.
    menuItem(*seat->window, "View", "Fit the Other Computer to This Screen")->trigger();
    EXPECT_EQ(seat->session->channel().state().fit.asks, 0);
    HardwareInputClock::resetForTest(false);
    seat.reset();
}

// While this computer is driven from elsewhere (here: input Kovra posted), a window to a host that
// holds the lease goes dark, and a person's hands here bring it back, on the session's own tick.
TEST_P(NativeSessionRoomTest, ThisComputerDrivenFromElsewhereDarkensTheLeaseWindowUntilHandsReturn)
{
    auto seat = std::make_unique<Seat>(server, "lan-viewer-55555555");
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    seat->session->channel().state().hostCaps.insert("lease");
    // The diagnostics ring is the process's: only lines after this point count.
    const auto count = [](const std::string& text) {
        const auto lines = DiagLog::shared().lines();
        return std::count_if(lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const std::string dark = "lease: this computer is being driven through Kovra; window to Studio goes dark and "
                             "drives nothing onward (rule B)";
    const std::string back
        = "lease: this computer is back in a person's hands; window to Studio follows the lease again";
    const auto darkBefore = count(dark), backBefore = count(back);
    const auto names = [](std::int64_t) -> std::optional<std::string> { return std::nullopt; };
    HardwareInputClock::resetForTest(true);
    constexpr std::int64_t kovraMark = 0x4B4F5652; // what the injector stamps on its events
    HardwareInputClock::note(
        HardwareInputClock::EventType::mouseMoved, 4242, kovraMark, viewer::Clock::system().uptime(), names);
    EXPECT_TRUE(test::pumpUntil([&] { return count(dark) > darkBefore; }, 10s));
    HardwareInputClock::note(
        HardwareInputClock::EventType::mouseMoved, 0, 0, viewer::Clock::system().uptime(), names);
    EXPECT_TRUE(test::pumpUntil([&] { return count(back) > backBefore; }, 10s));
    HardwareInputClock::resetForTest(false);
    seat.reset();
}

// A host that offers the lease as the backbone: the seat tells it which computer this is, and
// this computer remembers the backbone for the cold open and the host panel.
TEST_P(NativeSessionRoomTest, AHostOfferingTheLeaseHearsWhichComputerThisIsAndIsRememberedAsTheBackbone)
{
    const std::string identity = "lan-viewer-66666666";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    const nlohmann::json displays { { "t", "displays" }, { "caps", { "lease", "backbone", "floor" } } };
    parlane::detachedDiscarding([room = host, payload = QByteArray::fromStdString(displays.dump()),
                                    to = identity](parlane::CancelToken) -> QCoro::Task<void> {
        const parlane::DataPublishOptions options(
            std::nullopt, { parlane::ParticipantIdentity(to) }, std::string("control"), true);
        auto publishing = room->localParticipant()->publish(payload, options);
        co_await publishing;
    });
    std::optional<std::string> did;
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& p : hostHeard->from(identity))
                if (p.verb == "leaseStatus")
                    did = p.message.value("did", "");
            return did.has_value();
        },
        20s));
    EXPECT_EQ(did, account::DeviceIdentity::id());
    const auto settings = platform::Defaults::standard();
    EXPECT_EQ(settings.string("lease_backbone_host"), std::optional<std::string>("kovra-abc123"));
    EXPECT_EQ(settings.string("lease_backbone_name"), std::optional<std::string>("Studio"));
    seat.reset();
}

// A host that asks this seat to open another host directly, for a click this seat just sent:
// opened through the focus link only where this computer holds a pairing grant for that host.
TEST_P(NativeSessionRoomTest, AnOpenDirectForThisSeatsClickOpensTheHostOnlyWhereAGrantIsHeld)
{
    // This computer's grants, kept in memory.
    auto services = GrantStore::Services::standard();
    auto items = std::make_shared<std::map<std::string, std::string>>();
    services.read = [items](const std::string& account) {
        const auto found = items->find(account);
        return found == items->end() ? account::ItemRead {}
                                     : account::ItemRead { found->second, platform::KeychainStatus::success };
    };
    services.write = [items](const std::string& account, const std::string& value) {
        (*items)[account] = value;
        return true;
    };
    GrantStore::replaceShared(std::make_unique<GrantStore>(services));
    std::vector<std::string> opened;
    const auto watch = viewer::NotificationCenter::shared().observe("kovraOpenLink", std::nullopt,
        [&](const viewer::Notification& n) { opened.push_back(n.object.value_or("")); });

    const std::string identity = "lan-viewer-77777777";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    seat->session->channel().state().hostCaps.insert("lease");
    // A click goes out numbered; the host answers it with an open-direct for another host.
    const auto clickAnswered = [&] {
        std::optional<int64_t> number;
        const size_t before = hostHeard->from(identity).size();
        seat->session->transmit({ { "t", "click" }, { "x", 0.5 }, { "y", 0.5 }, { "n", 1 } }, true);
        test::pumpUntil(
            [&] {
                const auto packets = hostHeard->from(identity);
                for (size_t i = before; i < packets.size(); ++i)
                    if (packets[i].verb == "click" && packets[i].message.contains("cn"))
                        number = packets[i].message["cn"].get<int64_t>();
                return number.has_value();
            },
            10s);
        if (number)
            sendFromHost({ { "t", "openDirect" }, { "host", "far-host-1" }, { "click", *number } }, identity);
        return number;
    };
    const auto first = clickAnswered();
    ASSERT_TRUE(first) << "the click went out without its number";
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return loggedCount("lease: ignored openDirect for far-host-1 from Studio (click #"
                       + std::to_string(*first) + " is ours, but no grant for that host)")
                > 0;
        },
        10s));
    EXPECT_TRUE(opened.empty());

    GrantStore::shared().set("grant-for-far-host-1", "far-host-1");
    const auto second = clickAnswered();
    ASSERT_TRUE(second);
    EXPECT_TRUE(test::pumpUntil([&] { return !opened.empty(); }, 10s))
        << "an open-direct for a host this computer holds a grant for opened nothing";
    EXPECT_EQ(opened, std::vector<std::string> { "kovra-far-host-1" });
    seat.reset();
    GrantStore::replaceShared(nullptr);
}

// This computer viewed and driven from another device while it shows a lease host: the window's
// shade names that device, and its panel's "open directly" asks the device, through this
// computer's own host side, to open the host itself, bound to the device's last click.
TEST_P(NativeSessionRoomTest, DrivenFromAnotherDeviceTheShadeNamesItAndItsPanelAsksItToOpenTheHostDirectly)
{
    auto seat = std::make_unique<Seat>(server, "lan-viewer-88888888");
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    seat->session->channel().state().hostCaps.insert("lease");
    // The other device holds this computer's floor on its host side and clicked just now.
    const std::string driver = "mac-viewer-A11CE000-00000001";
    Floor::shared().handle(
        driver, "Alice's Laptop", "take", uptimeNow(), static_cast<int64_t>(unixNow()), true);
    auto leg = std::make_shared<RecordingLeg>();
    const auto names = [](std::int64_t) -> std::optional<std::string> { return std::nullopt; };
    HardwareInputClock::resetForTest(true);
    constexpr std::int64_t kovraMark = 0x4B4F5652; // what the injector stamps on its events
    HardwareInputClock::note(
        HardwareInputClock::EventType::mouseMoved, 4242, kovraMark, viewer::Clock::system().uptime(), names);
    const viewer::control::LeaseShade named { viewer::control::LeaseShade::Kind::driven, "Alice's Laptop" };
    EXPECT_TRUE(test::pumpUntil([&] { return seat->session->channel().state().leaseShade == named; }, 10s))
        << "the shade does not name the driving device";

    ClickMemory::shared().noteClick(driver, 9, uptimeNow(), leg);
    seat->session->openDirectFromPanel();
    const auto sent = leg->sent();
    ASSERT_EQ(sent.size(), 1u) << "nothing was sent to the driving device";
    EXPECT_EQ(sent[0].to, std::vector<std::string> { driver });
    EXPECT_EQ(nlohmann::json::parse(sent[0].payload.toStdString()),
        (nlohmann::json { { "t", "openDirect" }, { "host", "kovra-abc123" }, { "click", 9 } }));
    EXPECT_GT(loggedCount("lease: sent openDirect for Studio"), 0);
    HardwareInputClock::resetForTest(false);
    Floor::shared().onDisconnect(driver);
    seat.reset();
}

// A wake while another seat holds a backbone host's lease claims it back; the window comes
// forward on the grant only while nobody views this computer through its own host side.
TEST_P(NativeSessionRoomTest, AWakeClaimsTheBackboneAndComesForwardOnlyWhileNobodyViewsThisComputer)
{
    // Secure input is read from the display: a private one whose keyboard nobody grabs.
    test::XvfbServer xvfb(320, 240);
    if (!xvfb.ok())
        GTEST_SKIP() << "needs Xvfb";
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
    const std::string identity = "lan-viewer-99999999";
    auto seat = std::make_unique<Seat>(server, identity);
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    auto& state = seat->session->channel().state();
    state.hostCaps.insert("lease");
    state.hostCaps.insert("backbone");
    sendFromHost({ { "t", "lease" }, { "gen", 3 }, { "dev", "other-device" }, { "name", "Laptop" },
                     { "seat", "mac-viewer-0FFF0000-00000002" }, { "did", "other-device" } },
        identity);
    ASSERT_TRUE(test::pumpUntil([&] { return state.lease && state.lease->gen == 3; }, 10s));

    const std::string forward = "; comes forward on the grant";
    const auto claimAfterWake = [&]() -> std::optional<std::string> {
        test::pumpUntil([] { return false; }, 700ms); // claims less than 0.5 s apart are merged
        // Counted by lines appended: the ring keeps the last 250, so after earlier cases in the
        // same process its size no longer grows.
        const auto before = DiagLog::shared().appended();
        seat->session->channel().arrived(viewer::control::Arrival::wake, viewer::Clock::system().uptime());
        const auto lines = DiagLog::shared().lines();
        const size_t fresh = std::min(DiagLog::shared().appended() - before, lines.size());
        for (size_t i = lines.size() - fresh; i < lines.size(); ++i)
            if (lines[i].find("(wake arrival)") != std::string::npos)
                return lines[i];
        return std::nullopt;
    };
    // Someone views this computer: the claim stays behind.
    int legToken = 0;
    LegRoster::shared().update(
        &legToken, { { "mac-viewer-0B0B0000-00000003", "Bob's Laptop", "lan" } }, {}, {});
    const auto viewed = claimAfterWake();
    ASSERT_TRUE(viewed) << "no claim on the wake";
    EXPECT_EQ(viewed->find(forward), std::string::npos) << *viewed;
    // Nobody does: it comes forward.
    LegRoster::shared().remove(&legToken);
    const auto alone = claimAfterWake();
    ASSERT_TRUE(alone);
    EXPECT_NE(alone->find(forward), std::string::npos) << *alone;
    seat.reset();
    qputenv("DISPLAY", display);
}

// The link tick reads whether the desktop's VNC viewer is the window the window manager made
// active, and follows it when another window takes the front.
TEST_P(NativeSessionRoomTest, TheLinkTickSeesTheDesktopsVncViewerInFront)
{
    if (QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "needs openbox";
    test::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    QProcess wm;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    wm.setProcessEnvironment(env);
    wm.start(QStandardPaths::findExecutable("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    ASSERT_TRUE(test::waitForWindowManager(xvfb.display()));
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto show = [&](const std::string& wmClass) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 20, 20, 200, 150, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
            uint32_t(wmClass.size()), wmClass.data());
        xcb_map_window(c, id);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };

    auto seat = std::make_unique<Seat>(server, "lan-viewer-31313131");
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    auto& controller = seat->session->controller();
    EXPECT_FALSE(controller.watch.screenSharingInFront);
    show(std::string("vncviewer\0Vncviewer\0", 20));
    EXPECT_TRUE(test::pumpUntil([&] { return controller.watch.screenSharingInFront; }, 10s))
        << "the link tick did not see TigerVNC's viewer in front";
    EXPECT_TRUE(controller.watch.screenSharingSince.has_value());
    show(std::string("xterm\0XTerm\0", 12));
    EXPECT_TRUE(test::pumpUntil([&] { return !controller.watch.screenSharingInFront; }, 10s));
    EXPECT_FALSE(controller.watch.screenSharingSince.has_value());
    seat.reset();
    xcb_disconnect(c);
    qputenv("DISPLAY", display);
    wm.terminate();
    wm.waitForFinished(3000);
}

// The session window's screen remembers a backbone session closed by hand, and forgets it when a
// window to that host is shown again.
TEST_P(NativeSessionRoomTest, ASessionWindowClosedByHandIsRememberedAndShowingOneAgainForgetsIt)
{
    auto& handClosed = viewer::LeaseHandClose::shared();
    platform::Defaults::standard().setValue("lease_hand_closed", QStringList { "kovra-abc123" });
    auto seat = std::make_unique<Seat>(server, "lan-viewer-12121212");
    EXPECT_FALSE(handClosed.isClosed("kovra-abc123")) << "showing the window did not forget the mark";
    ASSERT_TRUE(test::pumpUntil([&] { return seat->session->live(); }, 30s));
    seat.reset();
    EXPECT_TRUE(handClosed.isClosed("KOVRA-ABC123")) << "closing the window by hand was not remembered";
    EXPECT_GT(loggedCount("lease: the session to kovra-abc123 was closed by hand on this computer"), 0);
}

// What the host says of itself reaches the window's card through the control channel alone: a
// specific going-away kind replaces a vague one and keeps its time, a withdrawal takes the card
// down at once, and once the host has echoed a nonce a pong without one is no answer to a ping.
TEST_P(NativeSessionRoomTest, TheHostsAwayAndBackMessagesSetTheWindowsCard)
{
    Seat seat(server, "mac-viewer-0A1B2C3D-44444444");
    ASSERT_TRUE(test::pumpUntil([&] { return seat.session->live(); }, 30s));
    auto& controller = seat.session->controller();
    auto card = [&] { return seat.session->surfaceState().facts.hostAway; };
    // Packets of one sender arrive in order: an update notice marks where the host's words reached.
    int marks = 0;
    auto heardUpTo = [&] {
        const std::string version = "mark-" + std::to_string(++marks);
        sendFromHost({ { "t", "hostUpdate" }, { "in", 600 }, { "v", version } }, seat.identity);
        return test::pumpUntil(
            [&] {
                const auto update = seat.session->surfaceState().hostUpdate;
                return update && update->version == version;
            },
            10s);
    };

    const std::string slept = "tarnwell: Studio announced it went to sleep; the frame dims and says so";
    const long sleptBefore = loggedCount(slept);
    sendFromHost({ { "t", "hostAway" }, { "kind", "power" } }, seat.identity);
    ASSERT_TRUE(heardUpTo());
    EXPECT_EQ(card(), viewer::HostAwayKind::power);
    const double firstAt = (*controller.hostAway)->at;
    sendFromHost({ { "t", "hostAway" }, { "kind", "sleep" } }, seat.identity);
    ASSERT_TRUE(heardUpTo());
    EXPECT_EQ(card(), viewer::HostAwayKind::sleep) << "a sleep after a power cut says it went to sleep";
    EXPECT_EQ((*controller.hostAway)->at, firstAt) << "the first announcement's time stays";
    EXPECT_EQ(loggedCount(slept) - sleptBefore, 1);
    sendFromHost({ { "t", "hostAway" }, { "kind", "power" } }, seat.identity);
    ASSERT_TRUE(heardUpTo());
    EXPECT_EQ(card(), viewer::HostAwayKind::sleep) << "a later power cut does not replace it";
    for (const char* withdrawal : { "", "vacation" }) {
        sendFromHost({ { "t", "hostAway" }, { "kind", "restart" } }, seat.identity);
        ASSERT_TRUE(heardUpTo());
        ASSERT_EQ(card(), viewer::HostAwayKind::restart);
        sendFromHost({ { "t", "hostAway" }, { "kind", withdrawal } }, seat.identity);
        ASSERT_TRUE(heardUpTo());
        EXPECT_FALSE(card()) << "the kind \"" << withdrawal << "\" withdraws the announcement";
    }

    // Pongs: one with this seat's nonce counts; after it one without a nonce, or with another
    // ping's, does not, though each still tells the frozen-picture watch the host's facts. The
    // watch's own copy is gone at its next tick while the host's pictures arrive, so the case
    // reads what stays: the facts the channel handed over, and the controller's note of that
    // very pong (taken in the step that gives the watch its copy).
    auto& watches = controller.watches();
    auto& channel = seat.session->channel().state();
    const int nonce = watches.deafNonce;
    watches.lastPongAt.reset();
    sendFromHost({ { "t", "pong" }, { "n", nonce } }, seat.identity);
    ASSERT_TRUE(heardUpTo());
    EXPECT_TRUE(watches.lastPongAt) << "the answer to this seat's ping";
    for (const nlohmann::json& pong : { nlohmann::json { { "t", "pong" }, { "capFps", 24 } },
             nlohmann::json { { "t", "pong" }, { "n", nonce + 1 }, { "capFps", 25 } } }) {
        watches.lastPongAt.reset();
        channel.frozenPong.reset();
        controller.lastPongReceivedAt.reset();
        sendFromHost(pong, seat.identity);
        ASSERT_TRUE(heardUpTo());
        EXPECT_FALSE(watches.lastPongAt) << pong.dump();
        ASSERT_TRUE(channel.frozenPong) << pong.dump();
        EXPECT_EQ(channel.frozenPong->capFps, pong["capFps"].get<double>());
        EXPECT_EQ(controller.lastPongReceivedAt, channel.frozenPong->at)
            << "the frozen-picture watch was handed this pong";
    }
}

// A device chosen again from the strip while its session window is minimized keeps the quality
// its live session runs at, a road step-down included; a device without a session opens at the
// start quality.
TEST_P(NativeSessionRoomTest, ADeviceReopenedFromTheStripWhileMinimizedKeepsItsQuality)
{
    Seat seat(server, "lan-viewer-56565656");
    ASSERT_TRUE(test::pumpUntil([&] { return seat.session->live(); }, 30s));
    const auto& quality = viewer::QualityStore::shared();
    quality.set("sharp", "kovra-abc123");
    quality.roadStepDown("kovra-abc123", "sharp");
    const auto running = quality.resolve("kovra-abc123");
    const auto road = quality.roadBefore("kovra-abc123");
    ASSERT_TRUE(road);
    ASSERT_TRUE(seat.window);
    seat.window->window()->showMinimized();
    ASSERT_TRUE(test::pumpUntil([&] { return seat.window->window()->isMinimized(); }, 5s));

    const long studioFresh = loggedCount("quality: new session for Studio opens at");
    const long denFresh = loggedCount("quality: new session for Den opens at");
    auto ports = std::make_shared<ui::DeviceOpenPorts>(ui::standardDeviceOpenPorts());
    ports->connectURL = [](ViewerDevice device) -> QCoro::Task<std::optional<std::string>> {
        co_return "https://relay.example/s?room=" + device.deviceId;
    };
    std::vector<ui::SessionRequest> opened;
    ports->openWindow = [&](const ui::SessionRequest& request) { opened.push_back(request); };
    const auto choose = [&](const std::string& id, const std::string& name) {
        ViewerDevice device;
        device.deviceId = id;
        device.name = name;
        test::await(ui::openDevice(ports, device), 10s);
    };
    choose("kovra-abc123", "Studio");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(quality.resolve("kovra-abc123"), running);
    EXPECT_EQ(quality.roadBefore("kovra-abc123"), road) << "the step-down is still undoable";
    EXPECT_EQ(loggedCount("quality: new session for Studio opens at"), studioFresh);

    quality.roadStepDown("kovra-den", "sharp");
    choose("kovra-den", "Den");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_FALSE(quality.roadBefore("kovra-den"));
    EXPECT_EQ(loggedCount("quality: new session for Den opens at") - denFresh, 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, NativeSessionRoomTest, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "onePeerConnection" : "twoPeerConnections"; });

} // namespace
} // namespace kovra
