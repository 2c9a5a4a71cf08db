// The input clocks' sorting of events and their pure verdicts.
#include "engine/input/input_clocks.h"
#include "support/named_process.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <unistd.h>

using kovra::HardwareInputClock;
using kovra::KovraActivityClock;
using T = kovra::platform::InputEventType;
using Driven = HardwareInputClock::Driven;

namespace {

// Names as /proc/<pid>/comm holds them (at most 15 bytes).
std::optional<std::string> names(int64_t pid)
{
    switch (pid) {
    case 10:
        return "screensharingd";
    case 11:
        return "UniversalContro";
    case 12:
        return "kovra-desktop";
    case 13:
        return "xdotool";
    default:
        return std::nullopt;
    }
}

constexpr int64_t kKovr = 0x4B4F5652;

TEST(HardwareInputClock, NotRunningAnswersNothing)
{
    HardwareInputClock::resetForTest(false);
    EXPECT_EQ(HardwareInputClock::idlesNow(), std::nullopt);
    EXPECT_EQ(HardwareInputClock::sinceHandsNow(), std::nullopt);
    EXPECT_EQ(HardwareInputClock::drivenNow(), Driven::normal);
}

TEST(HardwareInputClock, SortsEventsByOrigin)
{
    HardwareInputClock::resetForTest(true);
    const double t = kovra::uptimeSeconds();
    auto idles = [] { return *HardwareInputClock::idlesNow(); };
    auto hands = [] { return *HardwareInputClock::handsIdlesNow(); };

    EXPECT_EQ(idles()[0], HardwareInputClock::neverSeen);
    HardwareInputClock::note(T::mouseMoved, 12, kKovr, t, names); // ours, marked
    EXPECT_EQ(idles()[0], HardwareInputClock::neverSeen);
    EXPECT_EQ(HardwareInputClock::drivenNow(), Driven::kovra);
    HardwareInputClock::note(T::keyDown, 13, 0, t, names); // another program, unmarked
    EXPECT_EQ(idles()[3], HardwareInputClock::neverSeen);
    HardwareInputClock::note(T::keyDown, 10, 0, t, names); // screen sharing: a person, not hands
    EXPECT_LT(idles()[3], 1);
    EXPECT_EQ(hands()[3], HardwareInputClock::neverSeen);
    HardwareInputClock::note(T::scrollWheel, 11, 0, t, names); // Universal Control: hands
    EXPECT_LT(hands()[4], 1);
    EXPECT_EQ(HardwareInputClock::drivenNow(), Driven::normal); // hands are newer
    HardwareInputClock::note(T::leftMouseUp, 0, 0, t + 100, names); // a release: by type only
    EXPECT_EQ(idles()[1], HardwareInputClock::neverSeen);
    EXPECT_EQ((*HardwareInputClock::idlesNow({ T::leftMouseUp }))[0], 0);
    HardwareInputClock::note(T::leftMouseDown, 0, 0, t, names); // the hardware
    EXPECT_LT(idles()[1], 1);
    EXPECT_LT(hands()[1], 1);
}

TEST(HardwareInputClock, HandsArrivalAfterTwoQuietSeconds)
{
    HardwareInputClock::resetForTest(true);
    std::vector<std::string> kinds;
    const int id = HardwareInputClock::addHandsArrivedObserver(
        [&](const std::string& k, double) { kinds.push_back(k); });
    HardwareInputClock::note(T::keyDown, 0, 0, 100, names);
    HardwareInputClock::note(T::mouseMoved, 0, 0, 101.9, names);
    HardwareInputClock::note(T::mouseMoved, 0, 0, 103.9, names);
    QCoreApplication::processEvents();
    EXPECT_EQ(kinds, (std::vector<std::string> { "key", "pointer" }));
    HardwareInputClock::removeHandsArrivedObserver(id);
}

TEST(HardwareInputClock, DrivenStateAndNameCache)
{
    struct Case {
        std::optional<double> hands, kovra, sharing;
        Driven expected;
    };
    const Case cases[] = {
        { 10, 15, std::nullopt, Driven::normal },
        { 10, 15.01, std::nullopt, Driven::kovra },
        { 10, std::nullopt, 15.01, Driven::screenSharing },
        { 10, 20, 20, Driven::kovra },
        { std::nullopt, std::nullopt, std::nullopt, Driven::normal },
        { std::nullopt, 1, std::nullopt, Driven::kovra },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HardwareInputClock::drivenState(c.hands, c.kovra, c.sharing, 5), c.expected);
    }
    EXPECT_EQ(
        HardwareInputClock::idles({ std::nullopt, 5.0, 20.0 }, 10), (std::vector<double> { 1e9, 5, 0 }));

