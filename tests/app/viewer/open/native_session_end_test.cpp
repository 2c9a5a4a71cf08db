// A native seat the host ends from its side (the person at the host pressed Disconnect), in a room
// of the stand-in media server on loopback, bound to its window as the program binds it: the seat
// covers its picture with the ended card the moment it ends (the host's frames still arriving then
// never show as live), leaves the room and nothing of it reaches the host, while its window stays;
// its person's Reconnect then joins a live session again, one a host window can be brought over
// from and whose input and clipboard reach the host, and which the host's next Disconnect ends again.
#include "app/ui/open/native_seat_binding.h"
#include "app/ui/session/session_windows.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/picture/tarnwell_surface.h"
#include "in_process_server.h"
#include "parlane/core/room_delegate.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/types/data_publish_options.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/host_screen_options.h"
#include "support/striped_picture.h"
#include "support/temp_home.h"

#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <mutex>

namespace kovra {
namespace {

using namespace std::chrono_literals;

/// The "t" of every data packet the host receives from one sender, in order.
class HeardVerbs : public parlane::RoomDelegate {
public:
    explicit HeardVerbs(std::string sender)
        : sender_(std::move(sender))
    {
    }
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        if (!p || !p->identity() || p->identity()->stringValue() != sender_)
            return;
        const auto message = nlohmann::json::parse(data, nullptr, false);
        std::lock_guard guard(lock_);
        verbs_.push_back(message.is_object() ? message.value("t", data) : data);
    }
    size_t count() const
    {
        std::lock_guard guard(lock_);
        return verbs_.size();
    }
    bool heardSince(size_t mark, const std::string& verb) const
    {
        std::lock_guard guard(lock_);
        for (size_t i = mark; i < verbs_.size(); ++i)
            if (verbs_[i] == verb)
                return true;
        return false;
    }

private:
    const std::string sender_;
    mutable std::mutex lock_;
    std::vector<std::string> verbs_;
};

class NativeSessionEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        host = rooms.make(hostHeard, std::nullopt, {});
        rooms.connect(*host, server.memberToken("mac-host-abc123"));
        auto track = parlane::LocalVideoTrack::createBufferTrack("screen",
            parlane::Track::Source::screenShareVideo, parlane::BufferCaptureOptions({ 320, 240 }, 30), false);
        auto capturer = std::dynamic_pointer_cast<parlane::BufferCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        QObject::connect(&feeder, &QTimer::timeout, [capturer, this] {
            capturer->capture(test::stripedPicture(picture++), parlane::VideoCapturer::createTimeStampNs(),
                parlane::VideoRotation::_0);
        });
        feeder.start(33);
        test::await(host->localParticipant()->publish(track, test::hostScreenPublishOptions()), 20s);

        viewer::NativeSession::Options options;
        options.creds = NativeSeatCreds { server.url(), server.memberToken(identity), "LAN" };
        options.deviceName = "Studio";
        options.deviceId = "kovra-abc123";
        options.engineOptions.loopbackOnly = true;
        session = viewer::NativeSession::create(std::move(options));
        windows = std::make_unique<ui::SessionWindows>(nullptr);
        ui::SessionRequest request;
        request.deviceId = "kovra-abc123";
        request.name = "Studio";
        window = windows->open(request,
            [&](const ui::SessionRequest&) { return viewer::NativeSeatBinding::makePicture(session, true); });
        new viewer::NativeSeatBinding(*window, session, nullptr, true);
        session->start();
    }
    void TearDown() override
    {
        windows.reset(); // closes the window, which stops the session
        const std::weak_ptr<viewer::NativeSession> gone = session;
        session.reset();
        EXPECT_TRUE(test::pumpUntil([&] { return gone.expired(); }, 10s)) << "the session is still held";
        feeder.stop();
        rooms.close();
    }

    /// The host's own Disconnect of this seat, as the host's admission words it.
    void disconnectFromHost()
    {
        parlane::detachedDiscarding([room = host, to = identity](parlane::CancelToken) -> QCoro::Task<void> {
            const parlane::DataPublishOptions options(
                std::nullopt, { parlane::ParticipantIdentity(to) }, std::string("control"), true);
            auto publishing = room->localParticipant()->publish(
                QByteArrayLiteral(R"({"t":"evicted","reason":"disconnectedByHost","by":"host"})"), options);
            co_await publishing;
        });
    }

    /// What a host window's hand-over waits for: a live session under the device's name.
    bool usableForTearoff() const
    {
        const auto found = viewer::TarnwellRegistry::session("Studio");
        return found == session && !found->stopped();
    }

    const std::string identity = "lan-viewer-5e551011";
    test::TempHome home;
    test::InProcessServer server;
    test::ServerTestRooms rooms { server };
    std::shared_ptr<HeardVerbs> hostHeard = std::make_shared<HeardVerbs>(identity);
    std::shared_ptr<parlane::Room> host;
    QTimer feeder;
    int picture = 0;
    std::shared_ptr<viewer::NativeSession> session;
    std::unique_ptr<ui::SessionWindows> windows;
    QPointer<ui::SessionWindow> window;
};

