// A test case that runs in a private user and network namespace of its own: the case starts
// itself again under "unshare -rn" (only that case), checks that it passed there, and is skipped
// where namespaces are not allowed. Interfaces it adds exist only in that namespace.
#pragma once

#include "platform/process_runner.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace kovra::test {

inline constexpr const char* kInside = "KOVRA_RAIL_NETNS_INSIDE";

enum class Namespace { inside, ranOutside, notAllowed };

// Inside the namespace: go on with the case. Outside: run this one case again inside a new
// namespace and check it passed there.
inline Namespace enterNamespace()
{
    if (qgetenv(kInside) == "1")
        return Namespace::inside;
    using namespace std::chrono_literals;
    const auto probe = kovra::platform::runProcess(
        { .program = "unshare",
            .arguments
            = { "-rn", "ip", "link", "add", "kovraprobe", "type", "veth", "peer", "name", "kovraprobep" } },
        10s);
    if (!probe.status.succeeded())
        return Namespace::notAllowed;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto env = kovra::platform::currentEnvironment();
    env[kInside] = "1";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto run = kovra::platform::runProcess(
        { .program = "unshare",
            .arguments
            = { "-rn", self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name() },
            .environment = env },
        90s);
    EXPECT_TRUE(run.status.succeeded()) << run.standardOutput << run.standardError;
    // The figures the case measured inside reach this run's output.
    for (size_t at = run.standardOutput.find("[ measure  ]"); at != std::string::npos;
         at = run.standardOutput.find("[ measure  ]", at + 1))
        std::printf("%s\n", run.standardOutput.substr(at, run.standardOutput.find('\n', at) - at).c_str());
    EXPECT_NE(run.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run.standardOutput;
    return Namespace::ranOutside;
}

#define RAIL_IN_NAMESPACE()                                                                                  \
    do {                                                                                                     \
        const auto where = kovra::test::enterNamespace();                                                    \
        if (where == kovra::test::Namespace::notAllowed)                                                     \
            GTEST_SKIP() << "network namespaces are not allowed here";                                       \
        if (where == kovra::test::Namespace::ranOutside)                                                     \
            return;                                                                                          \
    } while (false)

} // namespace kovra::test
