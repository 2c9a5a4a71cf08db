// The system's own screen-sharing session is seen by its agent's process name as the kernel keeps
// it (15 bytes), with a 3-second cache that a failed scan shares like any other answer.
#include "engine/access/screen_sharing_presence.h"
#include "platform/process_table.h"
#include "support/named_process.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(ScreenSharingPresence, TheAgentCountsAndTheDaemonDoesNot)
{
    using V = std::vector<std::string>;
    EXPECT_TRUE(ScreenSharingPresence::sessionLive(V { "launchd", "ScreensharingAgent" }));
    EXPECT_TRUE(ScreenSharingPresence::sessionLive(V { "ScreensharingAge" }));
    EXPECT_TRUE(ScreenSharingPresence::sessionLive(V { "ScreensharingAg" })) << "the agent in /proc/<pid>/comm";
    EXPECT_FALSE(ScreenSharingPresence::sessionLive(V { "screensharingd", "ScreensharingA" }));
    EXPECT_FALSE(ScreenSharingPresence::sessionLive(V {}));
}

TEST(ScreenSharingPresence, OneScanServesThreeSecondsOfQuestions)
{
    double uptime = 100;
    int scans = 0;
    std::vector<std::string> names; // a failed scan gives no names
    ScreenSharingPresence presence({ [&] {
                                        ++scans;
                                        return names;
                                    },
        [&] { return uptime; } });
    EXPECT_FALSE(presence.sessionLive());
    names = { "ScreensharingAgent" };
    uptime += 2.9;
    EXPECT_FALSE(presence.sessionLive()) << "the cached answer";
    EXPECT_EQ(scans, 1);
    uptime += 0.1;
    EXPECT_TRUE(presence.sessionLive());
    EXPECT_EQ(scans, 2);
}

// A real process named as the agent is, read from this machine's process table.
TEST(ScreenSharingPresence, ARunningAgentIsSeenInTheProcessTable)
{
    const test::NamedProcess agent("ScreensharingAgent");
    ASSERT_GT(agent.pid(), 0);
    ScreenSharingPresence presence({ [] { return platform::ProcessTable::names(); }, [] { return 0.0; } });
    EXPECT_TRUE(presence.sessionLive());
}

} // namespace
} // namespace kovra
