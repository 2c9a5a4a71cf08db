// Smoke checks of the event loop, coroutines and the media libraries, plus the test helpers.
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <gst/gst.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>

using namespace std::chrono_literals;

namespace {

QCoro::Task<int> valueAfterTimer(std::chrono::milliseconds delay)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
    co_return 42;
}

TEST(Foundation, CoroutineAwaitsTimerOnQtLoop)
{
    QElapsedTimer clock;
    clock.start();
    const int value = QCoro::waitFor(valueAfterTimer(30ms));
    EXPECT_EQ(value, 42);
    EXPECT_GE(clock.elapsed(), 25);
}

TEST(Foundation, GStreamerHasWebRtcAndRtpElements)
{
    GError* error = nullptr;
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, &error)) << (error ? error->message : "");
    for (const char* name :
        { "webrtcbin", "rtph264pay", "rtph264depay", "rtph265pay", "rtph265depay", "sctpenc", "sctpdec",
            "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink", "appsrc", "appsink" }) {
        GstElementFactory* factory = gst_element_factory_find(name);
        EXPECT_NE(factory, nullptr) << "missing GStreamer element " << name;
        if (factory)
            gst_object_unref(factory);
    }
}

TEST(Foundation, LibavcodecHasHevcEncoderAndDecoder)
{
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->id, AV_CODEC_ID_HEVC);
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    ASSERT_NE(decoder, nullptr);
    EXPECT_NE(avcodec_find_encoder_by_name("libx264"), nullptr);
    EXPECT_NE(avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
}

TEST(TestHelpers, TempHomeRedirectsAndRestoresEnvironment)
{
    const QByteArray homeBefore = qgetenv("HOME");
    QString tempPath;
    {
        kovra::test::TempHome home;
        tempPath = home.path();
        EXPECT_EQ(qgetenv("HOME"), tempPath.toLocal8Bit());
        EXPECT_TRUE(qgetenv("XDG_CONFIG_HOME").startsWith(tempPath.toLocal8Bit()));
        EXPECT_TRUE(QDir(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"))).exists());
    }
    EXPECT_EQ(qgetenv("HOME"), homeBefore);
    EXPECT_FALSE(QDir(tempPath).exists());
}

TEST(TestHelpers, FreeLoopbackPortCanBeListenedOn)
{
    const uint16_t port = kovra::test::freeLoopbackPort();
    EXPECT_GT(port, 0);
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, port)) << server.errorString().toStdString();
}

// A condition that acts (joins a room, opens a connection) must run no more often than it is asked:
// once it held, pumping ends without asking it again.
TEST(TestHelpers, PumpUntilAsksNoMoreOnceItsConditionHeld)
{
    int asked = 0;
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return ++asked >= 3; }, 5s));
    EXPECT_EQ(asked, 3);
    asked = 0;
    EXPECT_FALSE(kovra::test::pumpUntil([&] { return ++asked < 0; }, 50ms));
    EXPECT_GT(asked, 1); // asked again while the time lasted
}

} // namespace
