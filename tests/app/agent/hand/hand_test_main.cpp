// Test entry point for screen control under a person's hand: a private Xorg with the dummy
// driver and a pointer of the server's "inputtest" driver (a device as physical as a mouse) is
// started first, then openbox on it (so the panel lies in a window manager's frame, as on a
// desktop), and the Qt application opens it. Listing the tests starts no server. Tests check
// kovra::test::handSocket() and skip, saying so, where the server could not start.
#include "hand_test_main.h"

#include "platform/application_end.h"
#include "support/skip_log.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xorg_dummy_server.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra::test {
namespace {
std::string g_handSocket;
std::string g_touchSocket;
bool g_windowManager = false;

// openbox on the display in $DISPLAY, running its loop; 0 when it could not start.
pid_t startWindowManager(const std::string& display)
{
    char name[] = "openbox";
    char* arguments[] = { name, nullptr };
    pid_t pid = 0;
    if (posix_spawnp(&pid, name, nullptr, nullptr, arguments, environ) != 0)
        return 0;
    if (waitForWindowManager(display))
        return pid;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
}
const std::string& handSocket()
{
    return g_handSocket;
}
const std::string& touchSocket()
{
    return g_touchSocket;
}
bool windowManager()
{
    return g_windowManager;
}
} // namespace kovra::test

int main(int argc, char** argv)
{
    kovra::test::useTemporaryHomeForTheProcess();
    bool listing = false;
    for (int k = 1; k < argc; ++k)
        listing = listing || std::strncmp(argv[k], "--gtest_list_tests", 18) == 0;
    std::optional<kovra::test::XorgDummyServer> xorg;
    if (!listing)
        xorg.emplace(kovra::test::XorgDummyServer::Options { .small = true, .hand = true, .touch = true });
    if (xorg && xorg->ok()) {
        qputenv("DISPLAY", QByteArray::fromStdString(xorg->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        kovra::test::g_handSocket = xorg->handSocket();
        kovra::test::g_touchSocket = xorg->touchSocket();
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    pid_t windowManager = 0;
    if (xorg && xorg->ok())
        windowManager = kovra::test::startWindowManager(xorg->display());
    kovra::test::g_windowManager = windowManager != 0;
    testing::InitGoogleTest(&argc, argv);
    kovra::test::recordSkippedCases();
    int result = 0;
    {
        QApplication app(argc, argv); // closed before the display goes away
        result = RUN_ALL_TESTS();
        kovra::platform::endBeforeApplication(); // the media stack, while the application stands
    }
    if (windowManager) {
        kill(windowManager, SIGTERM);
        waitpid(windowManager, nullptr, 0);
    }
    return result;
}
