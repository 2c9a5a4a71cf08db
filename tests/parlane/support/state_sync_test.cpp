#include "parlane/support/state_sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace parlane;

namespace {
struct Record {
    int count = 0;
    std::string name;
    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r)
{
    return out << "Record(count: " << r.count << ", name: " << r.name << ")";
}

struct Change {
    Record newState;
    Record oldState;
};
} // namespace

TEST(StateSyncTest, MutateNotifiesWithNewAndOldEvenWithoutChange)
{
    std::vector<Change> changes;
    StateSync<Record> state({ 1, "a" }, [&](const Record& n, const Record& o) {
        changes.push_back({ n, o });
    });
    const int result = state.mutate([](Record& r) {
        r.count = 2;
        return 42;
    });
    state.mutate([](Record& r) { r.count = 2; });
    EXPECT_EQ(result, 42);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].oldState.count, 1);
    EXPECT_EQ(changes[0].newState.count, 2);
    EXPECT_EQ(changes[1].newState, changes[1].oldState);
}

TEST(StateSyncTest, FailedMutateKeepsPartialChangeAndSkipsObserver)
{
    int calls = 0;
    StateSync<Record> state({}, [&](const Record&, const Record&) { ++calls; });
    EXPECT_THROW(state.mutate([](Record& r) {
        r.name = "half";
        throw std::runtime_error("fail");
    }),
        std::runtime_error);
    EXPECT_EQ(state.get(&Record::name), "half");
    EXPECT_EQ(calls, 0);
}

TEST(StateSyncTest, ReadsNeverNotifyAndObserverCanBeRemoved)
{
    int calls = 0;
    StateSync<Record> state({ 3, "x" }, [&](const Record&, const Record&) { ++calls; });
    EXPECT_EQ(state.read([](const Record& r) { return r.count * 2; }), 6);
    EXPECT_EQ(state.copy().name, "x");
    EXPECT_EQ(state.get(&Record::count), 3);
    EXPECT_EQ(calls, 0);
    state.mutate([](Record& r) { ++r.count; });
    state.setOnDidMutate({});
    state.mutate([](Record& r) { ++r.count; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(state.description(), "StateSync(Record(count: 5, name: x))");
}

TEST(StateSyncTest, ConcurrentMutationsAreSerialised)
{
    std::vector<Change> changes;
    StateSync<Record> state({}, [&](const Record& n, const Record& o) { changes.push_back({ n, o }); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                state.mutate([](Record& r) { ++r.count; });
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(changes.size(), 2000u);
    for (std::size_t i = 1; i < changes.size(); ++i)
        ASSERT_EQ(changes[i].oldState, changes[i - 1].newState);
    EXPECT_EQ(state.get(&Record::count), 2000);
}
