// The outbox: one ordered drain, lossy items too old at their turn dropped and counted, reliable
// ones kept, one failure line per minute, timed runs logged once, and appends from many threads.
#include "app/viewer/control/control_outbox.h"
#include "app/viewer/support/viewer_clock.h"
#include "parlane/support/task_helpers.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace kovra::viewer::control {
namespace {

using namespace std::chrono_literals;

struct OutboxRig {
    ManualClock clock;
    std::mutex lock;
    std::vector<std::pair<std::string, bool>> published;
    std::vector<std::string> lines;
    bool slow = false; // each publish yields to the loop first
    bool failing = false;
    std::shared_ptr<ControlOutbox> outbox = ControlOutbox::create(
        [this](QByteArray payload, bool reliable) -> QCoro::Task<void> {
            if (slow)
                co_await parlane::taskSleep(0.001);
            std::lock_guard guard(lock);
            if (failing)
                throw std::runtime_error("data channel closed");
            published.emplace_back(payload.toStdString(), reliable);
        },
        "Studio", [this](const std::string& line) { lines.push_back(line); },
        [this] { return clock.uptime(); });

    bool drained()
    {
        return kovra::test::pumpUntil([&] { return outbox->idle(); }, 10s);
    }
};

TEST(ViewerControlOutbox, StaleLossyItemsDropAtTheirTurnReliableOnesGo)
{
    OutboxRig rig;
    rig.slow = true;
    rig.outbox->append("A", true); // the drain is now inside A's publish
    rig.outbox->append("move1", false);
    rig.outbox->append("move2", false);
    rig.outbox->append("B", true);
    rig.clock.advance(2.5); // a reconnect held the queue up
    ASSERT_TRUE(rig.drained());
    rig.outbox->append("move3", false);
    ASSERT_TRUE(rig.drained());
    std::vector<std::string> texts;
    for (const auto& [text, reliable] : rig.published)
        texts.push_back(text);
    EXPECT_EQ(texts, (std::vector<std::string> { "A", "B", "move3" }));
    EXPECT_EQ(rig.outbox->lossyDropped(), 2);
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0], "tarnwell: outbox dropped a lossy message queued over 2 s ago for Studio (#1)");
}

TEST(ViewerControlOutbox, FailureLinesOncePerMinuteAndRunsTimed)
{
    OutboxRig rig;
    rig.failing = true;
    for (double wait : { 0.0, 30.0, 31.0 }) {
        rig.clock.advance(wait);
        rig.outbox->append("x", false);
        ASSERT_TRUE(rig.drained());
    }
    ASSERT_EQ(rig.lines.size(), 2u) << "the failure 30 s after the line stays silent";
    EXPECT_EQ(rig.lines[0], "tarnwell: publish (lossy) failed: data channel closed");
    rig.failing = false;
    rig.lines.clear();
    const double queued = rig.clock.uptime();
    for (int i = 0; i < 3; ++i)
        rig.outbox->append("part", true, OutTag { "chunk", "c7", i, 3, queued });
    ASSERT_TRUE(rig.drained());
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_TRUE(rig.lines[0].starts_with(
        "tarnwell: outbox chunk c7 to Studio: 3 parts, queued to last published 0 ms"))
        << rig.lines[0];
    rig.outbox->finish();
    rig.outbox->append("late", true);
    ASSERT_TRUE(rig.drained());
    EXPECT_EQ(rig.published.back().first, "part");
}

TEST(ViewerControlOutbox, AppendsFromManyThreadsKeepEachThreadsOrder)
{
    std::mutex lock;
    std::vector<std::string> published;
    auto outbox = ControlOutbox::create(
        [&](QByteArray payload, bool) -> QCoro::Task<void> {
            std::lock_guard guard(lock);
            published.push_back(payload.toStdString());
            co_return;
        },
        "Studio", [](const std::string&) {}, [] { return Clock::system().uptime(); });
    constexpr int threads = 4, each = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                outbox->append(QByteArray::fromStdString(std::to_string(t) + ":" + std::to_string(i)), true);
        });
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            std::lock_guard guard(lock);
            return published.size() == threads * each && outbox->idle();
        },
        20s));
    std::vector<int> next(threads, 0);
    std::lock_guard guard(lock);
    for (const auto& text : published) {
        const int t = std::stoi(text.substr(0, text.find(':')));
        EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[static_cast<size_t>(t)]++);
    }
}

} // namespace
} // namespace kovra::viewer::control
