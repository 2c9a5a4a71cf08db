// Two rooms of the stand-in media server on 127.0.0.1: what one participant publishes, changes and
// sends, the other sees.
#include "parlane/core/data_channel_pair.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "participant_session.h"
#include "platform/pixel_buffer.h"
#include "room.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/striped_picture.h"
#include "webrtc/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

using namespace parlane;

namespace {

// What the watching room hears about the other participant.
class Watcher : public RoomDelegate {
public:
    void roomRemoteParticipantDidPublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& p) override
    {
        std::lock_guard lock(mutex);
        published = p;
    }
    void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& p) override
    {
        std::lock_guard lock(mutex);
        subscribed = p;
    }
    void roomRemoteParticipantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>&) override
    {
        ++unpublished;
    }
    void roomParticipantDidUpdateMetadata(
        Room&, const std::shared_ptr<Participant>&, const std::string& m) override
    {
        std::lock_guard lock(mutex);
        metadata = m;
    }
    void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>& from,
        const std::string& data, const std::string& topic, EncryptionType) override
    {
        std::lock_guard lock(mutex);
        received.push_back(
            (from && from->identity() ? from->identity()->stringValue() : "?") + "|" + topic + "|" + data);
    }
    void roomParticipantTrackPublicationDidUpdateIsSubscriptionAllowed(Room&,
        const std::shared_ptr<RemoteParticipant>&, const std::shared_ptr<RemoteTrackPublication>&,
        bool allowed) override
    {
        allowedChanges.push_back(allowed);
    }

    template <typename T> T get(T Watcher::*field)
    {
        std::lock_guard lock(mutex);
        return this->*field;
    }

    std::mutex mutex;
    std::shared_ptr<RemoteTrackPublication> published;
    std::shared_ptr<RemoteTrackPublication> subscribed;
    std::atomic<int> unpublished { 0 };
    std::string metadata;
    std::vector<std::string> received;
    std::vector<bool> allowedChanges;
};

// Mute notices, as the delegates of one participant and its room receive them.
class MuteNotices : public RoomDelegate, public ParticipantDelegate {
public:
    void participantTrackPublicationDidUpdateIsMuted(
        const std::shared_ptr<Participant>&, const std::shared_ptr<TrackPublication>&, bool muted) override
    {
        std::lock_guard lock(mutex);
        participant.push_back(muted);
    }
    void roomParticipantTrackPublicationDidUpdateIsMuted(Room&, const std::shared_ptr<Participant>&,
        const std::shared_ptr<TrackPublication>&, bool muted) override
    {
        std::lock_guard lock(mutex);
        room.push_back(muted);
    }
    std::vector<bool> get(std::vector<bool> MuteNotices::*field)
    {
        std::lock_guard lock(mutex);
        return this->*field;
    }

    std::mutex mutex;
    std::vector<bool> participant;
    std::vector<bool> room;
};

// What the publishing room hears: the server telling it another participant subscribed.
class SubscribedNotices : public RoomDelegate {
public:
    void roomLocalParticipantRemoteDidSubscribeTrack(Room&, const std::shared_ptr<LocalParticipant>&,
        const std::shared_ptr<LocalTrackPublication>& publication) override
    {
        std::lock_guard lock(mutex);
        sids.push_back(publication->sid().stringValue());
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return sids;
    }

    std::mutex mutex;
    std::vector<std::string> sids;
};

using kovra::test::stripedPicture;

