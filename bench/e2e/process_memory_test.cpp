// What the road benchmark reads from a host's /proc/PID/smaps: resident, proportional and private
// memory, summed and by owner, on an smaps text written for the case; and a live process's peak,
// which outlasts the pages it gave back.
#include "process_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One mapping of smaps: its header line and the rows the benchmark reads (the others it skips).
std::string mapping(
    const std::string& header, int rss, int pss, int privateClean, int privateDirty, int huge = 0)
{
    return header + "\nSize:               9999 kB\nRss:                " + std::to_string(rss)
        + " kB\nPss:                " + std::to_string(pss) + " kB\nShared_Clean:          0 kB\n"
        + "Private_Clean:      " + std::to_string(privateClean)
        + " kB\nPrivate_Dirty:      " + std::to_string(privateDirty)
        + " kB\nAnonHugePages:      " + std::to_string(huge) + " kB\nVmFlags: rd mr mw me\n";
}

TEST(ProcessMemory, PrivatePagesAreSummedBesideResidentAndProportional)
{
    // A library shared with others (most of it shared), its written data (private), the heap,
    // an MIT-SHM segment the X server maps too, and a thread stack behind its guard page.
    const std::string smaps
        = mapping(
              "7f0000000000-7f0000400000 r-xp 00000000 08:01 42 /usr/lib/libQt6Core.so.6", 4000, 400, 100, 0)
        + mapping("7f0000400000-7f0000410000 rw-p 00400000 08:01 42 /usr/lib/libQt6Core.so.6", 64, 64, 0, 64)
        + mapping("55d000000000-55d002000000 rw-p 00000000 00:00 0 [heap]", 30000, 30000, 0, 30000, 2048)
        + mapping("7f1000000000-7f1000800000 rw-s 00000000 00:01 7 /SYSV00000000 (deleted)", 8000, 4000, 0, 0)
        + mapping("7f2000000000-7f2000001000 ---p 00000000 00:00 0", 0, 0, 0, 0)
        + mapping("7f2000001000-7f2000801000 rw-p 00000000 00:00 0", 1200, 1200, 0, 1200);
    const auto memory = kovra::glass::memoryOfSmaps(smaps);
    EXPECT_DOUBLE_EQ(memory.rssKb, 4000 + 64 + 30000 + 8000 + 1200);
    EXPECT_DOUBLE_EQ(memory.pssKb, 400 + 64 + 30000 + 4000 + 1200);
    // Private: what the process's end frees; the shared library's pages and the segment the X
    // server maps stay.
    EXPECT_DOUBLE_EQ(memory.ussKb, 100 + 64 + 30000 + 1200);
    const auto owner = [&](const std::string& name) {
        return std::find_if(memory.owners.begin(), memory.owners.end(),
            [&](const kovra::glass::MemoryOwner& o) { return o.name == name; });
    };
    ASSERT_NE(owner("libQt6Core.so.6"), memory.owners.end());
    EXPECT_EQ(owner("libQt6Core.so.6")->mappings, 2);
    ASSERT_NE(owner("[shm]"), memory.owners.end());
    ASSERT_NE(owner("[stacks]"), memory.owners.end());
    EXPECT_DOUBLE_EQ(owner("[heap]")->hugeKb, 2048);
    EXPECT_EQ(memory.owners.front().name, "[heap]"); // largest resident first
}

TEST(ProcessMemory, PeakOutlastsPagesGivenBack)
{
    // 64 MB written and unmapped: the resident figure drops back, the peak keeps them.
    const auto before = kovra::glass::processMemory(::getpid());
    ASSERT_GT(before.rssKb, 0);
    constexpr size_t kBytes = 64u << 20;
    void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, kBytes);
    const auto holding = kovra::glass::processMemory(::getpid());
    ::munmap(block, kBytes);
    const auto after = kovra::glass::processMemory(::getpid());
    EXPECT_GE(holding.rssKb, before.rssKb + 60 * 1024);
    EXPECT_GE(after.peakKb, holding.rssKb);
    EXPECT_LT(after.rssKb, holding.rssKb - 60 * 1024);
    EXPECT_GE(after.peakKb, after.rssKb + 60 * 1024);
}

} // namespace
