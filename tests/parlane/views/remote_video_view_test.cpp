// A remote track over a real call on 127.0.0.1 shown by a video view: the grabbed view shows the
// sender's picture, and a stalled main thread makes the renderer drop frames, not queue them.
#include "parlane/track/remote_video_track.h"
#include "parlane/views/video_view.h"
#include "view_test_support.h"
#include "webrtc/peer_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace parlane;
using kovra::webrtc::test::PeerPair;
using parlane::test::quadrantColors;
using parlane::test::quadrants;
using parlane::test::rtcFrame;
using parlane::test::spinUntil;

TEST(RemoteVideoView, ShowsTheSendersPictureAndDropsFramesWhileTheMainThreadStalls)
{
    kovra::webrtc::PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    kovra::webrtc::RtpTransceiverInit init;
    init.direction = kovra::webrtc::RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    ASSERT_TRUE(pair.a->addTransceiver(factory.createVideoTrack(source), init)->sender());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    // The sender's capture thread: the quadrant picture at 30 fps.
    std::atomic<bool> stop { false };
    std::thread sender([&] {
        auto pixels = quadrants(640, 360);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3000 && !stop; ++i) {
            source->pushFrame(rtcFrame(pixels,
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count()));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    struct StopSender {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopSender()
        {
            stop = true;
            thread.join();
        }
    } stopSender { stop, sender };

    ASSERT_TRUE(spinUntil([&] { return !pair.db.receivers.empty(); }, 30000));
    auto remote = std::make_shared<RemoteVideoTrack>(
        "screen", Track::Source::screenShareVideo, pair.db.receivers.front()->track(), false);
    VideoView view;
    view.resize(640, 360);
    view.setLayoutMode(VideoView::LayoutMode::fit);
    view.setRenderMode(VideoView::RenderMode::sampleBuffer);
    view.show();
    view.setTrack(remote);
    ASSERT_TRUE(spinUntil(
        [&] { return view.sampleBufferRenderer() && view.sampleBufferRenderer()->counters().painted >= 3; },
        30000))
        << "no picture painted";
    EXPECT_EQ(remote->dimensions(), Dimensions(640, 360));

    const QImage shot = view.grab().toImage();
    ASSERT_EQ(shot.size(), QSize(640, 360));
    const QPoint probes[4] = { { 160, 90 }, { 480, 90 }, { 160, 270 }, { 480, 270 } };
    for (int q = 0; q < 4; ++q) {
        const QColor got(shot.pixel(probes[q]));
        const QColor& want = quadrantColors[q];
        EXPECT_LE(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green())
                + std::abs(got.blue() - want.blue()),
            60)
            << "quadrant " << q << ": " << got.name().toStdString();
    }

    // The main thread stalls for 600 ms while pictures keep arriving: they wait at most two at a
    // time, the rest is dropped and counted.
    auto* renderer = view.sampleBufferRenderer();
    const auto before = renderer->counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto during = renderer->counters();
    const auto arrived = during.arrived - before.arrived;
    EXPECT_GE(arrived, 5u);
    EXPECT_EQ(during.enqueued, before.enqueued);
    EXPECT_GE(during.dropped - before.dropped + 2, arrived);
    ASSERT_TRUE(spinUntil([&] { return renderer->counters().painted > during.painted; }));
}
