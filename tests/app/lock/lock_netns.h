// A test case that runs in private user, network and mount namespaces of its own: the case
// starts itself again under "unshare -rnm" (only that case), with /sys mounted afresh inside so
// the path monitor sees the namespace's links, and is skipped where that is not allowed.
#pragma once

#include "platform/process_runner.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::test {

inline constexpr const char* kLockInside = "KOVRA_LOCK_NETNS_INSIDE";

enum class LockNamespace { inside, ranOutside, notAllowed };

inline platform::ProcessResult runIn(std::vector<std::string> command)
{
    using namespace std::chrono_literals;
    const std::string program = command.front();
    command.erase(command.begin());
    return platform::runProcess({ .program = program, .arguments = command }, 10s);
}

inline LockNamespace enterLockNamespace(std::string& whyNot)
{
    if (qgetenv(kLockInside) == "1") {
        const auto mounted = runIn({ "mount", "-t", "sysfs", "sysfs", "/sys" });
        EXPECT_TRUE(mounted.status.succeeded()) << mounted.standardError;
        return LockNamespace::inside;
    }
    using namespace std::chrono_literals;
    const auto probe = runIn({ "unshare", "-rnm", "sh", "-c",
        "ip link add kovraprobe type veth peer name kovraprobep && mount -t sysfs sysfs /sys" });
    if (!probe.status.succeeded()) {
        whyNot = "private network namespaces with veth links are not allowed here: " + probe.standardError;
        return LockNamespace::notAllowed;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto env = platform::currentEnvironment();
    env[kLockInside] = "1";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto run = platform::runProcess(
        { .program = "unshare",
            .arguments
            = { "-rnm", self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name() },
            .environment = env },
        90s);
    EXPECT_TRUE(run.status.succeeded()) << run.standardOutput << run.standardError;
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
    return LockNamespace::ranOutside;
}

#define LOCK_IN_NAMESPACE()                                                                                  \
    do {                                                                                                     \
        std::string whyNot;                                                                                  \
        const auto where = kovra::test::enterLockNamespace(whyNot);                                          \
        if (where == kovra::test::LockNamespace::notAllowed)                                                 \
            GTEST_SKIP() << whyNot;                                                                          \
        if (where == kovra::test::LockNamespace::ranOutside)                                                 \
            return;                                                                                          \
    } while (false)

} // namespace kovra::test
