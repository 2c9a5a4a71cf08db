#include "platform/heap_arenas.h"
#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <malloc.h>
#include <sys/prctl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using kovra::platform::heapArenaLimit;

TEST(HeapArenas, TheEnvironmentsOwnCountHolds)
{
    struct Case {
        const char* tunables;
        const char* arenaMax;
        int wanted;
        std::optional<int> limit;
    };
    const Case cases[] = {
        { nullptr, nullptr, 2, 2 },
        { "", "", 2, 2 },
        { "glibc.malloc.tcache_count=0", nullptr, 2, 2 },
        { "glibc.malloc.arena_max=8", nullptr, 2, std::nullopt },
        { "glibc.malloc.check=0:glibc.malloc.arena_max=1", nullptr, 2, std::nullopt },
        { nullptr, "4", 2, std::nullopt },
        { nullptr, nullptr, 0, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(heapArenaLimit(c.tunables, c.arenaMax, c.wanted), c.limit)
            << (c.tunables ? c.tunables : "(none)") << " / " << (c.arenaMax ? c.arenaMax : "(none)");
    }
}

int heapArenaCountForTest()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out)
        return -1;
    const int rc = malloc_info(0, out);
    std::fclose(out);
    const std::string info(text ? text : "", size);
    std::free(text);
    if (rc != 0)
        return -1;
    int heaps = 0;
    for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1))
        ++heaps;
    return heaps;
}

TEST(HeapArenas, ThreadsStartedAfterTheLimitAddNoArena)
{
    // Eight threads each holding an allocation at the same time would each get an arena of their
    // own; held to one, they share what the process already has.
    if (!kovra::platform::limitHeapArenas(1))
        GTEST_SKIP() << "no arena limit taken: the environment names its own count, or the allocator "
                        "is not glibc's (a sanitizer's)";
    const int before = heapArenaCountForTest();
    ASSERT_GE(before, 1);
    constexpr int kThreads = 8;
    std::latch allHolding(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&allHolding] {
            void* p = std::malloc(64 * 1024);
            allHolding.arrive_and_wait();
            std::free(p);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_LE(heapArenaCountForTest(), std::max(before, 1));
}

// "THP_enabled:" of a process's status as a program started from here reads its own.
std::string childHugePages()
{
    kovra::platform::ProcessSpec job;
    job.program = "grep";
    job.arguments = { "THP_enabled", "/proc/self/status" };
    return kovra::platform::runProcess(job, std::chrono::seconds(10)).standardOutput;
}

TEST(HeapArenas, HugePagesDeclinedForThisProcessOnly)
{
    ASSERT_TRUE(kovra::platform::declineHugePages());
    EXPECT_EQ(::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
    // A program this one starts (a browser, the media server) decides for itself.
    EXPECT_NE(childHugePages().find("THP_enabled:\t1"), std::string::npos) << childHugePages();
    ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0), 0);
}

} // namespace
