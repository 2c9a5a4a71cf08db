// The host's session state as viewers are told it: the classification of the session facts, the
// "hoststate" message, and the watch's change reports.
#include "engine/access/host_state_watch.h"

#include <gtest/gtest.h>

using kovra::HostState;
using kovra::HostStates;
using kovra::HostStateWatch;
using kovra::platform::SessionFacts;

namespace {

TEST(HostStates, TheFirstMatchingFactDecidesTheState)
{
    struct Case {
        const char* what;
        SessionFacts facts;
        HostState state;
    };
    const Case cases[] = {
        { "nothing in the way", { true, false, false, false }, HostState::active },
        { "off the console and locked", { false, true, false, false }, HostState::switchedAway },
        { "locked with the screen saver running", { true, true, true, false }, HostState::locked },
        { "screen saver over a sleeping display", { true, false, true, true }, HostState::screensaver },
        { "display asleep", { true, false, false, true }, HostState::displayAsleep },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostStates::classify(c.facts), c.state) << c.what;
}

TEST(HostStates, TheMessageLeavesOutAMissingIdleReading)
{
    const auto locked = HostStates::payload(HostState::locked, std::nullopt, false, true);
    EXPECT_EQ(locked.value("t", ""), "hoststate");
    EXPECT_EQ(locked.value("state", ""), "locked");
    EXPECT_FALSE(locked.value("capturable", true));
    EXPECT_EQ(locked.value("headline", ""), "Your computer is locked.");
    EXPECT_TRUE(locked.value("secureInput", false));
    EXPECT_FALSE(locked.value("kovraLocked", true));
    EXPECT_FALSE(locked.contains("idleSeconds"));
    const auto unknown = HostStates::payload(HostState::unknown, 0, false, false);
    EXPECT_TRUE(unknown.value("capturable", false));
    EXPECT_EQ(unknown.value("idleSeconds", -1), 0);
}

TEST(HostStateWatch, SinksHearChangesOfTheStateOrTheSecurePromptOnly)
{
    std::optional<SessionFacts> facts;
    bool secure = false;
    std::vector<std::string> lines;
    HostStateWatch::Services services;
    services.facts = [&] { return facts; };
    services.secureInput = [&] { return secure; };
    services.log = [&](const std::string& line) { lines.push_back(line); };
    HostStateWatch watch(services);
    std::vector<HostState> heard;
    const int sink = watch.addSink([&](HostState state) { heard.push_back(state); });

    watch.refresh(); // unreadable facts: still unknown, nothing changed
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(lines.empty());

    facts = SessionFacts {};
    watch.refresh();
    EXPECT_EQ(watch.current(), HostState::active);
    EXPECT_EQ(lines, std::vector<std::string> { "hoststate: active (capturable=true)" });
    EXPECT_EQ(heard, std::vector<HostState> { HostState::active });

    secure = true;
    watch.refresh();
    EXPECT_TRUE(watch.secureInput());
    EXPECT_EQ(lines.back(), "hoststate: keyboard grabbed by another program: yes");
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(heard.size(), 2u);

    watch.refresh();
    EXPECT_EQ(heard.size(), 2u);
    watch.removeSink(sink);
    facts->screenLocked = true;
    watch.refresh();
    EXPECT_EQ(lines.back(), "hoststate: locked (capturable=false)");
    EXPECT_EQ(heard.size(), 2u);
}

} // namespace
