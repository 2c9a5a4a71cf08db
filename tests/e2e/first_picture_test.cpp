// The first picture across a room, as a user of the client package sees it: the stand-in media
// server runs as a child process on a loopback port; a host room publishes the screen of a private
// Xvfb display (drawn by kovra-test-pattern, captured by the X11 screen capture into a buffer
// capturer) as H.265 through the client's own encoder factory; a viewer room subscribes, decodes and
// renders it. Each road (first picture, a dropped signal socket, a server crash) is its own test.
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/support/logger.h"
#include "parlane/track/buffer_capturer.h"
#include "parlane/track/local_video_track.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/video_renderer.h"
#include "parlane/types/video_codec.h"
#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"
#include "support/async_wait.h"
#include "support/display_feed.h"
#include "support/pattern_display.h"
#include "support/temp_home.h"
#include "support/zadivur_server_child.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

using namespace parlane;
using namespace std::chrono_literals;
namespace platform = kovra::platform;

namespace {

constexpr int kFirstWidth = 640;
constexpr int kFirstHeight = 480;

// Decoded pictures of the viewer: how many, their size, and the pattern counters read from them.
class PictureSink : public VideoRenderer {
public:
    struct Snapshot {
        int frames = 0;
        int width = 0;
        int height = 0;
        int unreadable = 0;
        std::optional<uint16_t> lastCounter;
        std::set<uint16_t> counters;
    };

    using VideoRenderer::render;
    bool isAdaptiveStreamEnabled() const override { return false; }
    QSizeF adaptiveStreamSize() const override { return {}; }

    // Called on the WebRTC rendering thread.
    void render(const VideoFrame& frame) override
    {
        platform::PixelBuffer::Ptr picture = frame.toCVPixelBuffer();
        // The counter is read at display scale (the sender may have scaled the picture down).
        if (picture
            && (picture->format() != platform::PixelFormat::Bgra || picture->width() != kFirstWidth
                || picture->height() != kFirstHeight)) {
            thread_local platform::PixelTransfer transfer;
            picture = transfer.convert(*picture, platform::PixelFormat::Bgra, kFirstWidth, kFirstHeight);
        }
        std::optional<uint16_t> counter;
        if (picture)
            counter = kovra::test::readPatternCounter(
                picture->planeData(0), picture->planeStride(0), picture->width(), picture->height());
        std::lock_guard lock(mutex_);
        ++state_.frames;
        state_.width = frame.dimensions().width;
        state_.height = frame.dimensions().height;
        if (counter) {
            state_.lastCounter = counter;
            state_.counters.insert(*counter);
        } else {
            ++state_.unreadable;
        }
    }

    Snapshot snapshot() const
    {
        std::lock_guard lock(mutex_);
        return state_;
    }

private:
    mutable std::mutex mutex_;
    Snapshot state_;
};

// What one room hears: subscriptions (video ones get the sink), control packets, reconnects.
class RoomWatch : public RoomDelegate {
public:
    explicit RoomWatch(std::shared_ptr<PictureSink> sink = nullptr)
        : sink_(std::move(sink))
    {
    }

    void roomParticipantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::shared_ptr<RemoteTrackPublication>& p) override
    {
        auto video = std::dynamic_pointer_cast<RemoteVideoTrack>(p->track());
        if (video && sink_)
            video->addVideoRenderer(sink_);
        std::lock_guard lock(mutex_);
        ++subscriptions_;
        lastMimeType_ = p->mimeType();
    }
    void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>& from,
        const std::string& data, const std::string& topic, EncryptionType) override
    {
        std::lock_guard lock(mutex_);
        received_.push_back(
            (from && from->identity() ? from->identity()->stringValue() : "?") + "|" + topic + "|" + data);
    }
    void roomDidStartReconnect(Room&, ReconnectMode mode) override
    {
        std::lock_guard lock(mutex_);
        started_.push_back(mode);
    }
    void roomDidCompleteReconnect(Room&, ReconnectMode mode) override
    {
        std::lock_guard lock(mutex_);
        completed_.push_back(mode);
    }

    int subscriptions() const
    {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }
    std::string lastMimeType() const
    {
        std::lock_guard lock(mutex_);
        return lastMimeType_;
    }
    bool hasReceived(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        return std::find(received_.begin(), received_.end(), line) != received_.end();
    }
    int started(ReconnectMode mode) const { return count(started_, mode); }
    int completed(ReconnectMode mode) const { return count(completed_, mode); }

private:
    int count(const std::vector<ReconnectMode>& modes, ReconnectMode mode) const
    {
        std::lock_guard lock(mutex_);
        return int(std::count(modes.begin(), modes.end(), mode));
    }

    std::shared_ptr<PictureSink> sink_;
    mutable std::mutex mutex_;
    int subscriptions_ = 0;
    std::string lastMimeType_;
    std::vector<std::string> received_;
    std::vector<ReconnectMode> started_;
    std::vector<ReconnectMode> completed_;
};

class FirstPictureTest : public ::testing::Test {
protected:
    static constexpr const char* kHost = "mac-host-1";
    static constexpr const char* kViewer = "mac-viewer-1";