// The parameter picks the publisher's signal path: single peer connection ("/rtc/v1", how the host
// publishes) or two ("/rtc").
// The user packets a room's data channels hand over, with the packet's own named recipients.
class PacketTap : public DataChannelDelegate {
public:
    void didReceiveDataPacket(DataChannelPair&, const zadivur::DataPacket& packet) override
    {
        if (!packet.has_user())
            return;
        std::string line = packet.user().payload() + " to";
        for (const auto& identity : packet.destination_identities())
            line += " " + identity;
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

class ParticipantServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsSet("PARTICIPANT_TEST_DEBUG_LOG"))
            setSettingsLogger(std::make_shared<PrintLogger>(LogLevel::debug, false));
        kovra::webrtc::initialize();
        ASSERT_TRUE(server.start());
        LocalParticipant::setAudioEngineAvailability(AudioEngineAvailability::none());
    }
    void connect(Room& room, const std::string& identity)
    {
        rooms.connect(room, server.memberToken(identity));
    }

    void TearDown() override { rooms.close(); }

    std::shared_ptr<Room> makePublisher(std::shared_ptr<RoomDelegate> delegate = nullptr)
    {
        RoomOptions options;
        options.singlePeerConnection = GetParam();
        return rooms.make(std::move(delegate), ConnectOptions(), options);
    }

    // Runs `task` while feeding frames into `capturer`, so that waits for capture sizes resolve.
    template <typename T> T feeding(QCoro::Task<T> task, const std::shared_ptr<BufferCapturer>& capturer)
    {
        QTimer feeder;
        int n = 0;
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            capturer->capture(stripedPicture(n++), VideoCapturer::createTimeStampNs(), VideoRotation::_0);
        });
        feeder.start(33);
        return kovra::test::await(std::move(task), std::chrono::seconds(40));
    }

    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
    std::shared_ptr<Room> publisher;
    std::shared_ptr<Room> watcher;
};

} // namespace

TEST_P(ParticipantServerTest, PublishedVideoIsSubscribedElsewhereThenMetadataDataAndUnpublishFollow)
{
    auto watching = std::make_shared<Watcher>();
    auto subscribedNotices = std::make_shared<SubscribedNotices>();
    watcher = rooms.make(watching);
    publisher = makePublisher(subscribedNotices);
    connect(*watcher, "bob");
    connect(*publisher, "alice");
    auto local = publisher->localParticipant();
    ASSERT_EQ(local->identity()->stringValue(), "alice");

    auto track = LocalVideoTrack::createBufferTrack(Track::screenShareVideoName,
        Track::Source::screenShareVideo, BufferCaptureOptions({ 320, 240 }, 30), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    auto publication = feeding(local->publish(track), capturer);
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->source(), Track::Source::screenShareVideo);
    EXPECT_EQ(local->localVideoTracks().size(), 1u);
    EXPECT_EQ(local->publishedTracksInfo().size(), 1u);

    // The other room sees the publication and, subscribing automatically, receives its track.
    QTimer feeder;
    int n = 100;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        capturer->capture(stripedPicture(n++), VideoCapturer::createTimeStampNs(), VideoRotation::_0);
    });
    feeder.start(33);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return watching->get(&Watcher::subscribed) != nullptr; }, std::chrono::seconds(40)));
    auto remote = watching->get(&Watcher::subscribed);
    EXPECT_EQ(remote->sid(), publication->sid());
    EXPECT_EQ(remote->name(), Track::screenShareVideoName);
    EXPECT_TRUE(remote->isSubscribed());
    feeder.stop();
    // The publisher heard of that subscription once, though the server may tell it before the
    // publish step has listed the publication.
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return !subscribedNotices->get().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(subscribedNotices->get(), std::vector<std::string> { publication->sid().stringValue() });

    // Metadata and a data packet with topic and destination reach the watcher.
    kovra::test::await(local->setMetadata("ready"));
    EXPECT_EQ(local->metadata(), "ready");
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return watching->get(&Watcher::metadata) == "ready"; }, std::chrono::seconds(30)));
    kovra::test::await(local->publish(QByteArray("hello"),
        DataPublishOptions(std::nullopt, { ParticipantIdentity("bob") }, std::string("control"), true)));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return !watching->get(&Watcher::received).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(watching->get(&Watcher::received).front(), "alice|control|hello");

    // Unpublishing removes the publication on both sides.
    kovra::test::await(local->unpublish(publication, true));
    EXPECT_TRUE(local->trackPublications().empty());
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return watching->unpublished.load() > 0; }, std::chrono::seconds(30)));
}

