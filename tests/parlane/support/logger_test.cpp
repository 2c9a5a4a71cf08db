#include "log_capture.h"
#include "parlane/support/logger.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace parlane;

namespace {
class RecordingSink final : public LogSink {
public:
    void write(const LogRecord& record) override
    {
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
    std::mutex mutex;
    std::vector<LogRecord> records;
};

const LogOrigin kOrigin { "async_completer.cpp", "parlane::AsyncCompleter", "wait", 12 };
} // namespace

TEST(LoggerTest, OSLoggerFiltersFormatsAndCategorises)
{
    auto sink = std::make_shared<RecordingSink>();
    OSLogger logger(LogLevel::info, false, true, sink);
    bool evaluated = false;
    logger.log(
        [&] {
            evaluated = true;
            return std::string("dropped");
        },
        LogLevel::debug, {}, kOrigin, {});
    logger.log([] { return std::string("plain"); }, LogLevel::info, {}, kOrigin, {});
    logger.log(
        [] { return std::string("with meta"); }, LogLevel::warning, {}, kOrigin, { { "sid", "TR_1" } });
    logger.log([] { return std::string("other module"); }, LogLevel::error, {},
        LogOrigin { "x.cpp", "kovra::AsyncCompleter", "run", 1 }, {});
    logger.flush();

    EXPECT_FALSE(evaluated);
    ASSERT_EQ(sink->records.size(), 3u);
    EXPECT_EQ(sink->records[0].subsystem, "parlane.sdk");
    EXPECT_EQ(sink->records[0].category, "AsyncCompleter");
    EXPECT_EQ(sink->records[0].type, OsLogType::info);
    EXPECT_EQ(sink->records[0].text, "AsyncCompleter.wait plain");
    EXPECT_EQ(sink->records[1].type, OsLogType::defaultType);
    EXPECT_EQ(sink->records[1].text, "AsyncCompleter.wait with meta [sid: TR_1]");
    // Same unqualified type name from another namespace: same category.
    EXPECT_EQ(sink->records[2].category, "AsyncCompleter");
    EXPECT_EQ(sink->records[2].type, OsLogType::error);
}

TEST(LoggerTest, PrintLoggerLineFormat)
{
    EXPECT_EQ(PrintLogger::format(LogLevel::warning, false, kOrigin, "hello"),
        "[Warning] AsyncCompleter.wait hello");
    EXPECT_EQ(PrintLogger::format(LogLevel::debug, true, kOrigin, "m"),
        "[\x1b[36mDebug\x1b[0m] AsyncCompleter.wait m");
    EXPECT_EQ(PrintLogger::format(LogLevel::info, true, kOrigin, "m"),
        "[\x1b[94mInfo\x1b[0m] AsyncCompleter.wait m");
    EXPECT_EQ(PrintLogger::format(LogLevel::error, true, kOrigin, "m"),
        "[\x1b[31mError\x1b[0m] AsyncCompleter.wait m");

    testing::internal::CaptureStdout();
    PrintLogger logger(LogLevel::warning, false);
    logger.log([] { return std::string("quiet"); }, LogLevel::info, {}, kOrigin, {});
    logger.log([] { return std::string("loud"); }, LogLevel::warning, {}, kOrigin, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Warning] AsyncCompleter.wait loud\n");
}

TEST(LoggerTest, ALineFromALambdaNamesItsTypeAlone)
{
    // A lambda's __func__ is "operator()": both line forms leave it out, as the macro's lines show.
    test::LogCapture::instance().clear();
    [] { PARLANE_LOG_WARNING("parlane::VideoView", "No track: nothing to lay out"); }();
    const auto lines = test::LogCapture::instance().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "VideoView No track: nothing to lay out");
    const LogOrigin lambda { "video_view.cpp", "parlane::VideoView", "operator()", 7 };
    EXPECT_EQ(PrintLogger::format(LogLevel::warning, false, lambda, "m"), "[Warning] VideoView m");
    EXPECT_EQ(formatLogText(lambda, "m", { { "sid", "TR_1" } }), "VideoView m [sid: TR_1]");
}

TEST(LoggerTest, SharedLoggerIsFixedAtFirstUse)
{
    Logger* first = &sharedLogger();
    EXPECT_EQ(first, &test::LogCapture::instance());
    setSettingsLogger(std::make_shared<DisabledLogger>());
    EXPECT_EQ(&sharedLogger(), first);
    test::LogCapture::instance().clear();
    PARLANE_LOG_INFO("parlane::Room", "still captured");
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::info, "Room.TestBody still captured").size(), 1u);
}