    void SetUp() override
    {
        // E2E_TEST_DEBUG_LOG=1 prints the client's debug log (the server child's output is shown
        // on failures).
        if (qEnvironmentVariableIsSet("E2E_TEST_DEBUG_LOG"))
            setSettingsLogger(std::make_shared<PrintLogger>(LogLevel::debug, false));
        kovra::webrtc::initialize();
        LocalParticipant::setAudioEngineAvailability(AudioEngineAvailability::none());
        // 4:4:4 asks the encoder factory for the own HEVC encoder (the stock one stays as fallback).
        KovraVideoPolicy::set(true, false);
        KovraVideoPolicy::resetReports();

        display_ = std::make_unique<kovra::test::PatternDisplay>(kFirstWidth, kFirstHeight, 30);
        ASSERT_TRUE(display_->ok()) << "Xvfb or kovra-test-pattern did not start";
        ASSERT_TRUE(server_.start()) << server_.output().toStdString();

        RoomEngineOptions engine;
        engine.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
            std::make_shared<KovraVideoEncoderFactory>(), std::make_shared<KovraVideoDecoderFactory>());
        engine.loopbackOnly = true;
        sink_ = std::make_shared<PictureSink>();
        hostWatch_ = std::make_shared<RoomWatch>();
        viewerWatch_ = std::make_shared<RoomWatch>(sink_);
        host_ = Room::create(hostWatch_, std::nullopt, std::nullopt, engine);
        viewer_ = Room::create(viewerWatch_, std::nullopt, std::nullopt, engine);
        kovra::test::await(viewer_->connect(server_.url(), server_.token(kViewer)), 20s);
        kovra::test::await(host_->connect(server_.url(), server_.token(kHost)), 20s);

        // The display's pictures go into a buffer capturer of a screen-share track.
        track_ = LocalVideoTrack::createBufferTrack(Track::screenShareVideoName,
            Track::Source::screenShareVideo, BufferCaptureOptions({ kFirstWidth, kFirstHeight }, 30), false);
        auto capturer = std::dynamic_pointer_cast<BufferCapturer>(track_->capturer());
        ASSERT_TRUE(capturer);
        feed_ = kovra::test::feedDisplay(display_->display(), capturer);
        ASSERT_TRUE(feed_.stream);

        VideoPublishOptions options;
        options.preferredCodec = VideoCodec::h265();
        options.simulcast = false;
        publication_ = kovra::test::await(host_->localParticipant()->publish(track_, options), 30s);
        ASSERT_TRUE(publication_);
    }

    void TearDown() override
    {
        if (feed_.stream)
            feed_.stream->stop();
        for (auto& room : { host_, viewer_ }) {
            if (!room)
                continue;
            try {
                kovra::test::await(room->disconnect(), 10s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "disconnect: " << e.what();
            }
        }
        server_.stop();
        if (HasFailure())
            std::fprintf(stderr, "--- zadivur-server output ---\n%s\n", server_.output().constData());
        KovraVideoPolicy::set(false, false);
    }

    // Waits until the viewer has decoded at least `frames` more pictures and read at least
    // `counters` pattern counters above `after` (so the picture moved since then).
    ::testing::AssertionResult pictureMoves(
        std::optional<uint16_t> after, int frames = 15, int counters = 5, std::chrono::seconds limit = 45s)
    {
        const int start = sink_->snapshot().frames;
        auto newer = [&](const PictureSink::Snapshot& s) {
            return int(std::count_if(
                s.counters.begin(), s.counters.end(), [&](uint16_t c) { return !after || c > *after; }));
        };
        const bool ok = kovra::test::pumpUntil(
            [&] {
                const auto s = sink_->snapshot();
                return s.frames >= start + frames && newer(s) >= counters;
            },
            limit);
        const auto s = sink_->snapshot();
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << "frames " << s.frames - start << " of " << frames << ", new counters " << newer(s) << " of "
            << counters << ", unreadable " << s.unreadable << ", size " << s.width << "x" << s.height;
    }

    // One reliable packet on topic "control" each way; both must arrive.
    ::testing::AssertionResult controlBothWays(const std::string& tag)
    {
        const DataPublishOptions toViewer(std::nullopt, { ParticipantIdentity(kViewer) }, "control", true);
        const DataPublishOptions toHost(std::nullopt, { ParticipantIdentity(kHost) }, "control", true);
        try {
            kovra::test::await(
                host_->localParticipant()->publish(QByteArray::fromStdString("ping " + tag), toViewer), 10s);
            kovra::test::await(
                viewer_->localParticipant()->publish(QByteArray::fromStdString("pong " + tag), toHost), 10s);
        } catch (const std::exception& e) {
            return ::testing::AssertionFailure() << "sending: " << e.what();
        }
        const std::string atViewer = std::string(kHost) + "|control|ping " + tag;
        const std::string atHost = std::string(kViewer) + "|control|pong " + tag;
        if (kovra::test::pumpUntil(
                [&] { return viewerWatch_->hasReceived(atViewer) && hostWatch_->hasReceived(atHost); }, 10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "viewer got ping: " << viewerWatch_->hasReceived(atViewer)
                                             << ", host got pong: " << hostWatch_->hasReceived(atHost);
    }

    kovra::test::TempHome home_;
    kovra::test::ZadivurServerChild server_;
    std::unique_ptr<kovra::test::PatternDisplay> display_;
    kovra::test::DisplayFeed feed_;
    std::shared_ptr<PictureSink> sink_;
    std::shared_ptr<RoomWatch> hostWatch_;
    std::shared_ptr<RoomWatch> viewerWatch_;
    std::shared_ptr<Room> host_;
    std::shared_ptr<Room> viewer_;
    std::shared_ptr<LocalVideoTrack> track_;
    std::shared_ptr<LocalTrackPublication> publication_;
};

} // namespace

TEST_F(FirstPictureTest, ScreenArrivesAsMovingHevcPicturesAndControlPacketsGoBothWays)
{
    ASSERT_TRUE(pictureMoves(std::nullopt));
    const auto s = sink_->snapshot();
    EXPECT_EQ(s.width, kFirstWidth);
    EXPECT_EQ(s.height, kFirstHeight);
    EXPECT_EQ(viewerWatch_->subscriptions(), 1);
    // MIME types compare without regard to case ("video/" + the client's codec name).
    EXPECT_EQ(QString::fromStdString(viewerWatch_->lastMimeType()).toLower(), "video/h265");
    // The own encoder wrote the stream (full chroma as asked) and did not fall back.
    const auto observed = KovraVideoPolicy::observed();
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->chroma, "444");
    EXPECT_FALSE(KovraVideoPolicy::fallbackEngaged());
    EXPECT_TRUE(controlBothWays("first"));
}

