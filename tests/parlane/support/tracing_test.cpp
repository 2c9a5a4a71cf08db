#include "parlane/support/logger.h"
#include "parlane/support/tracing.h"

#include <gtest/gtest.h>

#include <thread>

using namespace parlane;

namespace {

class RecordingLogger final : public Logger {
public:
    void log(const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin& origin,
        const LogMetaData&) override
    {
        std::lock_guard guard(mutex);
        lines.push_back({ level, std::string(origin.type), message() });
    }
    struct Line {
        LogLevel level;
        std::string type;
        std::string text;
    };
    std::mutex mutex;
    std::vector<Line> lines;
};

} // namespace

TEST(TracingTest, DescriptionsOfSpans)
{
    const struct {
        const char* name;
        std::vector<Span::Entry> entries;
        const char* expected;
        double total;
    } cases[] = {
        { "none", {}, "Span(connect, total 0.0s)", 0.0 },
        { "two", { { "ws_open", 100.12 }, { "join_recv", 100.42 } },
            "Span(connect, ws_open +0.12s, join_recv +0.3s, total 0.42s)", 0.42 },
        { "not increasing", { { "a", 102.0 }, { "b", 101.5 } },
            "Span(connect, a +2.0s, b +-0.5s, total 1.5s)", 1.5 },
        { "half rounds away from zero", { { "a", 100.125 } }, "Span(connect, a +0.13s, total 0.13s)", 0.125 },
    };
    for (const auto& c : cases) {
        Span span("connect", 100.0);
        for (const auto& entry : c.entries) {
            span.record(entry.label, entry.time);
        }
        EXPECT_EQ(span.description(), c.expected) << c.name;
        EXPECT_NEAR(span.total(), c.total, 1e-9) << c.name;
        EXPECT_EQ(span.entries(), c.entries) << c.name;
        EXPECT_EQ(span.splits(), span.entries()) << c.name;
    }
}

TEST(TracingTest, EndRunsTheCallbackOnceAndReleasesIt)
{
    Span span("connect");
    auto held = std::make_shared<int>(1);
    int calls = 0;
    span.setOnEnd([&calls, held](const Span& ended) {
        ++calls;
        EXPECT_TRUE(ended.ended());
    });
    held.reset();
    span.split("room_connected");
    span.end();
    span.end();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(span.onEnd());
    span.split("late"); // allowed, only recorded
    EXPECT_EQ(span.entries().size(), 2U);
    EXPECT_GE(span.total(), 0.0);
}

TEST(TracingTest, EqualityIgnoresLabelsAndSplitsFromManyThreadsAreKept)
{
    Span a("one", 5.0);
    Span b("two", 5.0);
    a.record("x", 6.0);
    EXPECT_FALSE(a == b);
    b.record("x", 6.0);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == Span("one", 5.5));

    Span shared("threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 100; ++i) {
                shared.split("t" + std::to_string(t));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.entries().size(), 400U);
}

TEST(TracingTest, LoggingTracerWritesTheSpanAtDebugLevel)
{
    auto logger = std::make_shared<RecordingLogger>();
    setSettingsLogger(logger);
    if (&sharedLogger() != logger.get()) {
        GTEST_SKIP() << "the shared logger was taken before this test";
    }
    LoggingTracer tracer;
    auto span = tracer.beginSpan("connect");
    span->split("ws_open");
    span->end();
    span->end();
    std::lock_guard guard(logger->mutex);
    ASSERT_EQ(logger->lines.size(), 1U);
    EXPECT_EQ(logger->lines[0].level, LogLevel::debug);
    EXPECT_EQ(logger->lines[0].type, "LoggingTracer");
    EXPECT_EQ(logger->lines[0].text.rfind("Span(connect, ws_open +", 0), 0U);
}
