// The journal store on a manual clock: the file it writes, the repairs at load, pruning at the cap and
// the 90/400-day horizons, batching, the bench guard, the terminate flush, owner-only atomic
// rewrites, and its threading contract.
#include "journal_fixture.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <set>

namespace {

using namespace kovra;
using kovra::test::JournalTest;

using UsageStoreTest = JournalTest;

TEST_F(UsageStoreTest, EventsAreBatchedAndAppendedAtMostEveryFiveSeconds)
{
    open();
    store->record("ribbon.search");
    store->record("Ribbon.search"); // not in the vocabulary
    store->record("menu.quality", -5, UsageLeg::relay);
    settle();
    EXPECT_FALSE(std::filesystem::exists(file())); // nothing written before the batch is due
    advance(4.9);
    EXPECT_FALSE(std::filesystem::exists(file()));
    advance(0.1);
    EXPECT_EQ(readJournal(),
        header() + R"({"id":"ribbon.search","ts":1798000000.0})" + "\n"
            + R"({"id":"menu.quality","leg":"relay","ts":1798000000.0,"v":0})" + "\n");
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Later events are appended, the lines before stay byte for byte.
    const std::string before = readJournal();
    store->record("ribbon.keys");
    advance(5);
    EXPECT_EQ(readJournal(), before + R"({"id":"ribbon.keys","ts":1798000005.0})" + "\n");
}

TEST_F(UsageStoreTest, LoadRepairsWhatItCanAndRewritesOnce)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> ids; // after load and one flush
        bool rewritten;
    };
    const double t = kStart - 100;
    const std::vector<Case> cases = {
        { "clean", header() + eventLine("ribbon.search", t), { "ribbon.search" }, false },
        { "no final line feed", header() + R"({"id":"ribbon.search","ts":1797999900})", { "ribbon.search" },
            true },
        { "bad and unknown lines",
            header() + "not json\n" + eventLine("ribbon.nope", t) + eventLine("ribbon.keys", t)
                + eventLine("ribbon.keys", 5e9) + eventLine("ribbon.keys", -1),
            { "ribbon.keys" }, true },
        { "out of order", header() + eventLine("ribbon.keys", t) + eventLine("ribbon.search", t - 10),
            { "ribbon.search", "ribbon.keys" }, true },
        { "empty lines only between", header() + "\n\n" + eventLine("ribbon.search", t), { "ribbon.search" },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home());
        writeJournal(c.file);
        open();
        store->record("menu.reconnect");
        advance(5);
        auto expected = c.ids;
        expected.push_back("menu.reconnect");
        EXPECT_EQ(ids(), expected);
        EXPECT_EQ(readJournal().substr(0, header().size()), header());
        EXPECT_EQ(readJournal().back(), '\n');
        if (!c.rewritten) {
            EXPECT_TRUE(readJournal().starts_with(c.file)); // appended to, never rewritten
        }
    }
}

TEST_F(UsageStoreTest, SessionIdsThatAreNotValidAreDroppedAndTheValueIsKeptInRange)
{
    writeJournal(header() + R"({"id":"session.started","sid":"0123abc","ts":1797999000})" + "\n"
        + R"({"id":"session.ended","sid":"0123ABCD","ts":1797999001,"v":250000000})" + "\n"
        + R"({"id":"session.firstFrame","sid":"0123abcd","ts":1797999002,"v":900})" + "\n");
    open();
    ASSERT_TRUE(store->flushForTerminate(5));
    const auto lines = kovra::test::journalLines(file());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(lines[1].contains("sid"));
    EXPECT_FALSE(lines[2].contains("sid"));
    EXPECT_EQ(lines[2]["v"], 100000000);
    EXPECT_EQ(lines[3]["sid"], "0123abcd");
}

