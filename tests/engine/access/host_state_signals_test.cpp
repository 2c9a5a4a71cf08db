// The host state is read again at once when the session signals a change, and the secure-prompt
// probe (a keyboard grab the focused client notices) runs at most once per its period.
#include "engine/access/host_state_watch.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

struct HeldEvents : platform::SessionEvents {
    Handler* slot;
    explicit HeldEvents(Handler* s)
        : slot(s)
    {
    }
    bool start(Handler handler) override
    {
        *slot = std::move(handler);
        return true;
    }
};

TEST(HostStateSignals, ASessionSignalRefreshesWithoutWaitingForThePoll)
{
    platform::SessionFacts facts;
    platform::SessionEvents::Handler fire;
    HostStateWatch::Services services;
    services.facts = [&] { return std::optional(facts); };
    services.secureInput = [] { return false; };
    services.pollInterval = std::chrono::hours(1);
    services.events = [&] { return std::make_unique<HeldEvents>(&fire); };
    HostStateWatch watch(services);
    std::vector<HostState> heard;
    watch.addSink([&](HostState s) { heard.push_back(s); });
    watch.start();
    ASSERT_TRUE(fire);
    facts.screenLocked = true;
    fire("Lock");
    fire("PropertiesChanged");
    EXPECT_EQ(heard, (std::vector<HostState> { HostState::active, HostState::locked }))
        << "one change, one call, however many signals tell of it";
}

TEST(HostStateSignals, TheSecurePromptIsProbedAtMostOncePerPeriod)
{
    auto now = std::chrono::steady_clock::time_point {};
    int probes = 0;
    bool grabbed = false;
    HostStateWatch::Services services;
    services.facts = [] { return std::optional(platform::SessionFacts {}); };
    services.secureInput = [&] {
        ++probes;
        return grabbed;
    };
    services.secureInputEvery = std::chrono::seconds(10);
    services.clock = [&] { return now; };
    HostStateWatch watch(services);
    watch.refresh();
    grabbed = true;
    for (int i = 0; i < 4; ++i) {
        now += std::chrono::seconds(2);
        watch.refresh();
    }
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(watch.secureInput());
    now += std::chrono::seconds(2);
    watch.refresh();
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(watch.secureInput());
}

} // namespace
} // namespace kovra
