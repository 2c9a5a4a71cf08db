// What the picture's quality feeds on: the host's "linkstat" messages read strictly, and the
// session's printed receive figures turned into numbers.
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/frame_gate.h"
#include "app/viewer/picture/link_stat.h"
#include "app/viewer/support/viewer_clock.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/types/video_frame.h"
#include "parlane/views/video_view.h"
#include "platform/pixel_buffer.h"
#include "support/async_wait.h"
#include "webrtc/media_stream_track.h"
#include "webrtc/video_frame.h"

#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace kovra::viewer {
namespace {

using nlohmann::json;

TEST(LinkStatParse, VerbAndVersionGateTheWholeMessage)
{
    struct Case {
        json message;
        bool accepted;
    };
    const Case cases[] = {
        { { { "t", "linkstat" }, { "v", 1 } }, true },
        { { { "t", "linkstat" }, { "v", 1.7 } }, true },
        { { { "t", "linkstat" }, { "v", 2 } }, true },
        { { { "t", "linkstat" } }, false },
        { { { "t", "linkstat" }, { "v", 0 } }, false },
        { { { "t", "linkstat" }, { "v", 0.5 } }, false },
        { { { "t", "linkstat" }, { "v", -1 } }, false },
        { { { "t", "linkstat" }, { "v", "1" } }, false },
        { { { "t", "linkstat" }, { "v", true } }, false },
        { { { "t", "LinkStat" }, { "v", 1 } }, false },
        { { { "t", 5 }, { "v", 1 } }, false },
        { { { "v", 1 } }, false },
        { json::array({ "linkstat" }), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkStat::parse(c.message).has_value(), c.accepted) << c.message.dump();
}

TEST(LinkStatParse, MembersOfTheWrongKindAreLeftAbsent)
{
    ManualClock clock;
    const json message = {
        { "t", "linkstat" },
        { "v", 1 },
        { "leg", "  lan\n" },
        { "capFps", 29.97 },
        { "encFps", 0 },
        { "encMs", 3.25 },
        { "w", -1 },
        { "h", 1080 },
        { "limited", " " },
        { "nack", true },
        { "pli", "3" },
        { "bweKbps", nullptr },
        { "sentKbps", 1e30 },
    };
    const auto stat = LinkStat::parse(message, clock);
    ASSERT_TRUE(stat);
    LinkStat expected;
    expected.at = 1'800'000'000.0; // the arrival on this viewer's clock
    expected.leg = "lan";
    expected.capFps = 29;
    expected.encFps = 0;
    expected.encMs = 3.25;
    expected.h = 1080;
    EXPECT_EQ(*stat, expected);

    const auto bare = LinkStat::parse(json { { "t", "linkstat" }, { "v", 1 }, { "leg", 7 } }, clock);
    ASSERT_TRUE(bare);
    LinkStat atOnly;
    atOnly.at = 1'800'000'000.0;
    EXPECT_EQ(*bare, atOnly);
    clock.advance(1);
    EXPECT_NE(LinkStat::parse(message, clock), stat);

    EXPECT_FALSE(LinkStat::parse(std::string_view("not json")));
    EXPECT_FALSE(LinkStat::parse(std::string_view("[1,2]")));
    EXPECT_TRUE(LinkStat::parse(std::string_view(R"({"t":"linkstat","v":1})")));
}

TEST(LinkStatParse, StoreKeepsTheLatestPerSession)
{
    auto& store = LinkStatStore::shared();
    LinkStat first;
    first.at = 1;
    first.leg = "lan";
    LinkStat second;
    second.at = 2;
    second.leg = "relay";
    store.record(first, "");
    EXPECT_FALSE(store.latest(""));
    store.record(first, "Studio");
    store.record(second, "Studio");
    EXPECT_EQ(store.latest("Studio"), second);
    store.clear("Studio");
    store.clear("Studio");
    EXPECT_FALSE(store.latest("Studio"));
}

TEST(DiagSampleFigures, NumbersAndTheSampleOfOneInterval)
{
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    const Case cases[] = {
        { "12.5", 12.5 },
        { "0", 0.0 },
        { "–", std::nullopt },
        { "", std::nullopt },
        { "-3", std::nullopt },
        { "12%", std::nullopt },
        { " 12", std::nullopt },
        { "nan", std::nullopt },
        { "inf", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiagSample::number(c.text), c.value) << c.text;

    RxFields unmeasured;
    DiagSample onlyRendered;
    onlyRendered.renderedFps = 24;
    EXPECT_EQ(DiagSample::from(24, unmeasured), onlyRendered);

    RxFields f;
    f.loss = "100.0";
    f.packetsExpected = "480.9";
    f.stallMs = "640";
    const auto dark = DiagSample::from(0, f);
    EXPECT_TRUE(dark.dark);
    EXPECT_FALSE(dark.lossPct);
    EXPECT_EQ(dark.packetsExpected, 480);
    EXPECT_EQ(dark.stallMs, 640);
    f.loss = "99.9";
    const auto lossy = DiagSample::from(0, f);
    EXPECT_FALSE(lossy.dark);
    EXPECT_EQ(lossy.lossPct, 99.9);

    auto& store = DiagSampleStore::shared();
    store.record(lossy, "");
    EXPECT_FALSE(store.latest(""));
    store.record(dark, "Studio");
    store.record(lossy, "Studio");
    EXPECT_EQ(store.latest("Studio"), lossy);
    store.clear("Studio");
    EXPECT_FALSE(store.latest("Studio"));
}

TEST(FrameGateCounts, SizesRunsArrivalsAndOneGrabPerRequest)
{
    ManualClock clock(50.0);
    TarnwellFrameGate gate(clock);
    EXPECT_EQ(gate.snapshot(), PictureGateSnapshot {});
    const auto frame = [](int w, int h) {
        return parlane::VideoFrame(parlane::Dimensions { w, h }, parlane::VideoRotation::_0, 0,
            std::make_shared<parlane::I420VideoBuffer>(webrtc::PlanarBuffer::create(w, h)));
    };
    gate.render(frame(64, 32));
    EXPECT_EQ(gate.snapshot(), (PictureGateSnapshot { 1, 64, 32, 1, 50.0, 50.0, 50.0 }));
    clock.advance(1);
    gate.render(frame(64, 32));
    EXPECT_EQ(gate.snapshot(), (PictureGateSnapshot { 2, 64, 32, 2, 50.0, 50.0, 51.0 }));
    clock.advance(1);
    gate.render(frame(32, 16));
    EXPECT_EQ(gate.snapshot(), (PictureGateSnapshot { 3, 32, 16, 1, 50.0, 52.0, 52.0 }));

    QTemporaryDir dir;
    const auto png = std::filesystem::path(dir.filePath("grab.png").toStdString());
    EXPECT_TRUE(gate.requestGrab(png));
    // A frame without pixels uses up the request without a file.
    gate.render(parlane::VideoFrame(parlane::Dimensions { 32, 16 }, parlane::VideoRotation::_0, 0, nullptr));
    EXPECT_FALSE(std::filesystem::exists(png));
    gate.render(frame(32, 16));
    EXPECT_FALSE(std::filesystem::exists(png));
    EXPECT_TRUE(gate.requestGrab(png));
    gate.render(frame(32, 16));
    EXPECT_EQ(QImage(QString::fromStdString(png.string())).size(), QSize(32, 16));
    EXPECT_EQ(gate.snapshot().frames, 6);
}

// The session's picture takes the controller's track on its next refresh, often after the first
// frame came; a host whose screen holds still sends no other soon. The gate keeps each frame on
// the track it counts, so a view that takes the track then shows that frame at once.
TEST(FrameGateCounts, AViewThatTakesTheTrackAfterItsFrameShowsThatFrame)
{
    ManualClock clock(1.0);
    auto gate = std::make_shared<TarnwellFrameGate>(clock);
    auto source = std::make_shared<webrtc::VideoSource>();
    auto track
        = std::make_shared<parlane::RemoteVideoTrack>("screen", parlane::Track::Source::screenShareVideo,
            std::make_shared<webrtc::VideoTrack>("screen", source), false);
    gate->keepFramesOn(track);
    track->addVideoRenderer(gate);
    auto pixels = platform::PixelBuffer::create(64, 48, platform::PixelFormat::Bgra);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            auto* px = pixels->planeData(0) + y * pixels->planeStride(0) + x * 4;
            px[0] = 0, px[1] = 0, px[2] = 255, px[3] = 255; // red
        }
    // From a thread of its own, as the decoder delivers.
    std::thread([&] {
        source->pushFrame(
            webrtc::VideoFrame(webrtc::PlanarBuffer::wrap(pixels), webrtc::VideoRotation::rotation0, 1));
    }).join();
    ASSERT_EQ(gate->snapshot().frames, 1);

    parlane::VideoView view;
    view.resize(64, 48);
    view.show();
    view.setTrack(track);
    ASSERT_TRUE(test::pumpUntil(
        [&] { return view.sampleBufferRenderer() && view.sampleBufferRenderer()->counters().painted > 0; },
        std::chrono::seconds(5)))
        << "the view showed nothing of the frame that came before it";
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(32, 24)), QColor(Qt::red));
}

} // namespace
} // namespace kovra::viewer