TEST_F(UsageStoreTest, UnreadableAndNewerFiles)
{
    // Not a journal: moved aside, a fresh file starts with the first flush.
    writeJournal("garbage\n" + eventLine("ribbon.search", kStart));
    open();
    store->record("ribbon.keys");
    advance(5);
    const auto aside = filesNamed("usage-events.unreadable-1798000000-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].string().ends_with(".jsonl"));
    EXPECT_EQ(ids(), std::vector<std::string> { "ribbon.keys" });
    store.reset();

    // A newer schema is read and shown, never written.
    std::filesystem::remove_all(home());
    const std::string newer = std::string(R"({"kind":"kovra-usage-events","schema":2})") + "\n"
        + eventLine("ribbon.search", kStart - 60);
    writeJournal(newer);
    open();
    store->record("ribbon.keys");
    advance(5);
    ASSERT_TRUE(store->flushForTerminate(5));
    EXPECT_EQ(readJournal(), newer);
    const UsageSummary seen = summary();
    ASSERT_EQ(seen.rows.size(), 2u);
}

TEST_F(UsageStoreTest, AnUnreadableRollupLineIsKeptInACopyBeforeTheFirstRewrite)
{
    const std::string original = header() + R"({"rollup":"broken"})" + "\n"
        + R"({"rollup":{"days":{"ribbon.search":{"20700":4}}}})" + "\n"
        + eventLine("ribbon.keys", kStart - 5);
    writeJournal(original);
    open();
    ASSERT_TRUE(store->flushForTerminate(5));
    const auto copies = filesNamed("usage-events.preserved-");
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream copy(copies[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), original);
    const auto lines = kovra::test::journalLines(file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["rollup"]["days"]["ribbon.search"]["20700"], 4); // the later, readable line wins
}

TEST_F(UsageStoreTest, PruningAtTheCapAndTheHorizons)
{
    // 90 days: an event exactly 7776000 s old stays; a millisecond older is rolled up.
    const double horizon = kStart - 7776000;
    writeJournal(header() + R"({"rollup":{"days":{"menu.quality":{"20000":7,"20411":2}}}})" + "\n"
        + eventLine("ribbon.search", horizon - 0.001) + eventLine("ribbon.keys", horizon));
    open();
    ASSERT_TRUE(store->flushForTerminate(5));
    const auto lines = kovra::test::journalLines(file());
    ASSERT_EQ(lines.size(), 3u);
    // Day 20000 is more than 400 days back and goes; the old event joins its day's count.
    EXPECT_EQ(
        lines[1].dump(), R"({"rollup":{"days":{"menu.quality":{"20411":2},"ribbon.search":{"20720":1}}}})");
    EXPECT_EQ(lines[2]["id"], "ribbon.keys");
}

TEST_F(UsageStoreTest, TheCapWaitsForItsSlackOutsideLoadAndTerminate)
{
    std::string bytes = header();
    for (int i = 0; i < 20400; ++i)
        bytes += eventLine("ribbon.search", kStart - 20000 + i * 0.5);
    writeJournal(bytes);
    open();
    store->record("ribbon.keys");
    advance(5);
    EXPECT_EQ(kovra::test::journalEvents(file(), "ribbon.").size(), 20001u); // load trimmed exactly
    for (int i = 0; i < 499; ++i)
        store->record("ribbon.keys");
    advance(5);
    EXPECT_EQ(kovra::test::journalEvents(file(), "ribbon.").size(), 20500u); // within the slack
    store->record("ribbon.keys");
    advance(5);
    EXPECT_EQ(kovra::test::journalEvents(file(), "ribbon.").size(), 20000u); // 20501: trimmed back
    const auto lines = kovra::test::journalLines(file());
    EXPECT_EQ(lines[1]["rollup"]["days"]["ribbon.search"]["20809"], 901);
    for (int i = 0; i < 400; ++i)
        store->record("ribbon.keys");
    settle();
    ASSERT_TRUE(store->flushForTerminate(5));
    EXPECT_EQ(kovra::test::journalEvents(file(), "ribbon.").size(), 20000u); // terminate trims exactly
}

TEST_F(UsageStoreTest, TheBenchGuardKeepsTheRunOutOfTheJournal)
{
    // From the environment: nothing read, nothing written, the summary says it is not recording.
    writeJournal(header() + eventLine("ribbon.search", kStart - 5));
    const std::string before = readJournal();
    open([](UsageStore::Settings& s) { s.environment["KOVRA_BENCH"] = "1"; });
    store->record("ribbon.keys");
    store->sessionBegan("dev");
    advance(5);
    EXPECT_TRUE(store->flushForTerminate(5));
    EXPECT_EQ(readJournal(), before);
    EXPECT_EQ(summary(), (UsageSummary { {}, {}, 0, 0, 0, 0, std::nullopt, false }));
    store.reset();

    // From a pid file that turns up during the run: the run's events leave the file again.
    open();
    store->record("ribbon.keys");
    advance(5);
    EXPECT_EQ(ids(), (std::vector<std::string> { "ribbon.search", "ribbon.keys" }));
    std::filesystem::create_directories(folder.path().toStdString() + "/bench-guard");
    std::ofstream(folder.path().toStdString() + "/bench-guard/bench.apppid") << "  " << ::getpid() << "\n";
    store->record("menu.quality");
    advance(5);
    EXPECT_EQ(ids(), std::vector<std::string> { "ribbon.search" });
    EXPECT_FALSE(summary().recording);
}

TEST_F(UsageStoreTest, AFailedWriteLeavesWhatIsThereAndIsRetried)
{
    // A folder where the journal belongs: appending and replacing it both fail (for root too).
    std::filesystem::create_directories(file());
    std::ofstream(file() / "keep") << "x";
    open();
    store->record("ribbon.keys");
    advance(5);
    advance(5);
    EXPECT_TRUE(std::filesystem::exists(file() / "keep"));
    for (const auto& entry : std::filesystem::directory_iterator(home()))
        EXPECT_EQ(entry.path().filename(), "usage-events.jsonl"); // no temporary file left
    std::filesystem::remove_all(file());
    advance(5);
    EXPECT_EQ(ids(), std::vector<std::string> { "ribbon.keys" });
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(UsageStoreTest, NoWorkRunsOnTheMainThreadAndTheSummaryComesBackOnIt)
{
    std::mutex seenLock;
    std::vector<std::pair<std::string, bool>> seen;
    const auto note = [&](const char* what) {
        return [&seen, &seenLock, what](bool onMain) {
            std::lock_guard guard(seenLock);
            seen.emplace_back(what, onMain);
        };
    };
    open([&](UsageStore::Settings& s) {
        s.writeObserver = note("write");
        s.terminateObserver = note("terminate");
        s.summaryObserver = note("summary");
    });
    store->record("ribbon.search");
    advance(5);
    bool completionOnMain = false;
    std::optional<UsageSummary> got;
    store->summaryAsync(std::nullopt, [&](const UsageSummary& s) {
        completionOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        got = s;
    });
    EXPECT_FALSE(got); // never inside the caller's call
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return got.has_value(); }));
    EXPECT_TRUE(completionOnMain);
    EXPECT_TRUE(store->flushForTerminate(5));
    std::lock_guard guard(seenLock);
    std::set<std::string> kinds;
    for (const auto& [what, onMain] : seen) {
        EXPECT_FALSE(onMain) << what;
        kinds.insert(what);
    }
    EXPECT_EQ(kinds, (std::set<std::string> { "write", "terminate", "summary" }));
}

} // namespace
