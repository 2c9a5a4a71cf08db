// The presence rules and the switch file, and the control lease store they read.
#include "engine/agent/agent_presence.h"
#include "engine/agent/control_lease.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(AgentPresence, ActingAndRawClickRules)
{
    const struct {
        std::optional<double> idle;
        bool locked;
        bool whilePresent;
        AgentRule act;
        AgentRule click;
    } cases[] = {
        // Both times are whole seconds cut toward zero: 0.1 s still to wait reads "0 s to go".
        { 299.9, false, false,
            { false,
                "someone used this computer 299 s ago; acting waits for 300 s of no input (0 s to go), or "
                "set "
                "actWhilePresent in agent-verbs.json" },
            { false,
                "someone used this computer 299 s ago; raw clicks wait for 300 s of no input (0 s to go)" } },
        { 0.25, false, false,
            { false,
                "someone used this computer 0 s ago; acting waits for 300 s of no input (299 s to go), or "
                "set "
                "actWhilePresent in agent-verbs.json" },
            { false,
                "someone used this computer 0 s ago; raw clicks wait for 300 s of no input (299 s to go)" } },
        { 300.0, false, false, { true, "idle 300 s" }, { true, "idle 300 s" } },
        { 5, true, false, { true, "the screen is locked, nobody is using it" },
            { false, "the screen is locked" } },
        { 5, false, true, { true, "actWhilePresent is on for this computer" },
            { false,
                "someone used this computer 5 s ago; raw clicks wait for 300 s of no input (295 s to go)" } },
        { std::nullopt, false, false,
            { false,
                "presence unreadable (no reading of the keyboard and pointer), so treated as someone "
                "present" },
            { false,
                "presence unreadable (no reading of the keyboard and pointer), so treated as someone "
                "present" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentPresence::actAllowed(c.idle, c.locked, c.whilePresent), c.act);
        EXPECT_EQ(AgentPresence::clickAllowed(c.idle, c.locked), c.click);
    }
    const AgentRule refused { false, "x" };
    EXPECT_EQ(
        AgentPresence::rawClickBasis(refused, std::string("Claude")), "screen control granted to Claude");
    EXPECT_EQ(AgentPresence::rawClickBasis(refused, std::nullopt), std::nullopt);
    EXPECT_EQ(AgentPresence::rawClickBasis({ true, "idle 400 s" }, std::string("C")), "idle 400 s");
}

TEST(AgentSwitch, OnlyJsonTrueTurnsAKeyOn)
{
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/agent-verbs.json";
    EXPECT_FALSE(AgentSwitch::flag(AgentSwitch::read(file), "enabled")); // no file
    const struct {
        std::string text;
        bool enabled;
    } cases[] = {
        { R"({"enabled": true})", true },
        { R"({"enabled": "true"})", false },
        { R"({"enabled": 1})", false },
        { R"([{"enabled": true}])", false },
        { R"({"enabled": tru)", false },
        { R"({"enabled": false, "auditNames": true})", false },
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(AgentSwitch::flag(AgentSwitch::read(file), "enabled"), c.enabled) << c.text;
    }
}

TEST(ControlLeaseStore, ExpiryEndsQuietAndAgentPoints)
{
    const auto t0 = ControlLease::Clock::time_point(std::chrono::hours(500000));
    ControlLeaseStore store;
    EXPECT_FALSE(store.guarded());
    const auto lease = ControlLease::grant("Claude", "click", 10, true, t0);
    EXPECT_EQ(lease.id.size(), 16u);
    EXPECT_EQ(lease.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(lease.json(t0 + 30s)["secondsLeft"], 570);
    EXPECT_EQ(lease.json(t0 + 11min)["secondsLeft"], 0);
    EXPECT_EQ(lease.json(t0).size(), 5u);
    store.setLease(lease);
    EXPECT_EQ(store.active(t0 + 1min), lease);
    EXPECT_TRUE(store.guarded());
    EXPECT_TRUE(store.guarded()); // an expired lease still guards until active() runs
    EXPECT_EQ(store.active(t0 + 10min), std::nullopt);
    EXPECT_EQ(store.lastEnd(), "the 10 minute grant ran out");
    EXPECT_FALSE(store.guarded());
    // end(): with no lease and no quiet nothing changes; with a quiet period it is said.
    EXPECT_EQ(store.end("person took over", 0, t0), std::nullopt);
    EXPECT_EQ(store.lastEnd(), "the 10 minute grant ran out");
    store.end("person took over", 120, t0);
    EXPECT_EQ(store.lastEnd(), "person took over");
    ASSERT_TRUE(store.quietPeriod());
    EXPECT_EQ(store.quietPeriod()->first, t0 + 120s);
    store.noteAgentCursor({ 10, 100 }, 1080, t0);
    store.noteAgentCursor({ 20, 200 }, 1080, t0 + 500ms);
    EXPECT_EQ(store.recentAgentPoints(t0 + 2s),
        (std::vector<ControlLeaseStore::Point> { { 10, 980 }, { 20, 880 } }));
    EXPECT_EQ(store.recentAgentPoints(t0 + 2500ms), (std::vector<ControlLeaseStore::Point> { { 20, 880 } }));
}

} // namespace
} // namespace kovra