// Each side's signal socket alone is dropped (no close frame): its room resumes the session (a
// quick reconnect, no new join) while media and data keep flowing.
TEST_F(FirstPictureTest, DroppedSignalSocketResumesWithoutANewJoin)
{
    ASSERT_TRUE(pictureMoves(std::nullopt));
    const auto hostSid = host_->localParticipant()->sid();
    const auto viewerSid = viewer_->localParticipant()->sid();
    ASSERT_TRUE(hostSid && viewerSid);
    struct Case {
        const char* identity;
        RoomWatch* watch;
    };
    for (const Case& c : { Case { kHost, hostWatch_.get() }, Case { kViewer, viewerWatch_.get() } }) {
        SCOPED_TRACE(c.identity);
        const int quickBefore = c.watch->completed(ReconnectMode::quick);
        ASSERT_EQ(server_.control("drop_socket", c.identity), 200) << server_.output().toStdString();
        ASSERT_TRUE(kovra::test::pumpUntil(
            [&] { return c.watch->completed(ReconnectMode::quick) > quickBefore; }, 30s));
        EXPECT_TRUE(pictureMoves(sink_->snapshot().lastCounter));
        EXPECT_TRUE(controlBothWays(std::string("after drop of ") + c.identity));
    }
    for (auto* watch : { hostWatch_.get(), viewerWatch_.get() })
        EXPECT_EQ(watch->started(ReconnectMode::full), 0);
    EXPECT_EQ(host_->localParticipant()->sid(), hostSid);
    EXPECT_EQ(viewer_->localParticipant()->sid(), viewerSid);
    EXPECT_EQ(viewerWatch_->subscriptions(), 1) << "the viewer subscribed again";
    EXPECT_EQ(host_->connectionState(), ConnectionState::connected);
    EXPECT_EQ(viewer_->connectionState(), ConnectionState::connected);
}

// The server crashes mid-call and comes back on the same port with no memory of the room: both
// rooms join again (full reconnect), the host publishes again, and the picture resumes.
TEST_F(FirstPictureTest, ServerKilledAndRestartedBothRoomsComeBackAndThePictureResumes)
{
    ASSERT_TRUE(pictureMoves(std::nullopt));
    server_.kill9();
    const auto beforeRestart = sink_->snapshot().lastCounter;
    ASSERT_TRUE(server_.start()) << server_.output().toStdString();
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            return hostWatch_->completed(ReconnectMode::full) > 0
                && viewerWatch_->completed(ReconnectMode::full) > 0;
        },
        60s))
        << "host full reconnects " << hostWatch_->completed(ReconnectMode::full) << ", viewer "
        << viewerWatch_->completed(ReconnectMode::full) << "\n"
        << server_.output().toStdString();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return viewerWatch_->subscriptions() >= 2; }, 30s))
        << "the viewer did not subscribe to the new publication";
    EXPECT_TRUE(pictureMoves(beforeRestart, 15, 5, 40s));
    const auto s = sink_->snapshot();
    EXPECT_EQ(s.width, kFirstWidth);
    EXPECT_EQ(s.height, kFirstHeight);
    EXPECT_EQ(host_->connectionState(), ConnectionState::connected);
    EXPECT_EQ(viewer_->connectionState(), ConnectionState::connected);
    EXPECT_TRUE(controlBothWays("after restart"));
}