TEST_P(ParticipantServerTest, RevokedSubscriptionPermissionReachesTheOtherSide)
{
    auto watching = std::make_shared<Watcher>();
    watcher = rooms.make(watching);
    publisher = makePublisher();
    connect(*watcher, "bob");
    connect(*publisher, "alice");
    auto local = publisher->localParticipant();
    auto track = LocalVideoTrack::createBufferTrack(
        "window", Track::Source::screenShareVideo, BufferCaptureOptions({ 320, 240 }, 30), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    feeding(local->publish(track), capturer);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return watching->get(&Watcher::published) != nullptr; }, std::chrono::seconds(40)));

    kovra::test::await(local->setTrackSubscriptionPermissions(false));
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            auto changes = watching->get(&Watcher::allowedChanges);
            return std::find(changes.begin(), changes.end(), false) != changes.end();
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(watching->get(&Watcher::published)->isSubscriptionAllowed());
}

TEST_P(ParticipantServerTest, EveryMuteToggleReachesTheServerAndEveryDelegate)
{
    auto watching = std::make_shared<Watcher>();
    auto localNotices = std::make_shared<MuteNotices>();
    watcher = rooms.make(watching);
    publisher = rooms.make(localNotices);
    connect(*watcher, "bob");
    connect(*publisher, "alice");
    auto local = publisher->localParticipant();
    local->add(std::static_pointer_cast<ParticipantDelegate>(localNotices));
    auto track = LocalVideoTrack::createBufferTrack(
        "camera", Track::Source::camera, BufferCaptureOptions({ 320, 240 }, 30), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    auto publication = feeding(local->publish(track), capturer);
    ASSERT_TRUE(publication);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return watching->get(&Watcher::published) != nullptr; }, std::chrono::seconds(40)));
    auto remotePublication = watching->get(&Watcher::published);
    auto remoteParticipant = watcher->remoteParticipants().at(ParticipantIdentity("alice"));
    auto remoteNotices = std::make_shared<MuteNotices>();
    watcher->add(std::static_pointer_cast<RoomDelegate>(remoteNotices));
    remoteParticipant->add(std::static_pointer_cast<ParticipantDelegate>(remoteNotices));

    const auto sid = publication->sid().stringValue();
    auto serverMuted = [&]() -> std::optional<bool> {
        auto* room = server->room("desk");
        auto* session = room ? room->findByIdentity("alice") : nullptr;
        auto* published = session ? session->trackBySid(sid) : nullptr;
        return published ? std::optional<bool>(published->info.muted()) : std::nullopt;
    };
    std::vector<bool> toggles;
    for (int i = 0; i < 10; ++i) {
        const bool muted = i % 2 == 0;
        toggles.push_back(muted);
        if (muted)
            kovra::test::await(publication->mute());
        else
            kovra::test::await(publication->unmute());
        EXPECT_EQ(publication->isMuted(), muted);
        // Each toggle reaches the server before the next one, so none is merged with another.
        ASSERT_TRUE(kovra::test::pumpUntil(
            [&] { return serverMuted() == muted && remotePublication->isMuted() == muted; },
            std::chrono::seconds(10)))
            << "toggle " << i << " (muted " << muted << ") did not reach the server and the other room";
    }
    // Every notice arrives, in order, on both sides.
    auto all = [&](MuteNotices& notices) {
        return notices.get(&MuteNotices::participant) == toggles
            && notices.get(&MuteNotices::room) == toggles;
    };
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return all(*localNotices) && all(*remoteNotices); }));
    EXPECT_EQ(localNotices->get(&MuteNotices::participant), toggles);
    EXPECT_EQ(localNotices->get(&MuteNotices::room), toggles);
    EXPECT_EQ(remoteNotices->get(&MuteNotices::participant), toggles);
    EXPECT_EQ(remoteNotices->get(&MuteNotices::room), toggles);
}

