// kovra-demo end to end on this machine, one case per mode docs/DEMO.md lists that is the demo's
// own code: a short run of each prints nonzero figures and writes its pictures. (The app's life and
// the deep-access roads are test cases the demo runs; the suite runs them as the demo does.)
#include "kovra_build_paths.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>

namespace {

struct Road {
    const char* name;
    QStringList extra; ///< arguments that pick the road (the viewer roads read stamps at the default size)
    const char* figure; ///< a figure that must be above zero (its number captured)
    const char* second; ///< another line the run prints
    const char* png; ///< --png, in the run's folder (a file, a stem or a folder, as the road takes it)
    const char* picture; ///< a picture the run writes there, in the run's folder
    QSize size; ///< its size, when the road fixes it
    int minutes; ///< how long the run may take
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
    // A failed run's logs and pictures say why, and a failure under load may not come again.
    struct KeptOnFailure {
        QTemporaryDir& dir;
        ~KeptOnFailure()
        {
            if (!::testing::Test::HasFailure())
                return;
            dir.setAutoRemove(false);
            std::cout << "the run's folder is kept: " << dir.path().toStdString() << "\n";
        }
    } kept { dir };
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")); // as scripts/demo runs it
    demo.setProcessEnvironment(env);
    demo.start(KOVRA_DEMO_PATH,
        road.extra
            + QStringList { "--seconds", "3", "--png", dir.filePath(road.png), "--log", dir.filePath("demo.log") });
    ASSERT_TRUE(demo.waitForStarted(5000));
    const bool finished = demo.waitForFinished(road.minutes * 60'000);
    if (!finished) {
        demo.kill();
        demo.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(demo.readAllStandardOutput() + demo.readAllStandardError());
    ASSERT_TRUE(finished) << output.toStdString();
    const auto skipped = QRegularExpression("(\\d+) skipped").match(output);
    if (skipped.hasMatch() && skipped.captured(1).toInt() > 0 && demo.exitCode() == 0)
        GTEST_SKIP() << "parts of the road cannot run here:\n" << output.toStdString();
    EXPECT_EQ(demo.exitCode(), 0) << output.toStdString();

    const auto figure = QRegularExpression(road.figure).match(output);
    ASSERT_TRUE(figure.hasMatch()) << output.toStdString();
    EXPECT_GT(figure.captured(1).toDouble(), 0);
    EXPECT_TRUE(output.contains(QRegularExpression(road.second))) << output.toStdString();
    const QImage picture(dir.filePath(road.picture));
    EXPECT_FALSE(picture.isNull()) << road.picture << " was not written";
    if (road.size.isValid()) {
        EXPECT_EQ(picture.size(), road.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, DemoSmokeTest,
    ::testing::Values(
        Road { "HostRoad", { "--size", "640x480" }, "frame rate\\s+([0-9.]+) new pictures/s",
            "glass to glass\\s+p50 [0-9.]+ ms, p95 [0-9.]+ ms", "picture.png", "picture.png", QSize(640, 480), 3 },
        Road { "TwoRooms", { "--rooms", "--size", "640x480" }, "frames received\\s+(\\d+)",
            "latency p50/p95/p99\\s+[0-9.]+ / [0-9.]+ / [0-9.]+ ms", "picture.png", "picture.png", QSize(640, 480),
            3 },
        Road { "ViewerWindow", { "--viewer-window" }, "frame rate\\s+([0-9.]+) fps in the viewer window",
            "input latency\\s+p50 [0-9.]+ ms, p95 [0-9.]+ ms", "window.png", "window.png", {}, 3 },
        // Pairing, a paired --open, then each tile of "Your Devices" in both seats.
        Road { "ViewerApp", { "--viewer-app" }, "web seat\\s+([0-9.]+) fps in the web seat",
            "LAN native\\s+[0-9.]+ s from the viewer's start", "road", "road-dashboard.png", {}, 6 },
        // Every scene on one pair of computers, one after the other.
        Road { "Scenes", { "--scenes" }, "scenes: (\\d+) passed, 0 failed",
            "screen words: \\d+ texts read, 0 name another system", "scenes", "scenes/b-session-on-a.png", {},
            9 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
