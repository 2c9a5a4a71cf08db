// Video frames encrypted end to end across the stand-in media server in process on loopback:
// a subscriber with the publisher's shared key decodes the pictures, one with another key
// decodes none and reports the decryption failure, and one without encryption receives the
// forwarded frames but cannot decode them (the wire carries no plain stream). A backup codec is
// published only in a room in clear.
#include "in_process_server.h"
#include "parlane/core/room.h"
#include "parlane/core/transport.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/e2ee/frame_layout.h"
#include "parlane/participant/local_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "platform/pixel_buffer.h"
#include "server_test_rooms.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/host_screen_options.h"
#include "support/striped_picture.h"
#include "support/temp_home.h"
#include "webrtc/runtime.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace parlane;

namespace {

constexpr auto kWait = std::chrono::seconds(40);

/// Records the frames a receiver without a cryptor gets, as they came off the wire.
class WireTap final : public kovra::webrtc::FrameTransformer {
public:
    std::optional<std::string> transformFrame(const kovra::webrtc::EncodedMediaFrame& frame) override
    {
        std::lock_guard lock(mutex);
        if (frames.size() < 200)
            frames.push_back(frame.data);
        return frame.data;
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return frames;
    }

private:
    std::mutex mutex;
    std::vector<std::string> frames;
};

class FrameCounter final : public kovra::webrtc::VideoRenderer {
public:
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        width = frame.width();
        ++frames;
    }
    std::atomic<int> frames { 0 }, width { 0 };
};

/// What one subscribing room sees of the published track.
class Subscriber final : public RoomDelegate {
public:
    void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& publication) override
    {
        std::lock_guard lock(mutex);
        subscribed = publication;
    }
    void roomTrackPublicationDidUpdateE2EEState(
        Room&, const std::shared_ptr<TrackPublication>&, E2EEState state) override
    {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    std::shared_ptr<RemoteTrackPublication> publication()
    {
        std::lock_guard lock(mutex);
        return subscribed;
    }
    bool saw(E2EEState state)
    {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    /// Counts the decoded frames of the subscribed track once it is there.
    bool watch()
    {
        if (video)
            return true;
        auto p = publication();
        auto track = p && p->track() ? p->track()->mediaTrack() : nullptr;
        video = std::dynamic_pointer_cast<kovra::webrtc::VideoTrack>(track);
        if (video)
            video->addRenderer(&counter);
        return bool(video);
    }
    void unwatch()
    {
        if (video)
            video->removeRenderer(&counter);
        video.reset();
    }

    FrameCounter counter;
    std::shared_ptr<kovra::webrtc::VideoTrack> video;
    std::mutex mutex;
    std::shared_ptr<RemoteTrackPublication> subscribed;
    std::vector<E2EEState> states;
};

using kovra::test::stripedPicture;

class E2EEMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra::webrtc::initialize();
        ASSERT_TRUE(server.start());
        LocalParticipant::setAudioEngineAvailability(AudioEngineAvailability::none());
    }
    void TearDown() override
    {
        for (auto& s : subscribers)
            s->unwatch();
        rooms.close();
    }

    std::shared_ptr<Room> connectRoom(
        const std::string& identity, std::optional<std::string> key, std::shared_ptr<RoomDelegate> delegate)
    {
        RoomOptions options;
        if (key)
            options.e2eeOptions
                = E2EEOptions(std::make_shared<BaseKeyProvider>(true, *key), EncryptionType::gcm);
        auto room = rooms.make(std::move(delegate), ConnectOptions(), options);
        rooms.connect(*room, server.joinToken(identity), kWait);
        return room;
    }

    std::shared_ptr<Subscriber> subscriber(const std::string& identity, std::optional<std::string> key)
    {
        auto s = std::make_shared<Subscriber>();
        subscribers.push_back(s);
        connectRoom(identity, std::move(key), s);
        return s;
    }

    kovra::test::TempHome home;
    kovra::test::InProcessServer server;
    kovra::test::ServerTestRooms rooms { server };
    std::vector<std::shared_ptr<Subscriber>> subscribers;
};

} // namespace

