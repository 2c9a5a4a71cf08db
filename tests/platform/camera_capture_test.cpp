// Cameras: V4L2 format and device rules, backend choice, enumeration without devices, and the
// simulated cameras' sessions.
#include "platform/camera_capture.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/sim/sim_camera.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <linux/videodev2.h>
#include <mutex>

using namespace kovra::platform;

namespace {

TEST(V4l2Rules, FrameRateRangesFromIntervals)
{
    using v4l2::IntervalSpec;
    struct Case {
        const char* name;
        std::vector<IntervalSpec> specs;
        std::vector<FrameRateRange> expected;
    };
    const Case cases[] = {
        { "discrete", { { true, { 1, 30 }, {}, {} }, { true, { 1, 15 }, {}, {} } },
            { { 30, 30 }, { 15, 15 } } },
        { "ntsc", { { true, { 1001, 30000 }, {}, {} } }, { { 30000.0 / 1001, 30000.0 / 1001 } } },
        { "stepwise", { { false, {}, { 1, 60 }, { 1, 5 } } }, { { 5, 60 } } },
        { "zero terms skipped", { { true, { 0, 30 }, {}, {} }, { false, {}, { 1, 0 }, { 1, 5 } } }, {} },
        { "none", {}, {} },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v4l2::frameRateRangesFor(c.specs), c.expected) << c.name;
    }
}

TEST(V4l2Rules, SizesOfAStepwiseRangeAndDeviceTypes)
{
    using Sizes = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(v4l2::sizesFor({ 160, 1280, 16, 120, 720, 8 }),
        (Sizes { { 320, 240 }, { 640, 360 }, { 640, 480 }, { 1280, 720 } }));
    EXPECT_EQ(v4l2::sizesFor({ 320, 1280, 320, 240, 720, 240 }),
        (Sizes { { 320, 240 }, { 640, 480 }, { 1280, 720 } }));
    EXPECT_EQ(v4l2::sizesFor({ 320, 1920, 1, 240, 1080, 1 }),
        (Sizes { { 320, 240 }, { 640, 360 }, { 640, 480 }, { 960, 540 }, { 1280, 720 }, { 1920, 1080 } }));
    EXPECT_EQ(
        v4l2::sizesFor({ 100, 1000, 100, 100, 500, 100 }), (Sizes { { 1000, 500 } })); // only the largest

    const std::tuple<const char*, const char*, const char*> types[] = {
        { "usb-0000:00:14.0-5", "fixed", cameraTypeBuiltInWideAngle },
        { "usb-0000:00:14.0-1", "removable", cameraTypeExternal },
        { "usb-0000:00:14.0-1", "", cameraTypeExternal },
        { "platform:camera", "", cameraTypeBuiltInWideAngle },
    };
    for (const auto& [bus, removable, expected] : types) {
        EXPECT_EQ(v4l2::deviceTypeFor(bus, removable), expected) << bus << " " << removable;
    }
    EXPECT_TRUE(v4l2::isConvertible(V4L2_PIX_FMT_MJPEG));
    EXPECT_FALSE(v4l2::isConvertible(V4L2_PIX_FMT_H264));
}