    HardwareInputClock::resetForTest(false);
    for (int64_t pid = 1'000'000; pid < 1'000'065; ++pid) {
        HardwareInputClock::processName(pid);
    }
    EXPECT_EQ(HardwareInputClock::cachedNamesForTest(), 65u);
    HardwareInputClock::processName(2'000'000);
    EXPECT_EQ(HardwareInputClock::cachedNamesForTest(), 1u);
    EXPECT_EQ(HardwareInputClock::processName(int64_t(getpid())).has_value(), true);
}

// The relays are known by their names as the kernel keeps them: real processes started under the
// system's names are read back through the process table.
TEST(HardwareInputClock, RelaysAreKnownByTheirNamesInTheProcessTable)
{
    HardwareInputClock::resetForTest(false);
    const kovra::test::NamedProcess agent("ScreensharingAgent");
    const kovra::test::NamedProcess control("UniversalControl");
    ASSERT_GT(agent.pid(), 0);
    ASSERT_GT(control.pid(), 0);
    const auto agentName = HardwareInputClock::processName(agent.pid());
    const auto controlName = HardwareInputClock::processName(control.pid());
    EXPECT_TRUE(HardwareInputClock::isRemoteDriven(agent.pid(), 0, agentName)) << agentName.value_or("-");
    EXPECT_TRUE(HardwareInputClock::isPerson(agent.pid(), agentName));
    EXPECT_FALSE(HardwareInputClock::isHands(agent.pid(), agentName));
    EXPECT_TRUE(HardwareInputClock::isHands(control.pid(), controlName)) << controlName.value_or("-");
    EXPECT_FALSE(HardwareInputClock::isRemoteDriven(control.pid(), 0, controlName));
}

// Kinds never seen read "never" in the presence line, not the never-seen value as a time.
TEST(KovraActivityClock, PresenceDetailSaysNeverForKindsNeverSeen)
{
    const double never = HardwareInputClock::neverSeen;
    EXPECT_EQ(KovraActivityClock::presenceDetail({ 12.7, never, never, 3, never }, 40, true),
        "move 12s, click never, right-click never, key 3s, scroll never; remote input 40s ago; hardware "
        "input only");
    EXPECT_EQ(KovraActivityClock::presenceDetail({}, 5, false),
        "move never, click never, right-click never, key never, scroll never; remote input 5s ago; ALL input "
        "counted (hardware clock unavailable)");
}

TEST(KovraActivityClock, PersonCopyAndActivity)
{
    EXPECT_TRUE(KovraActivityClock::isPersonCopy(3, {}, 100, 3));
    EXPECT_FALSE(KovraActivityClock::isPersonCopy(3.1, { 2 }, 2.5, 3)); // the keepalive's echo
    EXPECT_TRUE(KovraActivityClock::isPersonCopy(3.1, { 2 }, 3, 3));
    EXPECT_FALSE(KovraActivityClock::personActive({ 0.1 }, 5, 100, 5));
    EXPECT_TRUE(KovraActivityClock::personActive({ 0.1 }, 5.1, 100, 5));
    EXPECT_FALSE(KovraActivityClock::personActive({ 5 }, 10, 100, 5));

    KovraActivityClock::resetForTest();
    KovraActivityClock::noteInput(T::mouseMoved, 50);
    EXPECT_EQ(KovraActivityClock::lastInput(), 50);
    EXPECT_LT(KovraActivityClock::lastIntent(), 0);
    KovraActivityClock::noteInput(T::leftMouseUp, 60);
    EXPECT_EQ(KovraActivityClock::lastIntent(), 60);
}

} // namespace