TEST_F(NativeSessionEndTest, TheHostsDisconnectHoldsTheSeatAwayUntilItsReconnectJoinsALiveSessionAgain)
{
    ASSERT_TRUE(test::pumpUntil([&] { return session->live(); }, 30s));
    ASSERT_TRUE(usableForTearoff());
    auto& controller = session->controller();
    const std::string clip = R"({"t":"clip","s":"after-the-end"})";
    const auto* surface = qobject_cast<viewer::TarnwellSurface*>(window->screen().picture());
    ASSERT_TRUE(surface);
    // Heard after the binding's own watch: what the surface shows as the seat ends, before any
    // frame of the host can be painted again.
    std::optional<bool> coveredAtTheEnd;
    const auto endWatch = controller.endedReason.subscribe([&](const std::optional<std::string>& reason) {
        if (reason)
            coveredAtTheEnd = surface->layers().overlay == viewer::SurfaceLayers::Overlay::endedCard
                && surface->troubleView() && surface->troubleView()->isVisible();
    });

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("the host's Disconnect #" + std::to_string(round));
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                return *controller.revealed
                    && surface->layers().overlay == viewer::SurfaceLayers::Overlay::none;
            },
            20s))
            << "the host's picture never showed uncovered";
        coveredAtTheEnd.reset();
        disconnectFromHost();
        ASSERT_TRUE(test::pumpUntil([&] { return controller.endedReason->has_value() && session->left(); }, 20s))
            << "the seat did not end and leave the room";
        ASSERT_TRUE(window) << "the window closed with the host's end";
        EXPECT_EQ(coveredAtTheEnd, true)
            << "the host's picture stayed uncovered after the seat ended, its last frames still being painted";
        EXPECT_FALSE(controller.linkTroubleAttempt->has_value()) << "the seat set out to join again by itself";
        EXPECT_FALSE(usableForTearoff()) << "an ended session offered a host window's hand-over";
        const size_t ended = hostHeard->count();
        EXPECT_FALSE(window->screen().bridge()->nativeSend(clip)) << "an ended seat took a clipboard push";
        session->transmit({ { "t", "key" }, { "code", 40 }, { "down", true }, { "flags", 0 } }, true);
        if (round == 2)
            break;

        // The person presses Reconnect (the window's road to the seat).
        window->screen().bridge()->nativeReconnect();
        ASSERT_TRUE(test::pumpUntil([&] { return session->live(); }, 30s)) << "Reconnect brought no live session";
        EXPECT_FALSE(hostHeard->heardSince(ended, "key")) << "input typed while ended reached the host later";
        EXPECT_TRUE(usableForTearoff()) << "the session Reconnect brought back is still marked stopped";
        const size_t back = hostHeard->count();
        EXPECT_TRUE(window->screen().bridge()->nativeSend(clip));
        session->transmit({ { "t", "key" }, { "code", 41 }, { "down", true }, { "flags", 0 } }, true);
        session->transmit({ { "t", "key" }, { "code", 41 }, { "down", false }, { "flags", 0 } }, true);
        EXPECT_TRUE(test::pumpUntil(
            [&] { return hostHeard->heardSince(back, "key") && hostHeard->heardSince(back, "clip"); }, 20s))
            << "the input and clipboard of the session brought back did not reach the host";
    }
}

} // namespace
} // namespace kovra