TEST(CameraCaptureFacility, ChoosesTheBackendAndSkipsNodesThatAreNotCameras)
{
    EXPECT_EQ(chooseCameraBackend(CameraBackend::automatic), CameraBackend::v4l2);
    EXPECT_EQ(chooseCameraBackend(CameraBackend::v4l2), CameraBackend::v4l2);
    EXPECT_EQ(chooseCameraBackend(CameraBackend::sim), CameraBackend::sim);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString();
    // No device nodes: the real backend, listing nothing (never a simulated camera).
    EXPECT_EQ(makeCameraCapture(CameraBackend::automatic, path)->backendName(), "v4l2");
    EXPECT_TRUE(makeCameraCapture(CameraBackend::automatic, path)->devices().empty());
    EXPECT_EQ(makeCameraCapture(CameraBackend::sim, path)->backendName(), "sim");
    std::ofstream(path + "/video0") << "not a device";
    auto v4l2 = makeCameraCapture(CameraBackend::automatic, path);
    EXPECT_EQ(v4l2->backendName(), "v4l2");
    EXPECT_TRUE(v4l2->devices().empty());
    EXPECT_TRUE(v4l2->supportedFormats(CameraDevice { path + "/video0", "x" }).empty());

    // Starting a node that is not a camera fails with a typed error, not a crash.
    auto session = v4l2->createSession(nullptr);
    try {
        session->start(
            CameraDevice { path + "/video0", "x" }, CameraFormat { 640, 480, V4L2_PIX_FMT_YUYV, {} }, 30);
        ADD_FAILURE() << "a plain file started as a camera";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::unsupportedHere);
    }
    try {
        session->start(
            CameraDevice { path + "/video9", "x" }, CameraFormat { 640, 480, V4L2_PIX_FMT_YUYV, {} }, 30);
        ADD_FAILURE() << "a missing node started";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::sourceGone);
    }
    EXPECT_FALSE(session->isRunning());

    EXPECT_EQ((CameraFormat { 1280, 720, fourCharCode("YUYV"), { { 5, 30 }, { 60, 60 } } }.description()),
        "1280x720 'YUYV' fps 5-30 60");
}

// Counts change notices with bounded waits.
struct ChangeCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::function<void()> handler()
    {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // Waits for the count to pass `seen`; returns the count then.
    int waitPast(int seen, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return count > seen; });
        return count;
    }
};

TEST(CameraCaptureFacility, V4l2FollowsDeviceNodesComingAndGoing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString();
    // A long settle: on a loaded machine the test's own burst of writes can spread past the
    // default 100 ms.
    V4l2CameraCapture cameras(path, std::chrono::milliseconds(500));
    ASSERT_TRUE(cameras.watchesDevices());
    ChangeCounter changes;
    cameras.setOnDevicesChanged(changes.handler());

    struct Step {
        const char* name;
        std::function<void()> act;
        bool notices;
    };
    const std::string node = path + "/video4";
    const Step steps[] = {
        { "node plugged in", [&] { std::ofstream(node) << "x"; }, true },
        { "permissions set after creation",
            [&] { std::filesystem::permissions(node, std::filesystem::perms::owner_read); }, true },
        { "another kind of node", [&] { std::ofstream(path + "/media0") << "x"; }, false },
        { "node unplugged", [&] { std::filesystem::remove(node); }, true },
    };
    int seen = 0;
    for (const Step& step : steps) {
        step.act();
        const int now = changes.waitPast(
            seen, step.notices ? std::chrono::seconds(5) : std::chrono::milliseconds(1500));
        EXPECT_EQ(now > seen, step.notices) << step.name;
        EXPECT_LE(now, seen + 1) << step.name << ": one event, one notice";
        seen = now;
    }

    // A burst (several nodes at once) settles into a single notice.
    for (int i = 0; i < 5; ++i)
        std::ofstream(path + "/video1" + std::to_string(i)) << "x";
    seen = changes.waitPast(seen);
    EXPECT_EQ(changes.waitPast(seen, std::chrono::milliseconds(1500)), seen);

    // A folder that does not exist is simply not watched.
    EXPECT_FALSE(V4l2CameraCapture(path + "/missing").watchesDevices());
}

TEST(SimCamera, ChangingTheScriptedDevicesTellsTheChangeHandler)
{
    SimCameraCapture cameras;
    ChangeCounter changes;
    cameras.setOnDevicesChanged(changes.handler());
    cameras.setDevices({});
    EXPECT_EQ(changes.waitPast(0), 1);
    EXPECT_TRUE(cameras.devices().empty());
}

// Collects camera frames with bounded waits.
struct FrameSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CameraFrame> frames;
    CameraSession::FrameHandler handler()
    {
        return [this](const CameraFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
            changed.notify_all();
        };
    }
    bool waitForCount(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= count; });
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

