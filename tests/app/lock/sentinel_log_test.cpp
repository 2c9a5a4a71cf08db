// kovra-sentinel's log: a never-rotated file, so an identical line (a flag that cannot be rewritten
// makes one every tick) is written at most once a minute, with the count of the ones held back.
#include "sentinel.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra::sentinel {
namespace {

TEST(SentinelLog, AnIdenticalLineIsWrittenOnceAMinuteWithACount)
{
    QTemporaryDir dir;
    const std::filesystem::path file = dir.path().toStdString() + "/Logs/kovra-lock-watchdog.log";
    double clock = 1000;
    SentinelLog log(file, [&] { return clock; });
    for (int i = 0; i < 300; ++i) { // a minute of 200 ms ticks
        log.line("FAIL-SAFE: Kovra Desktop (pid 7) ended while Kovra Lock was on; the desktop's lock screen engaged");
        clock += 0.2;
    }
    log.line("guarding Kovra Lock for pid 8");
    log.line("FAIL-SAFE: Kovra Desktop (pid 7) ended while Kovra Lock was on; the desktop's lock screen engaged");
    clock += 61;
    log.line("FAIL-SAFE: Kovra Desktop (pid 7) ended while Kovra Lock was on; the desktop's lock screen engaged");
    log.line("FAIL-SAFE: Kovra Desktop (pid 7) ended while Kovra Lock was on; the desktop's lock screen engaged");
    clock += 61;
    log.line("FAIL-SAFE: Kovra Desktop (pid 7) ended while Kovra Lock was on; the desktop's lock screen engaged");

    QFile f(QString::fromStdString(file.string()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith('[') && lines[0].contains("Z] FAIL-SAFE:"));
    EXPECT_FALSE(lines[0].contains("more time"));
    // The other line ends the run of 299 held back; its count is told first.
    EXPECT_TRUE(lines[1].endsWith("(the same line 299 more time(s) in the last minute)"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains("guarding Kovra Lock for pid 8"));
    EXPECT_FALSE(lines[3].contains("more time")); // a new run
    EXPECT_FALSE(lines[4].contains("more time")); // a minute later, nothing held
    EXPECT_TRUE(lines[5].endsWith("(the same line 1 more time(s) in the last minute)"))
        << lines[5].toStdString();
}

TEST(SentinelProbe, OnlyExistingProcessesAreAlive)
{
    EXPECT_TRUE(alive(getpid()));
    EXPECT_TRUE(alive(1)); // another user's process is alive all the same
    EXPECT_FALSE(alive(0));
    EXPECT_FALSE(alive(-5));
    EXPECT_FALSE(alive(int64_t(1) << 40));
}

} // namespace
} // namespace kovra::sentinel
