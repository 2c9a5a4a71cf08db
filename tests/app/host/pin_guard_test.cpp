// The PIN guessing bound on a manual clock: per address, per /24 and /64 (IPv4-mapped counted as
// IPv4), overall with a growing pause, a new PIN after wrong tries, and bounded memory.
#include "app/host/pin_guard.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using Verdict = PinGuard::Verdict;

TEST(PinGuard, NetworksOfAddresses)
{
    const std::pair<const char*, const char*> cases[] = {
        { "192.0.2.7", "v4 192.0.2.0/24" },
        { "::ffff:192.0.2.250", "v4 192.0.2.0/24" },
        { "::FFFF:c000:0201", "v4 192.0.2.0/24" },
        { "2001:db8:1:2:3::9", "v6 2001:0db8:0001:0002::/64" },
        { "2001:db8:1:2:ffff:ffff:ffff:ffff", "v6 2001:0db8:0001:0002::/64" },
        { "fe80::1%eth0", "v6 fe80:0000:0000:0000::/64" },
        { "::1", "v6 0000:0000:0000:0000::/64" },
        { "?", "?" },
        { "", "" },
        { "999.1.1.1", "999.1.1.1" },
    };
    for (const auto& [address, network] : cases)
        EXPECT_EQ(PinGuard::networkOf(address), network) << address;
}

TEST(PinGuard, LimitsPerAddressPerNetworkAndOverall)
{
    PinGuard guard; // 10 per address, 15 per network, 20 overall, in 60 s
    const auto t0 = PinGuard::Clock::time_point {} + 1000h;
    struct Step {
        const char* address;
        int tries;
        Verdict last; // the verdict of the last of them
    };
    const Step steps[] = {
        { "192.0.2.1", 10, Verdict::allowed },
        { "192.0.2.1", 1, Verdict::addressLimit },
        { "::ffff:192.0.2.1", 1, Verdict::addressLimit }, // the same address by IPv6
        { "::ffff:192.0.2.2", 5, Verdict::allowed }, // the /24 now holds 15
        { "192.0.2.3", 1, Verdict::networkLimit },
        { "2001:db8:0:1::1", 1, Verdict::allowed },
        { "2001:db8:0:1:ffff::2", 1, Verdict::allowed },
        { "2001:db8:0:2::1", 3, Verdict::allowed }, // 20 in all
        { "198.51.100.1", 1, Verdict::overallLimit },
        { "203.0.113.1", 1, Verdict::pausing },
    };
    for (const auto& s : steps)
        for (int i = 0; i < s.tries; ++i) {
            const auto d = guard.admit(s.address, t0 + 1s);
            if (i + 1 == s.tries) {
                EXPECT_EQ(d.verdict, s.last) << s.address;
            } else {
                EXPECT_TRUE(d.allowed()) << s.address << " try " << i;
            }
        }
    EXPECT_EQ(guard.allowedTries(), 20);
    EXPECT_EQ(guard.refusedTries(), 5);
    EXPECT_EQ(guard.admit("203.0.113.1", t0 + 30s).retryAfter, 31s);
    // The pause ends 60 s after the trip, by which time the first tries have left the window too.
    EXPECT_EQ(guard.admit("203.0.113.1", t0 + 61s - 1ns).verdict, Verdict::pausing);
    EXPECT_TRUE(guard.admit("192.0.2.1", t0 + 61s).allowed());
}

TEST(PinGuard, PausesGrowWhileThePressureLastsAndStartOverAfterACalm)
{
    PinGuard::Limits limits;
    limits.perAddress = limits.perNetwork = limits.overall = 2;
    limits.window = 10s;
    limits.firstPause = 10s;
    limits.longestPause = 35s;
    limits.calmAfter = 100s;
    PinGuard guard(limits);
    auto now = PinGuard::Clock::time_point {} + 1000h;
    // Each round fills the window from fresh networks and trips the limit as soon as it may.
    const auto round = [&](int n) {
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(guard.admit("10.0." + std::to_string(n) + "." + std::to_string(i), now).allowed());
        const auto trip = guard.admit("10.1." + std::to_string(n) + ".1", now);
        EXPECT_EQ(trip.verdict, Verdict::overallLimit);
        return trip.retryAfter;
    };
    const std::chrono::seconds expected[] = { 10s, 20s, 35s, 35s };
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(round(n), expected[n]) << n;
        now += expected[n];
    }
    now += 100s; // calm for the whole calm time after the last pause ended
    EXPECT_EQ(round(9), 10s);
}

TEST(PinGuard, ANewPinAfterTheWrongTriesAndMemoryStaysBounded)
{
    PinGuard::Limits limits;
    limits.wrongBeforeNewPin = 3;
    PinGuard guard(limits);
    EXPECT_FALSE(guard.noteWrong());
    EXPECT_FALSE(guard.noteWrong());
    EXPECT_TRUE(guard.noteWrong());
    EXPECT_EQ(guard.wrongSincePin(), 0);
    guard.noteWrong();
    guard.pinReplaced();
    EXPECT_EQ(guard.wrongSincePin(), 0);

    // A whole /64 of sources, each once a millisecond: only allowed tries are remembered.
    auto now = PinGuard::Clock::time_point {} + 1000h;
    for (int i = 0; i < 20000; ++i) {
        char address[48];
        std::snprintf(address, sizeof address, "2001:db8:0:%x::%x", i % 7, i);
        guard.admit(address, now += 1ms);
        ASSERT_LE(guard.trackedSources(), size_t(2 * limits.overall));
    }
    EXPECT_LE(guard.allowedTries(), 20 * 2); // 20 s of tries: one window and one pause at most
}

} // namespace
} // namespace kovra
