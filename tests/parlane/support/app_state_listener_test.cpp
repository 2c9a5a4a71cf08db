#include "log_capture.h"
#include "parlane/support/app_state_listener.h"
#include "platform/sim/sim_power_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace parlane;
using kovra::platform::PowerEvent;

namespace {
struct Recorder final : AppStateDelegate {
    void appWillSleep() override { record("sleep"); }
    void appDidWake() override { record("wake"); }
    void record(const std::string& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::mutex mutex;
    std::vector<std::string> events;
};
} // namespace

TEST(AppStateListenerTest, RelaysSleepThenWakeToCurrentObservers)
{
    test::LogCapture::instance().clear();
    auto source = std::make_unique<kovra::platform::SimPowerEvents>();
    auto* sim = source.get();
    AppStateListener listener(std::move(source));
    auto early = std::make_shared<Recorder>();
    listener.delegates.add(early);

    sim->raise(PowerEvent::willSleep);
    auto late = std::make_shared<Recorder>();
    listener.delegates.add(late);
    sim->raise(PowerEvent::didWake);
    listener.delegates.flush();

    EXPECT_EQ(early->events, std::vector<std::string>({ "sleep", "wake" }));
    EXPECT_EQ(late->events, std::vector<std::string>({ "wake" }));
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::debug, "the session is going to sleep").size(),
        1u);
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::debug, "the session woke").size(), 1u);
}
