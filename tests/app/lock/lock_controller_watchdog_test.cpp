// The watchdog link: the registration decision as a table, the pass over a recording registry,
// and the unit the app registers (and the one it ships) as systemd reads them.
#include "app/lock/lock_selftest.h"
#include "app/lock/watchdog_link.h"
#include "kovra_build_paths.h"
#include "lock_controller_fixture.h"
#include "platform/install_layout.h"
#include "platform/process_runner.h"

#include <fstream>

namespace kovra {
namespace {

using platform::ServiceStatus;

TEST(LockWatchdogLink, TheStepFollowsTheStatusTheHeartbeatAndThePace)
{
    struct Case {
        bool mayAsk;
        ServiceStatus status;
        bool repair, settled, gapPassed;
        WatchdogStep want;
    };
    const Case cases[] = {
        { false, ServiceStatus::notRegistered, true, true, true, WatchdogStep::leaveAlone }, // a build copy
        { false, ServiceStatus::enabled, true, true, true, WatchdogStep::leaveAlone },
        { true, ServiceStatus::enabled, false, false, false, WatchdogStep::healthy },
        { true, ServiceStatus::enabled, true, false, true, WatchdogStep::wait }, // just registered
        { true, ServiceStatus::enabled, true, true, false, WatchdogStep::broken },
        { true, ServiceStatus::enabled, true, true, true, WatchdogStep::rebind },
        { true, ServiceStatus::notRegistered, false, true, true,
            WatchdogStep::registerIt }, // alive yet unregistered
        { true, ServiceStatus::requiresApproval, true, true, false, WatchdogStep::broken },
        { true, ServiceStatus::unknown, true, false, true, WatchdogStep::registerIt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideWatchdogStep(c.mayAsk, c.status, c.repair, c.settled, c.gapPassed), c.want)
            << int(c.status) << c.repair << c.settled << c.gapPassed;
    EXPECT_EQ(watchdogAttemptGap(0), 300);
    EXPECT_EQ(watchdogAttemptGap(2), 300);
    EXPECT_EQ(watchdogAttemptGap(3), 3600);
    EXPECT_TRUE(platform::InstallLayout::installed("/usr/bin/kovra-desktop", "/home/a"));
    EXPECT_TRUE(platform::InstallLayout::installed("/home/a/.local/bin/kovra-desktop", "/home/a"));
    EXPECT_FALSE(platform::InstallLayout::installed(
        "/home/a/src/kovra/build/programs/kovra-desktop/kovra-desktop", "/home/a"));
    EXPECT_FALSE(platform::InstallLayout::installed("/usr/../home/a/build/kovra-desktop", "/home/a"));
}

// systemd-analyze verify of a unit file; its output, or none when it passed.
std::optional<std::string> verify(const std::filesystem::path& unit)
{
    const auto r = platform::runProcess(
        { "systemd-analyze", { "verify", "--man=no", unit.string() } }, std::chrono::seconds(30));
    if (r.status.succeeded())
        return std::nullopt;
    return r.standardOutput + r.standardError;
}

TEST(LockWatchdogLink, TheRegisteredAndTheShippedUnitPassSystemdsCheck)
{
    if (platform::runProcess({ "systemd-analyze", { "--version" } }, std::chrono::seconds(10)).status.code
        != 0)
        GTEST_SKIP() << "no systemd-analyze";
    QTemporaryDir dir;
    // The registered unit names a program it finds; a folder with a space and a percent sign shows
    // the quoting.
    const std::filesystem::path folder = dir.path().toStdString() + "/data 100%";
    const std::filesystem::path unit = dir.path().toStdString() + "/" + sentinelUnitName;
    std::ofstream(unit) << sentinelUnitText(KOVRA_SENTINEL_PATH, folder);
    EXPECT_EQ(verify(unit), std::nullopt);
    const std::string text = sentinelUnitText(KOVRA_SENTINEL_PATH, folder);
    EXPECT_NE(text.find(std::string("--data-dir \"") + dir.path().toStdString() + "/data 100%%\""),
        std::string::npos)
        << text;
    const std::filesystem::path shipped
        = std::filesystem::path(KOVRA_SENTINEL_PATH).parent_path() / "kovra-sentinel.service";
    ASSERT_TRUE(std::filesystem::exists(shipped));
    // The shipped unit's program is where an install puts it; systemd checks it exists, so it is
    // read with the built program in its place.
    std::ifstream in(shipped);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    const auto at = body.find("ExecStart=");
    ASSERT_NE(at, std::string::npos);
    const auto end = body.find(' ', at);
    body.replace(at, end - at, std::string("ExecStart=") + KOVRA_SENTINEL_PATH);
    const std::filesystem::path copy = dir.path().toStdString() + "/shipped/" + sentinelUnitName;
    std::filesystem::create_directories(copy.parent_path());
    std::ofstream(copy) << body;
    EXPECT_EQ(verify(copy), std::nullopt);
}

class LockWatchdogTest : public test::LockControllerTest { };

TEST_F(LockWatchdogTest, AnEngageRegistersTheSentinelNamingTheDataFolderAndABuildCopyAsksNothing)
{
    clock += 100;
    controller->engage("the menu-bar menu", false, false);
    ASSERT_TRUE(
        test::pumpUntil([&] { return !controller->watchdogPassInFlight(); }, std::chrono::seconds(5)));
    pump();
    EXPECT_EQ(controller->watchdogStatus(), "registered, enabled");
    EXPECT_TRUE(logged("watchdog registered, enabled"));
    const auto calls = services->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "register kovra-sentinel.service"), calls.end());
    EXPECT_NE(
        services->text(sentinelUnitName).find("--data-dir \"" + folder.string() + "\""), std::string::npos);
    controller->release("next");