TEST(SimCamera, MakesPicturesOfTheChosenFormatUntilStopped)
{
    SimCameraCapture cameras;
    const auto devices = cameras.devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto formats = cameras.supportedFormats(devices[0]);
    ASSERT_EQ(formats.size(), 3u);

    FrameSink sink;
    auto session = cameras.createSession(sink.handler());
    session->start(devices[0], formats[0], 30);
    EXPECT_TRUE(session->isRunning());
    ASSERT_TRUE(sink.waitForCount(2));
    {
        std::lock_guard lock(sink.mutex);
        const PixelBuffer& a = *sink.frames[0].buffer;
        const PixelBuffer& b = *sink.frames[1].buffer;
        EXPECT_EQ(a.width(), 640);
        EXPECT_EQ(a.height(), 480);
        EXPECT_EQ(a.format(), PixelFormat::Nv12Video);
        EXPECT_NE(a.planeData(0)[0], b.planeData(0)[0]);
        EXPECT_GT(sink.frames[1].timeStampNs, sink.frames[0].timeStampNs);
    }
    EXPECT_EQ(cameras.lastStart()->fps, 30);
    session->stop();
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(cameras.runningSessionCount(), 0);
    const size_t after = sink.count();
    cameras.pushFrame(PixelBuffer::create(16, 16, PixelFormat::Nv12Video));
    EXPECT_EQ(sink.count(), after); // nothing after stop
}

TEST(SimCamera, StartFailuresAreTyped)
{
    SimCameraCapture cameras;
    const CameraDevice device = cameras.devices()[0];
    const CameraFormat format = cameras.supportedFormats(device)[1];
    auto session = cameras.createSession(nullptr);
    auto kindOf = [&](const CameraDevice& d, const CameraFormat& f, int fps) {
        try {
            session->start(d, f, fps);
        } catch (const CaptureError& e) {
            return std::optional(e.kind());
        }
        session->stop();
        return std::optional<CaptureError::Kind>();
    };
    cameras.failNextStart(CaptureError(CaptureError::Kind::transient, "busy"));
    EXPECT_EQ(kindOf(device, format, 30), CaptureError::Kind::transient);
    EXPECT_EQ(kindOf(device, format, 30), std::nullopt); // only the next start fails
    EXPECT_EQ(kindOf(CameraDevice { "elsewhere", "Other" }, format, 30), CaptureError::Kind::sourceGone);
    EXPECT_EQ(kindOf(device, CameraFormat { 7, 7, 0, {} }, 30), CaptureError::Kind::unsupportedHere);
    EXPECT_EQ(kindOf(device, format, 0), CaptureError::Kind::invalidArgument);
}

TEST(SimCamera, PushedPicturesArriveWithTheirRotation)
{
    SimCameraCapture cameras;
    CameraDevice front { "front-cam", "Front", cameraTypeBuiltInWideAngle, CameraPosition::front };
    CameraFormat format { 320, 240, fourCharCode("NV12"), { { 1, 30 } } };
    cameras.setDevices({ { front, { format } } });
    cameras.setAutomaticFrames(false);
    FrameSink sink;
    auto session = cameras.createSession(sink.handler());
    session->start(front, format, 15);
    auto picture = PixelBuffer::create(320, 240, PixelFormat::Nv12Video);
    cameras.pushFrame(picture, 90);
    ASSERT_TRUE(sink.waitForCount(1));
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.frames.size(), 1u); // no synthetic pictures in manual mode
    EXPECT_EQ(sink.frames[0].buffer, picture);
    EXPECT_EQ(sink.frames[0].rotation, 90);
}

TEST(SimCamera, AFrameHandlerMayStopItsSession)
{
    SimCameraCapture cameras;
    std::unique_ptr<CameraSession> session;
    FrameSink sink;
    auto record = sink.handler();
    session = cameras.createSession([&](const CameraFrame& frame) {
        record(frame);
        session->stop();
    });
    session->start(cameras.devices()[0], cameras.supportedFormats(cameras.devices()[0])[0], 30);
    ASSERT_TRUE(sink.waitForCount(1));
    session->stop(); // the owner's stop joins the ended thread
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(sink.count(), 1u);
}

} // namespace
