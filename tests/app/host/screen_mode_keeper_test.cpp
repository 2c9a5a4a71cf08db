// The display-mode keeper behind RandR hot-plug, called by the host's screen-change handler, on a
// real X server that switches modes (Xorg with the dummy driver): a screen unplugged and plugged
// back in another mode is put back in the mode it had, and a mode changed among the same screens
// is the person's and stays. Where Xorg
// does not start here the case says so and is skipped (the keeper's rules run over the sim in
// the plug-in screen's cases).
#include "app/host/host_controller.h"
#include "app/host/screen_mode_keeper.h"
#include "platform/defaults.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xorg_dummy_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace kovra {
namespace {

bool keeperXrandr(const test::XorgDummyServer& server, const std::string& args)
{
    return std::system(("DISPLAY=" + server.display() + " xrandr " + args + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ScreenModeKeeperX11, AModeIsKeptAcrossAnUnplugAndAReplug)
{
    test::XorgDummyServer server;
    std::printf("[ where    ] the keeper runs on %s\n", server.where().c_str());
    if (!server.ok())
        GTEST_SKIP() << "no X server that switches modes here";
    ASSERT_TRUE(server.addOutput("DUMMY1", "1680x1050", "DUMMY0"));
    ASSERT_TRUE(keeperXrandr(server, "--addmode DUMMY1 1280x800"));
    ASSERT_TRUE(keeperXrandr(server, "--output DUMMY1 --mode 1280x800 --right-of DUMMY0"));
    auto config
        = platform::makeDisplayConfiguration(platform::DisplayConfigurationBackend::x11, server.display());
    ASSERT_TRUE(config);
    const uint32_t main = config->mainDisplay();
    const auto active = config->activeDisplays().value_or(std::vector<uint32_t> {});
    ASSERT_EQ(active.size(), 2u);
    const uint32_t second = active[0] == main ? active[1] : active[0];
    const auto width = [&](uint32_t id) {
        const auto mode = config->currentMode(id);
        return mode ? mode->width : 0;
    };
    ASSERT_EQ(width(second), 1280);

    test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    // Plugged back after the unplug's passes are over, or while they are still due (back within
    // seconds): either way one line, for the screen that came on.
    for (const bool soon : { false, true }) {
        SCOPED_TRACE(soon ? "plugged back while the unplug's passes are due" : "plugged back later");
        ASSERT_TRUE(keeperXrandr(server, "--output DUMMY1 --mode 1280x800 --right-of DUMMY0"));
        std::vector<std::string> lines;
        auto keeper = std::make_shared<ScreenModeKeeper>(
            config, [&](const std::string& line) { lines.push_back(line); }, std::chrono::milliseconds(20),
            std::chrono::milliseconds(20));
        // The host's screen-change handler is the keeper's caller (Qt's screen signals reach it).
        HostController::Services services { platform::Defaults { root / "config" / "KovraDesktop.ini" } };
        services.log = [](const std::string&) {};
        services.quitLog = services.log;
        services.permissions = std::make_shared<platform::SimPermissions>();
        services.deviceId = "0123456789ab";
        services.serverDirectory = root / "bin";
        services.environment = platform::currentEnvironment();
        services.screenModes = keeper;
        HostController host(services);
        const auto settled = [&] { return test::pumpUntil([&] { return keeper->passesDue() == 0; }); };

        ASSERT_TRUE(keeperXrandr(server, "--output DUMMY1 --off"));
        host.screensChanged();
        ASSERT_TRUE(keeper->remembered().contains(second)) << "an unplugged screen's mode is remembered";
        if (!soon) {
            ASSERT_TRUE(settled());
            EXPECT_EQ(width(main), 1440);
            EXPECT_TRUE(lines.empty()) << "nothing to put back on the screen that stays";
        }
        ASSERT_TRUE(keeperXrandr(server, "--output DUMMY1 --mode 1680x1050 --right-of DUMMY0"));
        ASSERT_EQ(width(second), 1680);
        host.screensChanged();
        ASSERT_TRUE(settled());
        EXPECT_EQ(width(second), 1280);
        EXPECT_EQ(width(main), 1440);
        EXPECT_EQ(lines,
            std::vector<std::string> { "screens: put display " + std::to_string(second)
                + " back to 1280 x 800 @ 60 Hz (it moved to 1680 x 1050 @ 60 Hz when a screen came on)" });

        // The person's own change among the same screens stays.
        ASSERT_TRUE(keeperXrandr(server, "--output DUMMY1 --mode 1680x1050"));
        host.screensChanged();
        EXPECT_EQ(keeper->passesDue(), 0);
        test::pumpUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(width(second), 1680);
        EXPECT_EQ(keeper->remembered().at(second).width, 1680);
    }
}

} // namespace
} // namespace kovra
