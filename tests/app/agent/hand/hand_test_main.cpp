// Test entry point for screen control under a person's hand: a private Xorg with the dummy
// driver and a pointer of the server's "inputtest" driver (a device as physical as a mouse) is
// started first and the Qt application opens it. Listing the tests starts no server. Tests check
// kovra::test::handSocket() and skip, saying so, where the server could not start.
#include "hand_test_main.h"

#include "platform/application_end.h"
#include "support/skip_log.h"
#include "support/temp_home.h"
#include "support/xorg_dummy_server.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace kovra::test {
namespace {
std::string g_handSocket;
}
const std::string& handSocket()
{
    return g_handSocket;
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
        xorg.emplace(kovra::test::XorgDummyServer::Options { .small = true, .hand = true });
    if (xorg && xorg->ok()) {
        qputenv("DISPLAY", QByteArray::fromStdString(xorg->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        kovra::test::g_handSocket = xorg->handSocket();
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    testing::InitGoogleTest(&argc, argv);
    kovra::test::recordSkippedCases();
    int result = 0;
    {
        QApplication app(argc, argv); // closed before the display goes away
        result = RUN_ALL_TESTS();
        kovra::platform::endBeforeApplication(); // the media stack, while the application stands
    }
    return result;
}
