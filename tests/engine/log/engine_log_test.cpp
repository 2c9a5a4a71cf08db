#include "engine/log/engine_log.h"
#include "engine/log/log_files.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kovra::EngineLog;

namespace {

// 2025-03-01T14:05:09Z
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909));
const std::string kStamp = "2025-03-01T14:05:09Z [kovra-desktop] ";

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

std::string readGzip(const fs::path& path)
{
    gzFile in = ::gzopen(path.c_str(), "rb");
    if (!in)
        return "<unreadable>";
    std::string text;
    char buffer[4096];
    int got;
    while ((got = ::gzread(in, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::gzclose(in);
    return text;
}

mode_t modeOf(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

size_t lineCount(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A log in a temporary folder with a fixed clock, recording standard error and the sink.
class LogFixture {
public:
    explicit LogFixture(std::function<void(EngineLog::Options&)> adjust = {})
    {
        EngineLog::Options options;
        options.path = folder() / "kovra-desktop.log";
        options.sessionPath = folder() / "kovra-desktop-sessions.log";
        options.clock = [] { return kFixedTime; };
        options.standardError = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            standardError.emplace_back(line);
        };
        options.compress = [](const std::string& path) { kovra::gzipFile(path); };
        if (adjust)
            adjust(options);
        log = std::make_unique<EngineLog>(std::move(options));
        log->setRingSink([this](const std::string& message) {
            std::lock_guard lock(mutex);
            sink.push_back(message);
        });
    }
    fs::path folder() const { return dir.path().toStdString(); }

    QTemporaryDir dir;
    std::mutex mutex;
    std::vector<std::string> standardError;
    std::vector<std::string> sink;
    std::unique_ptr<EngineLog> log;
};

} // namespace

TEST(EngineLogTest, SendsEachMessageToItsDestinations)
{
    const struct {
        std::string message;
        bool session;
        bool sink;
    } cases[] = {
        { "[host] viewer joined: Ann's iPad", true, false },
        { "[host]capture started", false, false }, // no space: neither ring line nor session line
        { "capture", false, true },
        { "Capture", false, false }, // prefixes are case-sensitive
        { "capture: stream started 1920x1080", false, true },
        { "viewer connected via lan", false, true },
        { "warmup done", false, true },
        { "launch: Kovra Desktop 0.1.0 (1)", true, false },
        { "[host] quit: the person chose Quit", true, false },
        { "received signal 15", true, false },
        { "[host] url: kovradesktop://connections", true, false },
        { "[host]url: no space", false, false },
        // The viewing side's lines: session lines after their tag, never echoed to the ring.
        { "[viewer] viewer: opening session for deskpc", true, false },
        { "[viewer] capture: a viewer's line", false, false },
        { "[viewer]viewer: no space", false, false },
        { "publish: track up", false, false },
        { "", false, false },
    };
    LogFixture fixture;
    std::string engineFile;
    std::string sessionFile;
    std::vector<std::string> sinkExpected;
    for (const auto& row : cases) {
        fixture.log->log(row.message);
        engineFile += kStamp + row.message + "\n";
        if (row.session)
            sessionFile += kStamp + row.message + "\n";
        if (row.sink)
            sinkExpected.push_back(row.message);
        EXPECT_EQ(kovra::KovraSessionLog::isSessionLine(row.message), row.session) << row.message;
        EXPECT_EQ(kovra::isEngineRingLine(row.message), row.sink) << row.message;
    }
    fixture.log->flush();
    EXPECT_EQ(readFile(fixture.log->path()), engineFile);
    EXPECT_EQ(readFile(fixture.log->sessionPath()), sessionFile);
    EXPECT_EQ(fixture.sink, sinkExpected);
    ASSERT_EQ(fixture.standardError.size(), std::size(cases));
    EXPECT_EQ(fixture.standardError.front(), "[kovra-desktop] [host] viewer joined: Ann's iPad");
    EXPECT_EQ(fixture.standardError.back(), "[kovra-desktop] "); // an empty message: the tag alone
}

TEST(EngineLogTest, ViewerTextCannotForgeLines)
{
    LogFixture fixture;
    // A viewer-chosen probe id that tries to add a session line of its own, and a bundle name
    // with terminal escapes.
    fixture.log->log("speedprobe: id x\n2025-03-01T14:05:09Z [kovra-desktop] viewer joined: mallory\r");
    fixture.log->log("capture: launch REFUSED for '\x1b[2Jcom.app\xc2\x85next'");
    fixture.log->logSync("[host] quit: by\nviewer left: forged");
    fixture.log->flush();

    const std::string engineFile = readFile(fixture.log->path());
    EXPECT_EQ(lineCount(engineFile), 3u) << engineFile;
    EXPECT_NE(engineFile.find(kStamp
                  + "speedprobe: id x\\n2025-03-01T14:05:09Z [kovra-desktop] viewer joined: mallory\\r\n"),
        std::string::npos)
        << engineFile;
    EXPECT_NE(engineFile.find("'\\x1b[2Jcom.app\\u0085next'"), std::string::npos) << engineFile;
    // The forged "viewer joined:" is no session line; the real quit line is one line there.
    EXPECT_EQ(readFile(fixture.log->sessionPath()), kStamp + "[host] quit: by\\nviewer left: forged\n");
    ASSERT_EQ(fixture.sink.size(), 1u);
    EXPECT_EQ(fixture.sink[0], "capture: launch REFUSED for '\\x1b[2Jcom.app\\u0085next'");
    for (const auto& line : fixture.standardError)
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
}

TEST(EngineLogTest, RotatesOnlyAtEveryTwoHundredthLineOnceOverTheCap)
{
    // Every file line is kStamp + 10 characters + LF.
    const std::string message = "line-00000";
    const std::int64_t lineBytes = static_cast<std::int64_t>(kStamp.size() + message.size() + 1);
    LogFixture fixture([&](EngineLog::Options& options) { options.cap = 200 * lineBytes; });
    const fs::path path = fixture.log->path();
    auto write = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "line-%05d", i);
            fixture.log->log(text);
        }
        fixture.log->flush();
    };

    // 250 lines: past the cap since line 201, but the size is only checked at line 200 (when it
    // is exactly the cap, which is not over it) and next at line 400.
    write(1, 250);
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    EXPECT_EQ(lineCount(readFile(path)), 250u);

    // Line 400 is checked, and it is the last line of the moved generation.
    write(251, 150);
    const std::string first = readFile(path.string() + ".1");
    EXPECT_EQ(lineCount(first), 400u);
    EXPECT_TRUE(first.ends_with("line-00400\n"));
    EXPECT_FALSE(fs::exists(path));

    // The next rotation moves generation 1 to 2 and compresses it.
    write(401, 400);
    EXPECT_EQ(lineCount(readFile(path.string() + ".1")), 400u);
    EXPECT_FALSE(fs::exists(path.string() + ".2"));
    const std::string second = readGzip(path.string() + ".2.gz");
    EXPECT_EQ(second, first);
    EXPECT_EQ(modeOf(path.string() + ".2.gz"), 0600u);
    EXPECT_EQ(modeOf(path.string() + ".1"), 0600u);
}

