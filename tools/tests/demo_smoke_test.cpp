// kovra-demo end to end on this machine: a short run of each road prints nonzero figures and
// writes the picture.
#include "kovra_build_paths.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Road {
    const char* name;
    QStringList extra; ///< arguments that pick the road
    const char* frames; ///< a figure that must be above zero (its number captured)
    const char* latencyFigure; ///< the latency line
};

// The test's name shows the road, not the bytes of its pointers (which differ from run to run).
void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.name;
}

class DemoSmokeTest : public ::testing::TestWithParam<Road> { };

TEST_P(DemoSmokeTest, ShortRunReportsFramesAndWritesThePicture)
{
    const Road& road = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath("picture.png");
    QProcess demo;
    demo.start(KOVRA_DEMO_PATH,
        road.extra
            + QStringList {
                "--seconds", "3", "--size", "640x480", "--png", png, "--log", dir.filePath("demo.log") });
    ASSERT_TRUE(demo.waitForStarted(5000));
    const bool finished = demo.waitForFinished(150000);
    if (!finished) {
        demo.kill();
        demo.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(demo.readAllStandardOutput() + demo.readAllStandardError());
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(demo.exitCode(), 0) << output.toStdString();

    const auto frames = QRegularExpression(road.frames).match(output);
    ASSERT_TRUE(frames.hasMatch()) << output.toStdString();
    EXPECT_GT(frames.captured(1).toDouble(), 0);
    EXPECT_TRUE(output.contains(QRegularExpression(road.latencyFigure))) << output.toStdString();
    const QImage picture(png);
    EXPECT_EQ(picture.size(), QSize(640, 480));
}

INSTANTIATE_TEST_SUITE_P(Roads, DemoSmokeTest,
    ::testing::Values(Road { "HostRoad", {}, "frame rate\\s+([0-9.]+) new pictures/s",
                          "glass to glass\\s+p50 [0-9.]+ ms, p95 [0-9.]+ ms" },
        Road { "TwoRooms", { "--rooms" }, "frames received\\s+(\\d+)",
            "latency p50/p95/p99\\s+[0-9.]+ / [0-9.]+ / [0-9.]+ ms" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