    // Registered and beating: healthy, nothing registered again.
    controller->engage("the menu-bar menu", false, false);
    ASSERT_TRUE(
        test::pumpUntil([&] { return !controller->watchdogPassInFlight(); }, std::chrono::seconds(5)));
    const auto again = services->calls();
    EXPECT_EQ(std::count(again.begin(), again.end(), "register kovra-sentinel.service"), 1);
    controller->release("done");

    TearDown();
    installedCopy = false;
    services = std::make_shared<platform::SimServiceRegistry>();
    SetUp();
    controller->engage("the menu-bar menu", false, false);
    ASSERT_TRUE(
        test::pumpUntil([&] { return !controller->watchdogPassInFlight(); }, std::chrono::seconds(5)));
    EXPECT_EQ(controller->watchdogStatus(), "not asked (only the installed copy registers it)");
    EXPECT_TRUE(services->calls().empty());
}

TEST_F(LockWatchdogTest, AFailedRegistrationIsPacedAndSaysWhy)
{
    services->failRegistration("Failed to connect to bus: No medium found");
    clock += 100;
    controller->ensureWatchdogRegistered();
    ASSERT_TRUE(
        test::pumpUntil([&] { return !controller->watchdogPassInFlight(); }, std::chrono::seconds(5)));
    EXPECT_EQ(controller->watchdogStatus(),
        "could not register: Failed to connect to bus: No medium found, not registered");
    clock += 60; // inside the 300 s gap
    controller->ensureWatchdogRegistered();
    ASSERT_TRUE(
        test::pumpUntil([&] { return !controller->watchdogPassInFlight(); }, std::chrono::seconds(5)));
    EXPECT_EQ(
        controller->watchdogStatus(), "not running; the next registration waits its turn, not registered");
    const auto calls = services->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "register kovra-sentinel.service"), 1);
}

} // namespace
} // namespace kovra

namespace kovra {
namespace {

TEST(LockSelftest, EveryCasePassesHere)
{
    std::vector<std::string> failed;
    const int failures = runLockSelftest([&](const std::string& name, bool ok) {
        if (!ok)
            failed.push_back(name);
    });
    EXPECT_EQ(failures, int(failed.size()));
    for (const auto& name : failed)
        EXPECT_NE(name.find("fixture could not be set up"), std::string::npos) << name;
}

} // namespace
} // namespace kovra