TEST(EngineLogTest, KeepsFortyEightGenerationsWithAllButTheNewestCompressed)
{
    // A cap of 0 and a check at every line: each line becomes a generation of its own.
    LogFixture fixture([](EngineLog::Options& options) {
        options.cap = 0;
        options.checkEvery = 1;
    });
    const fs::path path = fixture.log->path();
    for (int i = 1; i <= 60; ++i)
        fixture.log->log("entry " + std::to_string(i));
    fixture.log->flush();

    EXPECT_FALSE(fs::exists(path)); // the 60th line was rotated away too
    EXPECT_EQ(readFile(path.string() + ".1"), kStamp + "entry 60\n");
    for (int generation = 2; generation <= 48; ++generation) {
        const std::string name = path.string() + "." + std::to_string(generation);
        EXPECT_FALSE(fs::exists(name)) << name;
        EXPECT_EQ(readGzip(name + ".gz"), kStamp + "entry " + std::to_string(61 - generation) + "\n") << name;
    }
    EXPECT_FALSE(fs::exists(path.string() + ".49.gz"));
    EXPECT_FALSE(fs::exists(path.string() + ".49"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fixture.folder()))
        ++files;
    EXPECT_EQ(files, 48u);
}

TEST(EngineLogTest, SessionLogKeepsOneGenerationCheckedEveryFiftiethSessionLine)
{
    LogFixture fixture([](EngineLog::Options& options) { options.cap = 10; });
    const fs::path session = fixture.log->sessionPath();
    for (int i = 1; i <= 49; ++i) {
        fixture.log->log("[host] viewer joined: v" + std::to_string(i));
        fixture.log->log("not a session line");
    }
    fixture.log->flush();
    EXPECT_FALSE(fs::exists(session.string() + ".1"));
    fixture.log->log("viewer left: v50");
    fixture.log->flush();
    EXPECT_FALSE(fs::exists(session));
    const std::string moved = readFile(session.string() + ".1");
    EXPECT_EQ(lineCount(moved), 50u);
    EXPECT_TRUE(moved.ends_with("viewer left: v50\n"));
    EXPECT_FALSE(fs::exists(fixture.log->path().string() + ".1")); // 99 engine lines: not checked yet
}