TEST_F(E2EEMediaTest, OnlyTheSharedKeyTurnsForwardedFramesIntoPictures)
{
    auto same = subscriber("bob", "correct horse");
    auto other = subscriber("carol", "battery staple");
    auto clear = subscriber("dave", std::nullopt);
    auto alice = connectRoom("alice", "correct horse", nullptr);

    auto track = LocalVideoTrack::createBufferTrack(
        "screen", Track::Source::screenShareVideo, BufferCaptureOptions({ 320, 240 }, 30), false);
    auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
    ASSERT_TRUE(capturer);
    QTimer feeder;
    int n = 0;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        capturer->capture(stripedPicture(n++), VideoCapturer::createTimeStampNs(), VideoRotation::_0);
    });
    feeder.start(33);
    auto publication = kovra::test::await(
        alice->localParticipant()->publish(track, kovra::test::hostScreenPublishOptions()), kWait);
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->encryptionType(), EncryptionType::gcm);

    // The subscriber with the same key decodes pictures; the one with another key reports the
    // failure. Both wait on frames that the server forwarded to all three alike.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            for (auto& s : { same, other, clear })
                s->watch();
            return same->counter.frames >= 15 && other->saw(E2EEState::decryption_failed);
        },
        kWait))
        << same->counter.frames << " pictures, failure seen " << other->saw(E2EEState::decryption_failed)
        << ", encryption " << (same->publication() ? int(same->publication()->encryptionType()) : -1);
    EXPECT_EQ(same->counter.width, 320);
    EXPECT_TRUE(same->saw(E2EEState::ok));
    EXPECT_EQ(same->publication()->encryptionType(), EncryptionType::gcm);
    ASSERT_TRUE(clear->publication() && clear->publication()->track());
    const auto clearReceiver = clear->publication()->track()->_state.get(&Track::State::rtpReceiver);
    ASSERT_TRUE(clearReceiver);
    auto tap = std::make_shared<WireTap>();
    ASSERT_TRUE(clearReceiver->setFrameTransformer(tap));

    // The same frames went to the others meanwhile: none became a picture.
    const int target = same->counter.frames + 30;
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return same->counter.frames >= target; }, kWait));
    feeder.stop();
    EXPECT_EQ(other->counter.frames, 0);
    EXPECT_FALSE(other->saw(E2EEState::ok));
    // What reached the subscriber without encryption is the sealed form: each picture's NAL
    // payload unescapes to ciphertext ending in the IV length and key index, and no picture
    // came of it.
    const auto wire = tap->taken();
    ASSERT_GE(wire.size(), 10u);
    int sealed = 0;
    for (const auto& frame : wire) {
        const auto clearLength = e2ee::videoClearPrefixLength(frame, false);
        ASSERT_TRUE(clearLength);
        const auto body = e2ee::unescapeNalPayload(frame.substr(*clearLength));
        ASSERT_TRUE(body);
        ASSERT_GT(body->size(), 30u);
        EXPECT_EQ(body->substr(body->size() - 2), std::string("\x0c\x00", 2));
        ++sealed;
    }
    EXPECT_EQ(sealed, int(wire.size()));
    // Ciphertext behind a clear slice header is noise to the decoder, which on rare frames still
    // conceals it into a picture; what matters is that the stream as a whole never decodes.
    EXPECT_LE(clear->counter.frames, 2) << "of " << wire.size() << " sealed frames";
}

// The H.264 backup of an H.265 screen track (as the host publishes it): a room in clear announces
// it and adds its sender when the server asks; an encrypted room announces none and refuses the
// ask before adding anything, since the backup sender has no cryptor and would carry the picture
// in clear through the server.
TEST_F(E2EEMediaTest, BackupCodecIsPublishedOnlyInAClearRoom)
{
    struct Case {
        const char* identity;
        std::optional<std::string> key;
    };
    for (const Case& c : { Case { "clear-host", std::nullopt }, Case { "sealed-host", "correct horse" } }) {
        SCOPED_TRACE(c.identity);
        auto room = connectRoom(c.identity, c.key, nullptr);
        auto track = LocalVideoTrack::createBufferTrack(
            "screen", Track::Source::screenShareVideo, BufferCaptureOptions({ 320, 240 }, 30), false);
        auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track->capturer());
        ASSERT_TRUE(capturer);
        capturer->capture(stripedPicture(0), VideoCapturer::createTimeStampNs(), VideoRotation::_0);
        auto options = kovra::test::hostScreenPublishOptions();
        options.preferredCodec = VideoCodec::h265();
        options.preferredBackupCodec = VideoCodec::h264();
        auto publication = kovra::test::await(room->localParticipant()->publish(track, options), kWait);
        ASSERT_TRUE(publication);
        // The server lists the backup among the track's codecs only where it will be sent.
        const auto info = publication->latestInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->codecs_size(), c.key ? 1 : 2);
        auto* pc = room->requirePublisher()->peerConnection();
        ASSERT_TRUE(pc);
        const size_t before = pc->transceivers().size();

        zadivur::SubscribedCodec backup;
        backup.set_codec("h264");
        auto* quality = backup.add_qualities();
        quality->set_quality(zadivur::HIGH);
        quality->set_enabled(true);
        std::optional<ParlaneError> error;
        try {
            kovra::test::await(room->localParticipant()->publish(backup, publication), kWait);
        } catch (const ParlaneError& e) {
            error = e;
        }
        const auto senders = track->_state.read([](const Track::State& s) { return s.rtpSenderForCodec; });
        if (!c.key) {
            EXPECT_FALSE(error) << error->what();
            EXPECT_EQ(pc->transceivers().size(), before + 1);
            EXPECT_EQ(senders.count(VideoCodec::h264()), 1u);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->type(), ParlaneErrorType::invalidState);
            EXPECT_EQ(pc->transceivers().size(), before);
            EXPECT_TRUE(senders.empty());
        }
    }
}
