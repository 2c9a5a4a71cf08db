// The fatal-log handler of the test mains and of the program: under G_DEBUG=fatal-criticals the
// media stack's one known upstream critical is let through, every other critical still aborts.
#include "platform/glib_critical_rules.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <glib.h>

#include <cstdio>

namespace kovra::platform {
namespace {

constexpr const char* kRtcpWalk = "g_hash_table_foreach: assertion 'version == hash_table->version' failed";
constexpr const char* kChildVar = "KOVRA_GLIB_CRITICALS_CHILD";

TEST(GlibCriticalRules, OnlyTheRtcpWalkCriticalOfGLibIsTolerated)
{
    const int critical = G_LOG_LEVEL_CRITICAL;
    const int fatalCritical = G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL;
    const struct {
        const char* domain;
        int level;
        const char* message;
        bool tolerated;
    } rows[] = {
        { "GLib", fatalCritical, kRtcpWalk, true },
        { "GLib", critical, kRtcpWalk, true },
        { "GLib", G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL, kRtcpWalk, false },
        { "GLib", G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, kRtcpWalk, false },
        { "GLib-GObject", fatalCritical, kRtcpWalk, false },
        { "", fatalCritical, kRtcpWalk, false },
        { "GLib", fatalCritical, "g_hash_table_foreach: assertion 'version == hash_table->version' failed!", false },
        { "GLib", fatalCritical, "g_hash_table_foreach: assertion 'hash_table != NULL' failed", false },
        { "GLib", fatalCritical, "g_object_ref: assertion 'G_IS_OBJECT (object)' failed", false },
    };
    for (const auto& r : rows)
        EXPECT_EQ(toleratedCritical(r.domain, r.level, r.message), r.tolerated)
            << r.domain << " " << r.level << " " << r.message;
}

// The child: raises the critical its variable names, then says it lived on.
TEST(GlibCriticalsChild, RaisesACritical)
{
    const QByteArray which = qgetenv(kChildVar);
    if (which.isEmpty())
        GTEST_SKIP() << "runs only as the child of the fatal-criticals case";
    if (which == "rtcp-walk")
        g_log("GLib", G_LOG_LEVEL_CRITICAL, "%s", kRtcpWalk);
    else
        g_log("GLib", G_LOG_LEVEL_CRITICAL, "%s", "g_hash_table_foreach: assertion 'hash_table != NULL' failed");
    std::printf("child lived on\n");
    std::fflush(stdout);
}

struct ChildRun {
    bool crashed;
    int exitCode;
    QByteArray out;
    QByteArray err;
};

ChildRun runChild(const char* which)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("G_DEBUG", "fatal-criticals");
    env.insert(kChildVar, which);
    child.setProcessEnvironment(env);
    child.start("/proc/self/exe", { "--gtest_filter=GlibCriticalsChild.RaisesACritical" });
    EXPECT_TRUE(child.waitForFinished(60000));
    return { child.exitStatus() == QProcess::CrashExit, child.exitCode(), child.readAllStandardOutput(),
        child.readAllStandardError() };
}

TEST(GlibCriticals, UnderFatalCriticalsTheRtcpWalkLivesOnAndAnyOtherCriticalAborts)
{
    const ChildRun walk = runChild("rtcp-walk");
    EXPECT_FALSE(walk.crashed) << walk.err.toStdString();
    EXPECT_EQ(walk.exitCode, 0) << walk.err.toStdString();
    EXPECT_TRUE(walk.out.contains("child lived on")) << walk.out.toStdString();
    EXPECT_TRUE(walk.err.contains(kRtcpWalk)) << walk.err.toStdString();
    EXPECT_TRUE(walk.err.contains("GStreamer 1.22's race of the RTP session's RTCP walk")) << walk.err.toStdString();

    const ChildRun other = runChild("other");
    EXPECT_TRUE(other.crashed) << other.out.toStdString() << other.err.toStdString();
    EXPECT_FALSE(other.out.contains("child lived on")) << other.out.toStdString();
    EXPECT_TRUE(other.err.contains("'hash_table != NULL'")) << other.err.toStdString();
    EXPECT_FALSE(other.err.contains("tolerated")) << other.err.toStdString();
}

} // namespace
} // namespace kovra::platform
