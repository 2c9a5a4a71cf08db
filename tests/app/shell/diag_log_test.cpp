#include "app/shell/diag_log.h"
#include "support/temp_home.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

using kovra::DiagLog;
using kovra::EngineLog;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// An engine log in a temporary folder with its standard-error lines recorded, and a ring on it
// that also takes the engine's capture lines, as the shared pair is wired.
struct RingFixture {
    RingFixture()
    {
        EngineLog::Options options;
        options.path = std::filesystem::path(dir.path().toStdString()) / "kovra-desktop.log";
        options.sessionPath = std::filesystem::path(dir.path().toStdString()) / "kovra-desktop-sessions.log";
        options.standardError = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            standardError.emplace_back(line);
        };
        engine = std::make_unique<EngineLog>(std::move(options));
        ring = std::make_unique<DiagLog>(engine.get());
        engine->setRingSink(ring->engineSink());
    }
    ~RingFixture() { engine->setRingSink({}); }

    QTemporaryDir dir;
    std::mutex mutex;
    std::vector<std::string> standardError;
    std::unique_ptr<EngineLog> engine;
    std::unique_ptr<DiagLog> ring;
};

const std::regex kRingLine(R"(\d\d:\d\d:\d\d  (.*))");

std::string textOf(const std::string& line)
{
    std::smatch match;
    return std::regex_match(line, match, kRingLine) ? match[1].str() : "<malformed: " + line + ">";
}

} // namespace

TEST(DiagLogTest, KeepsTheLastTwoHundredFiftyTimeStampedLines)
{
    DiagLog ring(nullptr);
    for (int i = 1; i <= 251; ++i)
        ring.ring("line " + std::to_string(i));
    const auto lines = ring.lines();
    ASSERT_EQ(lines.size(), DiagLog::kCapacity);
    EXPECT_EQ(textOf(lines.front()), "line 2");
    EXPECT_EQ(textOf(lines.back()), "line 251");
    EXPECT_EQ(ring.appended(), 251u);

    // A fixed clock shows the exact shape: local "HH:mm:ss", two spaces, the text (escaped).
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    DiagLog fixed(
        nullptr, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740837909)); });
    fixed.ring("permissions: granted\nforged line");
    EXPECT_EQ(fixed.lines(), std::vector<std::string> { "14:05:09  permissions: granted\\nforged line" });
}

TEST(DiagLogTest, LogCopiesToTheEngineAndEngineCaptureLinesComeBack)
{
    RingFixture fixture;
    fixture.ring->log("lease: granted to iPad"); // ring + "[host] " engine line
    fixture.ring->ring("ring only"); // ring alone
    fixture.engine->log("capture: started display 1"); // engine line reaching the ring
    fixture.engine->log("publish: a line the ring ignores"); // not a capture line
    fixture.ring->log("capture: the shell's own line"); // "[host]" lines are not echoed back
    fixture.ring->lineWriter()("permissions: through the writer");
    fixture.engine->flush();

    std::vector<std::string> texts;
    for (const auto& line : fixture.ring->lines())
        texts.push_back(textOf(line));
    EXPECT_EQ(texts,
        (std::vector<std::string> { "lease: granted to iPad", "ring only",
            "engine: capture: started display 1", "capture: the shell's own line",
            "permissions: through the writer" }));
    EXPECT_EQ(fixture.standardError,
        (std::vector<std::string> { "[kovra-desktop] [host] lease: granted to iPad",
            "[kovra-desktop] capture: started display 1", "[kovra-desktop] publish: a line the ring ignores",
            "[kovra-desktop] [host] capture: the shell's own line",
            "[kovra-desktop] [host] permissions: through the writer" }));
    EXPECT_NE(readFile(fixture.engine->path()).find(" [kovra-desktop] [host] lease: granted to iPad\n"),
        std::string::npos);
}

TEST(DiagLogTest, AnAppLineIsTaggedWithTheRoleOfTheCodeThatWroteIt)
{
    const struct {
        const char* file;
        const char* tag;
    } cases[] = {
        { "src/app/viewer/connect/leg_failover.cpp", "[viewer] " },
        { "/work/kovra/src/app/viewer/open/tarnwell_window.cpp", "[viewer] " },
        { "src/app/ui/session/live_session.cpp", "[viewer] " },
        { "src/app/ui/open/viewer_role.cpp", "[viewer] " },
        { "src/app/ui/web/key_forwarding_web_view.cpp", "[viewer] " },
        { "src/app/ui/dashboard/device_tile_grid.cpp", "[viewer] " }, // the device list's grid
        { "src/app/host/display_keepalive.cpp", "[host] " },
        { "src/app/ui/home/ruvozozud_window.cpp", "[host] " }, { "src/app/shell/diag_log.cpp", "[host] " },
        { "src/app/ui/viewer_words.cpp", "[host] " }, // a file name is not a folder
    };
    for (const auto& c : cases)
        EXPECT_EQ(kovra::diagLineTag(c.file), c.tag) << c.file;
    // This file is no viewer code: its lines and its writer say "[host]".
    RingFixture fixture;
    fixture.ring->log("pairing: a line");
    EXPECT_EQ(fixture.standardError, std::vector<std::string> { "[kovra-desktop] [host] pairing: a line" });
}

TEST(DiagLogTest, TakesLinesFromManyThreadsAtOnce)
{
    RingFixture fixture;
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                switch (i % 3) {
                case 0:
                    fixture.ring->ring("t" + std::to_string(t));
                    break;
                case 1:
                    fixture.ring->log("t" + std::to_string(t));
                    break;
                default:
                    fixture.engine->log("capture t" + std::to_string(t));
                }
                if (i % 50 == 0)
                    (void)fixture.ring->lines();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    fixture.engine->flush();
    EXPECT_EQ(fixture.ring->appended(), static_cast<size_t>(kThreads * kLines));
    const auto lines = fixture.ring->lines();
    ASSERT_EQ(lines.size(), DiagLog::kCapacity);
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d  (engine: capture )?t\d)"))) << line;
}

TEST(DiagLogTest, SharedRingRunsItsInstallersAndTakesTheEngineSink)
{
    kovra::test::TempHome home; // the shared engine log writes under this HOME
    std::vector<std::string> installed;
    DiagLog::whenCreated(
        [&](DiagLog& ring) { installed.push_back(ring.lines().empty() ? "before" : "after"); });
    DiagLog& ring = DiagLog::shared();
    EXPECT_EQ(installed, std::vector<std::string> { "before" });
    DiagLog::whenCreated([&](DiagLog& same) { installed.push_back(&same == &ring ? "now" : "other"); });
    EXPECT_EQ(installed, (std::vector<std::string> { "before", "now" }));

    kovra::log("viewAll on for 2 displays");
    EXPECT_EQ(textOf(ring.lines().back()), "engine: viewAll on for 2 displays");
    EngineLog::shared().flush();
}