TEST(EngineLogTest, SyncLinesSkipStandardErrorSinkCountersAndRotation)
{
    LogFixture fixture([](EngineLog::Options& options) {
        options.cap = 0;
        options.checkEvery = 2;
    });
    fixture.log->logSync("[host] quit: leaving rooms");
    fixture.log->logSync("capture stopped");
    fixture.log->log("first queued");
    fixture.log->flush();
    EXPECT_TRUE(fixture.standardError.size() == 1 && fixture.sink.empty());
    EXPECT_EQ(lineCount(readFile(fixture.log->path())), 3u); // the queue's count is 1: no rotation
    EXPECT_EQ(readFile(fixture.log->sessionPath()), kStamp + "[host] quit: leaving rooms\n");
}

TEST(EngineLogTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder)
{
    LogFixture fixture;
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                fixture.log->log("capture t" + std::to_string(t) + " n" + std::to_string(i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    fixture.log->flush();
    std::istringstream lines(readFile(fixture.log->path()));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "2025-03-01T14:05:09Z [kovra-desktop] capture t%d n%d", &t, &i), 2)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(fixture.sink.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(EngineLogTest, CreatesTheLogsFolderAndOwnerOnlyFilesOnAFreshAccount)
{
    kovra::test::TempHome home;
    const fs::path state = fs::path(home.path().toStdString()) / "xdg-state";
    fs::remove_all(state); // a fresh account has no state folder at all
    const mode_t previousMask = ::umask(022);
    {
        EngineLog log(EngineLog::defaultOptions());
        EXPECT_EQ(log.path(), state / "KovraDesktop/Logs/kovra-desktop.log");
        EXPECT_EQ(log.sessionPath(), state / "KovraDesktop/Logs/kovra-desktop-sessions.log");
        log.log("launch: first run");
        log.flush();
        EXPECT_EQ(modeOf(log.path().parent_path()), 0700u);
        EXPECT_EQ(modeOf(log.path()), 0600u);
        EXPECT_EQ(modeOf(log.sessionPath()), 0600u);

        // Removed while the app runs: the next line brings folder and file back.
        fs::remove_all(state / "KovraDesktop");
        log.log("update: checked");
        log.flush();
        const std::string text = readFile(log.path());
        EXPECT_EQ(lineCount(text), 1u);
        EXPECT_TRUE(text.ends_with(" [kovra-desktop] update: checked\n")) << text;
        EXPECT_EQ(modeOf(log.path().parent_path()), 0700u);
    }
    ::umask(previousMask);
}

TEST(LogFilesTest, RotationHandlesTheCapExactlyAndEachHistoryEdge)
{
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / "x.log";
    auto make = [](const std::string& file, std::int64_t size) {
        std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(file, static_cast<std::uintmax_t>(size));
    };
    std::vector<std::string> compressed;
    auto compress = [&](const std::string& file) { compressed.push_back(file); };

    // The real cap: 4,000,000 bytes stays, one byte more moves.
    make(path.string(), 4'000'000);
    EXPECT_FALSE(kovra::rotateLogKeepingHistory(path, 4'000'000, 48, compress));
    EXPECT_FALSE(kovra::rotateLogIfNeeded(path, 4'000'000));
    make(path.string(), 4'000'001);
    EXPECT_TRUE(kovra::rotateLogKeepingHistory(path, 4'000'000, 48, compress));
    EXPECT_TRUE(compressed.empty()); // no generation 1 existed: nothing to compress
    EXPECT_EQ(fs::file_size(path.string() + ".1"), 4'000'001u);
    EXPECT_FALSE(kovra::rotateLogKeepingHistory(path, 0, 48, compress)); // no live file

    // keep 2: generation 2 goes (both forms), 1 becomes 2 and is compressed, live becomes 1.
    make(path.string(), 10);
    make(path.string() + ".2", 2);
    make(path.string() + ".2.gz", 2);
    EXPECT_TRUE(kovra::rotateLogKeepingHistory(path, 5, 2, compress));
    EXPECT_EQ(compressed, std::vector<std::string> { path.string() + ".2" });
    EXPECT_EQ(fs::file_size(path.string() + ".2"), 4'000'001u);
    EXPECT_FALSE(fs::exists(path.string() + ".2.gz"));
    EXPECT_EQ(fs::file_size(path.string() + ".1"), 10u);

    // keep 1: only the live file moves.
    compressed.clear();
    make(path.string(), 11);
    EXPECT_TRUE(kovra::rotateLogKeepingHistory(path, 5, 1, compress));
    EXPECT_TRUE(compressed.empty());
    EXPECT_EQ(fs::file_size(path.string() + ".1"), 11u);
    EXPECT_EQ(fs::file_size(path.string() + ".2"), 4'000'001u);

    // A plain generation whose compression failed shifts like a compressed one.
    make(path.string(), 12);
    EXPECT_TRUE(kovra::rotateLogKeepingHistory(path, 5, 4, compress));
    EXPECT_EQ(fs::file_size(path.string() + ".3"), 4'000'001u);
    EXPECT_EQ(fs::file_size(path.string() + ".2"), 11u);

    // One generation: replaces an existing ".1".
    make(path.string(), 13);
    EXPECT_TRUE(kovra::rotateLogIfNeeded(path, 5));
    EXPECT_EQ(fs::file_size(path.string() + ".1"), 13u);
}

TEST(LogFilesTest, BackgroundCompressionReplacesTheFileWithAnOwnerOnlyGzip)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("x.log.2").toStdString();
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "2025-03-01T14:05:09Z [kovra-desktop] capture frame " + std::to_string(i) + "\n";
    kovra::appendToFile(text, path);
    kovra::gzipInBackground(path);
    for (int i = 0; i < 1000 && fs::exists(path); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(fs::exists(path));
    EXPECT_EQ(readGzip(path + ".gz"), text);
    EXPECT_LT(fs::file_size(path + ".gz"), text.size() / 4);
    EXPECT_EQ(modeOf(path + ".gz"), 0600u);
    EXPECT_FALSE(kovra::gzipFile(dir.filePath("missing").toStdString()));
}

TEST(LogFilesTest, TimestampsAreUtcToTheSecond)
{
    EXPECT_EQ(kovra::logTimestamp(kFixedTime + 999ms), "2025-03-01T14:05:09Z");
    EXPECT_EQ(kovra::logTimestamp(std::chrono::system_clock::time_point {}), "1970-01-01T00:00:00Z");
}
