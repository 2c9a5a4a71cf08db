#include "parlane/support/multicast_delegate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace parlane;

namespace {
struct Listener {
    virtual ~Listener() = default;
    virtual void event(int value) = 0;
};

struct ListenerRecorder final : Listener {
    void event(int value) override
    {
        std::lock_guard lock(mutex);
        values.push_back(value);
    }
    std::vector<int> seen()
    {
        std::lock_guard lock(mutex);
        return values;
    }
    std::mutex mutex;
    std::vector<int> values;
};

struct Stranger {
    virtual ~Stranger() = default;
};
} // namespace

TEST(MulticastDelegateTest, SnapshotAtNotifyDecidesWhoIsCalled)
{
    MulticastDelegate<Listener> delegates("Test");
    auto early = std::make_shared<ListenerRecorder>();
    auto late = std::make_shared<ListenerRecorder>();
    delegates.add(early);
    delegates.add(early);
    EXPECT_EQ(delegates.countDelegates(), 1);

    delegates.notify([](Listener& l) { l.event(1); });
    delegates.notify([](Listener& l) { l.event(2); });
    delegates.remove(early); // removed after notify: still receives 1 and 2
    delegates.add(late); // added after notify: receives neither
    delegates.notify([](Listener& l) { l.event(3); });
    delegates.flush();

    EXPECT_EQ(early->seen(), std::vector<int>({ 1, 2 }));
    EXPECT_EQ(late->seen(), std::vector<int>({ 3 }));
}

TEST(MulticastDelegateTest, HoldsObserversWeaklyAndSkipsNonConforming)
{
    MulticastDelegate<Listener> delegates("Weak");
    auto recorder = std::make_shared<ListenerRecorder>();
    auto stranger = std::make_shared<Stranger>();
    delegates.add(recorder);
    delegates.add(stranger);
    EXPECT_EQ(delegates.countDelegates(), 2);
    EXPECT_EQ(delegates.allDelegates().size(), 1u);

    std::weak_ptr<ListenerRecorder> watch = recorder;
    recorder.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(delegates.countDelegates(), 1);
    stranger.reset();
    EXPECT_TRUE(delegates.isDelegatesEmpty());

    // A snapshot keeps its observer alive until delivery.
    auto held = std::make_shared<ListenerRecorder>();
    std::weak_ptr<ListenerRecorder> heldWatch = held;
    delegates.add(held);
    int delivered = 0;
    delegates.notify([&](Listener& l) {
        l.event(7);
        ++delivered;
    });
    held.reset();
    delegates.flush();
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(heldWatch.expired());
}
