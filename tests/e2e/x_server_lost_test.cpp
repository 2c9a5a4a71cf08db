// Both roles of kovra-desktop when their X server goes away under a live session: Qt's xcb plugin
// calls exit() then, which runs no quit work, only the static destructors. The app's roles and
// windows must have ended before those run; under AddressSanitizer a session or window left to a
// static's destructor used what exit had already destroyed (the viewer role's key tap writing
// through the remote-input file). Each program must end by itself, with Qt's status and no
// sanitizer report. Run under the sanitizers as docs/TESTING.md says.
#include "support/viewer_window_road.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

// The lines of a program's output where a sanitizer reported something.
std::string sanitizerReports(const std::string& output)
{
    static const char* const marks[] = { "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
        "WARNING: ThreadSanitizer" };
    std::string found;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        for (const char* mark : marks)
            if (line.find(mark) != std::string::npos) {
                found += line + "\n";
                break;
            }
        start = end + 1;
    }
    return found;
}

class XServerLostTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265")); }

    // Kills the X server under `program`, which must then end by itself, as Qt ends a program
    // whose X connection broke (status 1), its roles and windows ended first, no sanitizer
    // report. What it wrote is returned for the case's messages.
    static std::string loseXServerUnder(pid_t xServer, QProcess* program, std::string& kept, const char* role)
    {
        EXPECT_EQ(::kill(xServer, SIGKILL), 0) << role;
        EXPECT_TRUE(pumpUntil([&] { return program->state() == QProcess::NotRunning; }, 60s))
            << role << ": still running 60 s after its X server went away";
        const std::string said = output(program, kept);
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit) << role << " crashed:\n" << said;
        EXPECT_EQ(program->exitCode(), 1) << role;
        EXPECT_NE(said.find("quit: the X server went away"), std::string::npos)
            << role << ": its sessions and windows were not ended before exit";
        EXPECT_EQ(sanitizerReports(said), "") << role;
        return said;
    }
};

TEST_F(XServerLostTest, BothRolesEndByThemselvesWhenTheirXServerGoesAwayUnderALiveSession)
{
    openViewerOnce();
    if (HasFatalFailure())
        return;
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const PictureMatch match
        = matchHostPicture([&] { return kovra::glass::grabWindow(viewerDisplay_->display(), *window); });
    ASSERT_TRUE(match.difference) << "the session never showed the host's screen";

    loseXServerUnder(viewerDisplay_->pid(), viewer_, viewerOut_, "the viewer");
    loseXServerUnder(hostDisplay_->xvfbPid(), host_, hostOut_, "the host");
}

} // namespace
