// The self-healing relaunch: the new copy starts only once the old one has ended, so its
// single-instance check never finds the old copy still holding the lock.
#include "app/shell/app_relaunch.h"
#include "platform/process_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr const char* kRelaunchMarkerVariable = "KOVRA_TEST_RELAUNCH_MARKER";

TEST(AppRelaunch, TheNewCopyStartsOnlyAfterTheOldOneEnded)
{
    if (const char* marker = std::getenv(kRelaunchMarkerVariable)) {
        // The "old copy": asks for the relaunch, then takes a while to end.
        kovra::AppRelaunch::Plan plan;
        plan.job.program = "/usr/bin/touch";
        plan.job.arguments = { marker };
        plan.waitLimit = 20s;
        kovra::AppRelaunch::configure(plan, [] {});
        ASSERT_TRUE(kovra::AppRelaunch::relaunch("test"));
        std::this_thread::sleep_for(700ms);
        return;
    }
    kovra::test::TempHome home;
    const std::filesystem::path marker = std::filesystem::path(home.path().toStdString()) / "relaunched";
    kovra::platform::ProcessSpec old;
    std::error_code error;
    old.program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    old.arguments = { "--gtest_filter=AppRelaunch.TheNewCopyStartsOnlyAfterTheOldOneEnded" };
    auto environment = kovra::platform::currentEnvironment();
    environment.insert_or_assign(kRelaunchMarkerVariable, marker.string());
    old.environment = environment;
    auto child = kovra::platform::ChildProcess::start(old);
    bool startedEarly = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!child->poll() && std::chrono::steady_clock::now() < deadline) {
        startedEarly = startedEarly || std::filesystem::exists(marker);
        std::this_thread::sleep_for(10ms);
    }
    const auto status = child->poll();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->succeeded());
    EXPECT_FALSE(startedEarly);
    const auto appear = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < appear)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

} // namespace
