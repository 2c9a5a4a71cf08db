// Pairing by code without auto-approval, both roles of kovra-desktop on their own Xvfb with
// openbox: while the request waits the viewer shows "Waiting for <host> to approve…" with Cancel,
// and the host brings its home window forward on This Mac with the request; an approval opens the
// session, a Cancel ends the viewer's run.
// g++ 12 flags the fixture's string concatenation in waitForHost (inlined here) with false
// bounds notes.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "support/viewer_window_road.h"

namespace kovra::test {
namespace {

using PairingWaitTest = ViewerWindowTest;

// The window "Waiting for approval" on the viewer's display, looked for up to `wait`.
std::optional<uint32_t> waitWindow(const std::string& display, std::chrono::milliseconds wait)
{
    return findWindow(display, QStringLiteral("Waiting for approval"), wait);
}

TEST_F(PairingWaitTest, TheWaitShowsOnTheViewerAndTheRequestComesForwardOnTheHost)
{
    waitForHost();
    if (HasFatalFailure())
        return;
    const std::string hostDisplay = hostDisplay_->display();
    // The home window out of the way, as a person who closed it: the request must bring it back.
    // A host that keeps it in the tray from its launch (as at login) says so: out of the way already.
    std::optional<uint32_t> home;
    pumpUntil(
        [&] {
            if (output(host_, hostOut_).find("launch: the home window waits in the tray")
                != std::string::npos)
                return true;
            if ((home = findWindow(hostDisplay, QStringLiteral("Your Devices"), 0ms)))
                return true;
            pumpUntil([] { return false; }, 50ms);
            return false;
        },
        20s);
    if (home)
        askWindowManagerToClose(hostDisplay, *home);
    const size_t hostMark = output(host_, hostOut_).size();

    endProcess(viewer_);
    viewer_ = startOn(viewerDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH),
        { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--pair-code"),
            QStringLiteral("k7m2px") },
        *viewerEnv_);
    const auto wait = waitWindow(viewerDisplay_->display(), 60s);
    ASSERT_TRUE(wait) << "no waiting window on the viewer\n" << output(viewer_, viewerOut_);
    const auto title
        = xdotool(viewerDisplay_->display(), { QStringLiteral("getwindowname"), QString::number(*wait) });
    EXPECT_TRUE(output(viewer_, viewerOut_).find("open: showing the wait for ") != std::string::npos);

    ASSERT_TRUE(pumpUntil(
        [&] {
            return output(host_, hostOut_)
                       .find("home: a pairing request came in; showing it on This computer", hostMark)
                != std::string::npos;
        },
        30s))
        << output(host_, hostOut_).substr(hostMark);
    // The host's active window is its home window again, on This Mac.
    std::string active;
    EXPECT_TRUE(pumpUntil(
        [&] {
            active
                = xdotool(hostDisplay, { QStringLiteral("getactivewindow"), QStringLiteral("getwindowname") })
                      .value_or("");
            return active.find("This computer") != std::string::npos || active.find("Kovra") != std::string::npos;
        },
        20s))
        << "active window on the host: " << active;

    // Allowed: the wait ends and the session window shows up.
    useHostCredentials();
    approveAsHost([] { return viewer_->state() == QProcess::NotRunning; }, hostMark);
    EXPECT_TRUE(viewerWindow().has_value()) << output(viewer_, viewerOut_);
    EXPECT_TRUE(pumpUntil([&] { return !waitWindow(viewerDisplay_->display(), 0ms); }, 20s))
        << "the waiting window stayed after the approval";
    pairedRun_ = viewer_->processId();
}

TEST_F(PairingWaitTest, CancelEndsTheWaitAndTheRun)
{
    waitForHost();
    if (HasFatalFailure())
        return;
    output(viewer_, viewerOut_);
    endProcess(viewer_);
    pairedRun_ = 0;
    // A code this install has not used yet: the host is not paired by it.
    viewer_ = startOn(viewerDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH),
        { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--pair-code"),
            QStringLiteral("k7m2px") },
        *viewerEnv_);
    const auto wait = waitWindow(viewerDisplay_->display(), 60s);
    ASSERT_TRUE(wait) << output(viewer_, viewerOut_);
    // The host lists the request (its home window offers Allow and Decline for it).
    useHostCredentials();
    const auto rid = waitingRequest([] { return viewer_->state() == QProcess::NotRunning; });
    ASSERT_TRUE(rid) << "the viewer asked no pairing\n" << output(viewer_, viewerOut_);
    // Escape is the dialog's Cancel.
    xdotool(viewerDisplay_->display(),
        { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*wait) });
    xdotool(viewerDisplay_->display(),
        { QStringLiteral("key"), QStringLiteral("--window"), QString::number(*wait),
            QStringLiteral("Escape") });
    ASSERT_TRUE(viewer_->waitForFinished(20000)) << "the viewer kept running after Cancel";
    EXPECT_EQ(viewer_->exitCode(), 1);
    EXPECT_NE(output(viewer_, viewerOut_).find("pairing cancelled while waiting for"), std::string::npos);
    // Withdrawn: the host lists it no more (its banner goes with the list), and an Allow there
    // now pairs nobody.
    EXPECT_TRUE(await(kovra::ViewerAPI::incomingPairRequests(), 10s).empty())
        << "the host still offers the cancelled request";
    EXPECT_FALSE(await(kovra::ViewerAPI::respondPair(*rid, true), 10s)) << "an Allow after Cancel was taken";
}

} // namespace
} // namespace kovra::test
