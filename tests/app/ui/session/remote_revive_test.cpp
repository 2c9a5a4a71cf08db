#include "app/ui/session/remote_revive.h"

#include <gtest/gtest.h>

#include <deque>

using namespace kovra::ui;
using kovra::ViewerDevice;

namespace {

// Scripted service answers; every wait returns at once and is recorded, so a flow runs to its end
// inside start().
struct ReviveRig {
    bool signedIn = true;
    std::optional<std::string> nudgeId = "n-1";
    std::deque<std::optional<std::string>> states; // then none for ever
    std::deque<std::optional<std::string>> verdicts;
    int nudges = 0, polls = 0, checks = 0, refreshes = 0;
    std::vector<double> sleeps;
    std::vector<std::optional<std::string>> writes; // every change of the device's entry

    RemoteRevive::Ports ports()
    {
        RemoteRevive::Ports p;
        p.storedToken = [this]() -> std::optional<std::string> {
            return signedIn ? std::optional<std::string>("tok") : std::nullopt;
        };
        p.nudge = [this](std::string device, std::string action) -> QCoro::Task<std::optional<std::string>> {
            EXPECT_EQ(device, "mac-9");
            EXPECT_EQ(action, "restart-app");
            ++nudges;
            co_return nudgeId;
        };
        p.nudgeState = [this](std::string, std::string id) -> QCoro::Task<std::optional<std::string>> {
            EXPECT_EQ(id, "n-1");
            ++polls;
            std::optional<std::string> state;
            if (!states.empty()) {
                state = states.front();
                states.pop_front();
            }
            co_return state;
        };
        p.health = [this](std::string) -> QCoro::Task<std::optional<std::string>> {
            ++checks;
            std::optional<std::string> verdict;
            if (!verdicts.empty()) {
                verdict = verdicts.front();
                verdicts.pop_front();
            }
            co_return verdict;
        };
        p.refresh = [this] { ++refreshes; };
        p.sleep = [this](double seconds) -> QCoro::Task<void> {
            sleeps.push_back(seconds);
            co_return;
        };
        return p;
    }

    void run()
    {
        RemoteRevive revive(ports());
        revive.status()->changed = [this](const std::string& device, const std::optional<std::string>& text) {
            EXPECT_EQ(device, "mac-9");
            writes.push_back(text);
        };
        ViewerDevice device;
        device.deviceId = "mac-9";
        device.name = "Studio";
        revive.start(device, "Studio");
        EXPECT_FALSE(revive.status()->text("mac-9")) << "every flow removes its entry in the end";
    }
};

std::vector<std::optional<std::string>> texts(std::initializer_list<std::optional<std::string>> list)
{
    return list;
}

} // namespace

TEST(RemoteRevive, EachWayAFlowEndsWritesItsTextsAndRemovesTheEntryTenSecondsLater)
{
    using namespace revive_text;
    const std::string n = "Studio";
    struct Case {
        const char* what;
        bool signedIn;
        std::optional<std::string> nudgeId;
        std::deque<std::optional<std::string>> states;
        std::deque<std::optional<std::string>> verdicts;
        std::vector<std::optional<std::string>> writes;
        int polls, checks, refreshes;
    };
    const std::vector<Case> cases {
        { "signed out: nothing is asked", false, "n-1", {}, {}, texts({ started(n), signIn(), std::nullopt }),
            0, 0, 0 },
        { "nudge not queued", true, std::nullopt, {}, {}, texts({ started(n), notQueued(), std::nullopt }), 0,
            0, 0 },
        { "delivered, done, back at the first check", true, "n-1", { "delivered", "done" }, { "reachable" },
            texts({ started(n), delivered(n), restarting(n), backOnline(n), std::nullopt }), 2, 1, 1 },
        { "failed polls and other words go on; letter case counts", true, "n-1",
            { std::nullopt, "Done", "queued", "done" }, { "Reachable", std::nullopt, "reachable" },
            texts({ started(n), restarting(n), backOnline(n), std::nullopt }), 4, 3, 1 },
        { "never done: 24 polls, no health check", true, "n-1", {}, {},
            texts({ started(n), neverPickedUp(n), std::nullopt }), 24, 0, 0 },
        { "never back: 20 checks", true, "n-1", { "done" }, {},
            texts({ started(n), restarting(n), notBack(n), std::nullopt }), 1, 20, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReviveRig rig;
        rig.signedIn = c.signedIn;
        rig.nudgeId = c.nudgeId;
        rig.states = c.states;
        rig.verdicts = c.verdicts;
        rig.run();
        EXPECT_EQ(rig.writes, c.writes);
        EXPECT_EQ(rig.nudges, c.signedIn ? 1 : 0);
        EXPECT_EQ(rig.polls, c.polls);
        EXPECT_EQ(rig.checks, c.checks);
        EXPECT_EQ(rig.refreshes, c.refreshes);
        // Polls 5 s apart, checks 6 s apart, then the 10 s before the entry goes.
        std::vector<double> waits(size_t(c.polls), 5.0);
        waits.insert(waits.end(), size_t(c.checks), 6.0);
        waits.push_back(10.0);
        EXPECT_EQ(rig.sleeps, waits);
    }
}

TEST(RemoteRevive, ConfirmationNamesThePlatformAndTheDevice)
{
    ViewerDevice pc;
    pc.platform = "WINDOWS";
    ViewerDevice mac;
    mac.platform = "";
    EXPECT_EQ(reviveConfirmTitle(pc), "Revive this PC remotely?");
    EXPECT_EQ(reviveConfirmTitle(mac), "Revive this computer remotely?");
    EXPECT_EQ(reviveConfirmTitle(std::nullopt), "Revive this computer remotely?");
    EXPECT_EQ(reviveConfirmMessage(std::string("mac-9")).rfind("Kovra on mac-9 will restart itself.", 0), 0u);
    EXPECT_EQ(reviveConfirmMessage(std::nullopt).rfind("Kovra on that device will restart itself.", 0), 0u);
}
