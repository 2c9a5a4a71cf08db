// Recording of the application's own window under the offscreen platform.
#include "capture_test_support.h"
#include "platform/app_screen_recorder.h"

#include <QPainter>
#include <QRasterWindow>
#include <QTest>
#include <gtest/gtest.h>

using namespace kovra::platform;

namespace {

class SolidWindow : public QRasterWindow {
public:
    QColor colour = Qt::red;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), colour); }
};

TEST(AppScreenRecorder, RecordsTheApplicationWindowOnlyWhenItChanges)
{
    SolidWindow window;
    window.resize(120, 80);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    AppScreenRecorder recorder(30);
    std::vector<AppSample> samples;
    std::optional<std::optional<CaptureError>> started;
    recorder.startCapture(
        [&](const AppSample& s, const std::optional<CaptureError>&) { samples.push_back(s); },
        [&](const std::optional<CaptureError>& e) { started = e; });
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !samples.empty(); }, 5000));
    const PixelBuffer& first = *samples[0].imageBuffer;
    EXPECT_EQ(samples[0].type, AppSampleType::video);
    EXPECT_GE(first.width(), 120);
    EXPECT_EQ(kovra::test::pixelAt(first, 10, 10), 0xffff0000u);

    // Unchanged content: no new sample over several ticks.
    QTest::qWait(200);
    const size_t still = samples.size();
    EXPECT_EQ(still, 1u);
    window.colour = Qt::blue;
    window.update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return samples.size() > still; }, 5000));
    EXPECT_EQ(kovra::test::pixelAt(*samples.back().imageBuffer, 10, 10), 0xff0000ffu);

    // A second start while recording is refused; after stop nothing more arrives.
    std::optional<CaptureError> second;
    recorder.startCapture([](const AppSample&, const std::optional<CaptureError>&) {},
        [&](const std::optional<CaptureError>& e) { second = e; });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), CaptureError::Kind::transient);
    recorder.stopCapture();
    EXPECT_FALSE(recorder.isRecording());
    const size_t stopped = samples.size();
    window.colour = Qt::green;
    window.update();
    QTest::qWait(150);
    EXPECT_EQ(samples.size(), stopped);
}

} // namespace
