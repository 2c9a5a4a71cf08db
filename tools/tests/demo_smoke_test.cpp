// kovra-demo end to end on this machine: a short run prints nonzero figures and writes the picture.
#include "kovra_build_paths.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(DemoSmokeTest, ShortRunReportsFramesAndWritesThePicture)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString png = dir.filePath("picture.png");
    QProcess demo;
    demo.start(KOVRA_DEMO_PATH,
        { "--seconds", "3", "--size", "640x480", "--png", png, "--log", dir.filePath("demo.log") });
    ASSERT_TRUE(demo.waitForStarted(5000));
    const bool finished = demo.waitForFinished(150000);
    if (!finished) {
        demo.kill();
        demo.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(demo.readAllStandardOutput() + demo.readAllStandardError());
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(demo.exitCode(), 0) << output.toStdString();

    const auto frames = QRegularExpression("frames received\\s+(\\d+)").match(output);
    ASSERT_TRUE(frames.hasMatch()) << output.toStdString();
    EXPECT_GT(frames.captured(1).toInt(), 0);
    EXPECT_TRUE(output.contains(QRegularExpression("latency p50/p95/p99\\s+[0-9.]+ / [0-9.]+ / [0-9.]+ ms")))
        << output.toStdString();
    const QImage picture(png);
    EXPECT_EQ(picture.size(), QSize(640, 480));
}
