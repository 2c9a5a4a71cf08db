#include "parlane/core/connectivity_policy.h"

#include <gtest/gtest.h>

using namespace parlane;
using namespace kovra::platform;

namespace {

NetworkPath online(std::vector<PathInterface> interfaces)
{
    NetworkPath path { PathStatus::satisfied, interfaces, {}, {} };
    for (const auto& i : interfaces)
        path.usedInterfaceTypes.push_back(i.type);
    return path;
}

const PathInterface kWifi { "wlan0", NetworkInterfaceType::wifi, 3 };
const PathInterface kWired { "eth0", NetworkInterfaceType::wired, 2 };
const NetworkPath kOffline {};

struct Step {
    enum Kind { onPath, onTimer } kind;
    NetworkPath newPath;
    std::optional<std::string> ipv4;
    std::optional<bool> connectivityChanged;
    bool switched;
    ConnectivityOutcome::Timer timer;
};

void run(const std::vector<Step>& steps)
{
    ConnectivityPathTracker tracker;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const auto outcome = step.kind == Step::onTimer ? tracker.onSwitchTimerFired()
                                                        : tracker.onPath(step.newPath, step.ipv4);
        EXPECT_EQ(outcome.connectivityChanged, step.connectivityChanged) << "step " << i;
        EXPECT_EQ(outcome.networkSwitched, step.switched) << "step " << i;
        EXPECT_EQ(outcome.timer, step.timer) << "step " << i;
    }
}

using T = ConnectivityOutcome::Timer;

TEST(ConnectivityPolicyTest, SwitchDetection)
{
    const auto wifi = online({ kWifi });
    // First path: one connectivity change, no switch.
    run({ { Step::onPath, wifi, "10.0.0.2", true, false, T::keep } });
    // Lost and back within the window: two changes and one quick switch.
    run({
        { Step::onPath, wifi, "10.0.0.2", true, false, T::keep },
        { Step::onPath, kOffline, std::nullopt, false, false, T::start },
        { Step::onPath, wifi, "10.0.0.2", true, true, T::stop },
    });
    // Lost and back after the window closed: two changes, no switch.
    run({
        { Step::onPath, wifi, "10.0.0.2", true, false, T::keep },
        { Step::onPath, kOffline, std::nullopt, false, false, T::start },
        { Step::onTimer, {}, {}, std::nullopt, false, T::stop },
        { Step::onPath, wifi, "10.0.0.2", true, false, T::keep },
    });
    // Wi-Fi to wired while online, then an address change on the same interface, then a repeat.
    run({
        { Step::onPath, wifi, "10.0.0.2", true, false, T::keep },
        { Step::onPath, online({ kWired, kWifi }), "10.0.0.2", std::nullopt, true, T::keep },
        { Step::onPath, online({ kWired }), "10.0.0.9", std::nullopt, true, T::keep },
        { Step::onPath, online({ kWired }), "10.0.0.9", std::nullopt, false, T::keep },
        { Step::onPath, online({ kWired }), std::nullopt, std::nullopt, false,
            T::keep }, // equal path: ignored
    });
}

TEST(ConnectivityPolicyTest, RepeatedPathOnlyLogsStatusAndSwitchLinesAreNamed)
{
    ConnectivityPathTracker tracker;
    tracker.onPath(online({ kWifi }), "10.0.0.2");
    const auto repeat = tracker.onPath(online({ kWifi }), "10.0.0.3");
    ASSERT_EQ(repeat.log.size(), 1u);
    EXPECT_EQ(repeat.log[0].rfind("status: satisfied, interfaces: [wifi-3]", 0), 0u);
    EXPECT_EQ(tracker.ipv4(), std::optional<std::string>("10.0.0.2"));

    tracker.onPath(kOffline, std::nullopt);
    EXPECT_TRUE(tracker.isPossiblySwitchingNetwork());
    const auto back = tracker.onPath(online({ kWifi }), "10.0.0.2");
    EXPECT_EQ(back.log.back(), "didSwitch type: quick on & off");
    const auto moved = tracker.onPath(online({ kWired }), "10.0.0.2");
    EXPECT_EQ(moved.log.back(), "didSwitch type: network or ip change");
}

TEST(ConnectivityPolicyTest, ActiveInterfaceTypeIsFirstUsedInterface)
{
    NetworkPath path { PathStatus::satisfied, { { "lo", NetworkInterfaceType::loopback, 1 }, kWired, kWifi },
        { NetworkInterfaceType::wifi, NetworkInterfaceType::wired }, {} };
    EXPECT_EQ(activeInterfaceType(path), NetworkInterfaceType::wired);
    EXPECT_EQ(activeInterfaceType(kOffline), std::nullopt);
}

} // namespace

#include "parlane/core/connectivity_listener.h"
#include "platform/sim/sim_path_monitor.h"

#include <QTest>

#include <mutex>

namespace {

// Notifications arrive on the delegate set's queue thread.
class ConnectivityRecorder : public parlane::ConnectivityListenerDelegate {
public:
    void didUpdateConnectivity(parlane::ConnectivityListener&, bool value) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(value ? "on" : "off");
    }
    void didSwitchNetwork(parlane::ConnectivityListener&, const NetworkPath&) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back("switch");
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

TEST(ConnectivityListenerTest, ReportsChangesAndQuickSwitchThroughSimMonitor)
{
    auto monitor = std::make_unique<SimPathMonitor>(online({ kWifi }));
    SimPathMonitor* sim = monitor.get();
    sim->setIpv4Address("wlan0", "10.0.0.2");
    auto recorder = std::make_shared<ConnectivityRecorder>();
    // A long window: the drop and the return below fall inside it.
    parlane::ConnectivityListener listener(std::move(monitor), std::chrono::seconds(60));
    listener.addDelegate(recorder);
    EXPECT_EQ(listener.hasConnectivity(), true);
    EXPECT_EQ(listener.ipv4(), std::optional<std::string>("10.0.0.2"));
    EXPECT_EQ(listener.activeInterfaceType(), NetworkInterfaceType::wifi);

    sim->setPath(kOffline);
    EXPECT_TRUE(listener.isPossiblySwitchingNetwork());
    sim->setPath(online({ kWifi }));
    EXPECT_FALSE(listener.isPossiblySwitchingNetwork());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->events().size() == 3; }, 5000));
    EXPECT_EQ(recorder->events(), (std::vector<std::string> { "off", "on", "switch" }));
}

TEST(ConnectivityListenerTest, SwitchWindowClosesWhenTimerFires)
{
    auto monitor = std::make_unique<SimPathMonitor>(online({ kWifi }));
    SimPathMonitor* sim = monitor.get();
    parlane::ConnectivityListener listener(std::move(monitor), std::chrono::milliseconds(10));
    sim->setPath(kOffline);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.isPossiblySwitchingNetwork(); }, 5000));
}

} // namespace