// The server may silence a track but never turn one on again: its unmute of a track muted here is
// refused, and the server is told the track stays muted.
TEST_P(ParticipantServerTest, ServerMuteSilencesATrackButItsUnmuteIsRefused)
{
    auto watching = std::make_shared<Watcher>();
    watcher = rooms.make(watching);
    publisher = makePublisher();
    connect(*watcher, "bob");
    connect(*publisher, "alice");
    auto local = publisher->localParticipant();
    auto track = LocalVideoTrack::createBufferTrack(
        "camera", Track::Source::camera, BufferCaptureOptions({ 320, 240 }, 30), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    auto publication = feeding(local->publish(track), capturer);
    ASSERT_TRUE(publication);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return watching->get(&Watcher::published) != nullptr; }, std::chrono::seconds(40)));
    auto remotePublication = watching->get(&Watcher::published);

    const auto sid = publication->sid().stringValue();
    auto serverTrack = [&]() -> kovra::zadivur_server::SessionTrack* {
        auto* room = server->room("desk");
        auto* session = room ? room->findByIdentity("alice") : nullptr;
        return session ? session->trackBySid(sid) : nullptr;
    };
    auto push = [&](bool muted) {
        nlohmann::json request { { "action", "push" }, { "identity", "alice" },
            { "response", { { "mute", { { "sid", sid }, { "muted", muted } } } } } };
        std::string error;
        ASSERT_TRUE(server->room("desk")->control(request, error)) << error;
    };
    ASSERT_TRUE(serverTrack());
    ASSERT_FALSE(publication->isMuted());

    // A server mute is applied here, reported back and seen by the other room.
    push(true);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return publication->isMuted() && serverTrack()->info.muted() && remotePublication->isMuted(); },
        std::chrono::seconds(20)));

    // The server then counts the track as live and asks for it to be unmuted: it stays muted here,
    // and the server's record is put right.
    serverTrack()->info.set_muted(false);
    push(false);
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return serverTrack()->info.muted(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(publication->isMuted());
    EXPECT_TRUE(track->isMuted());
    EXPECT_TRUE(remotePublication->isMuted());
}

// A reply for one participant names it in the packet's own recipient field as well as in the
// user packet's deprecated one, and reaches only that participant.
TEST_P(ParticipantServerTest, DataForOneParticipantNamesItInThePacketAndReachesOnlyIt)
{
    publisher = makePublisher();
    watcher = rooms.make(nullptr);
    auto third = rooms.make(nullptr);
    connect(*watcher, "bob");
    connect(*third, "carol");
    connect(*publisher, "alice");
    auto bobTap = std::make_shared<PacketTap>();
    auto carolTap = std::make_shared<PacketTap>();
    for (const auto& pair : { watcher->subscriberDataChannel(), watcher->publisherDataChannel() })
        pair->addDelegate(bobTap);
    for (const auto& pair : { third->subscriberDataChannel(), third->publisherDataChannel() })
        pair->addDelegate(carolTap);
    auto local = publisher->localParticipant();

    kovra::test::await(local->publish(QByteArray("secret"),
        DataPublishOptions(std::nullopt, { ParticipantIdentity("bob") }, std::string("control"), true)));
    kovra::test::await(local->publish(
        QByteArray("all"), DataPublishOptions(std::nullopt, {}, std::string("control"), true)));
    // The reliable channel keeps the sender's order: once "all" is in, "secret" would have been too.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return bobTap->get().size() == 2 && carolTap->get().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(bobTap->get(), (std::vector<std::string> { "secret to bob", "all to" }));
    EXPECT_EQ(carolTap->get(), (std::vector<std::string> { "all to" }));
}

INSTANTIATE_TEST_SUITE_P(PublisherPaths, ParticipantServerTest, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "V1" : "Legacy"; });
