// Connection attempts and sessions as journal events, on a manual clock: outcomes, the 45 s time-out,
// the 60 s reconnect grace, first pictures, legs, and what termination closes.
#include "journal_fixture.h"

namespace {

using namespace kovra;
using kovra::test::JournalTest;

class UsageTrackingTest : public JournalTest {
protected:
    void SetUp() override { open(); }
    /// Every event written so far, after the pending batch went out.
    std::vector<nlohmann::json> events()
    {
        advance(5);
        std::vector<nlohmann::json> out;
        for (auto& line : kovra::test::journalLines(file()))
            if (line.contains("id"))
                out.push_back(std::move(line));
        return out;
    }
    static std::vector<std::string> idsOf(const std::vector<nlohmann::json>& lines)
    {
        std::vector<std::string> out;
        for (const auto& line : lines)
            out.push_back(line["id"]);
        return out;
    }
};

TEST_F(UsageTrackingTest, AttemptOutcomes)
{
    EXPECT_EQ(store->connectBegan("dev-a"), 1);
    EXPECT_EQ(store->connectBegan(" kovra-dev-a\n"), 2); // the same key: the first is abandoned
    store->connectEnded("dev-a", 1, UsageConnectOutcome::failed); // stale token
    store->connectEnded("dev-a", 2, UsageConnectOutcome::success); // never recorded by the caller
    EXPECT_EQ(store->connectBegan("  "), 3); // no key: a token, nothing tracked
    store->connectBegan("dev-b");
    store->connectEnded("dev-b", 4, UsageConnectOutcome::failed);
    store->connectEnded("dev-b", 4, UsageConnectOutcome::timedOut); // already resolved
    auto lines = events();
    EXPECT_EQ(idsOf(lines), (std::vector<std::string> { "connect.abandoned", "connect.failed" }));
    ASSERT_TRUE(lines[0].contains("sid"));
    // No picture and no end within 45 s: timed out, once; a later picture records no outcome.
    advance(40);
    lines = events(); // 50 s after the second attempt began
    EXPECT_EQ(idsOf(lines),
        (std::vector<std::string> { "connect.abandoned", "connect.failed", "connect.timedOut" }));
    EXPECT_NE(lines[2]["sid"], lines[0]["sid"]); // a new attempt without a session: a new id
    store->firstFrame("dev-a", 900);
    EXPECT_EQ(idsOf(events()).size(), 3u); // the attempt is gone: nothing is known of dev-a
}

TEST_F(UsageTrackingTest, ASessionFromConnectToEnd)
{
    const int token = store->connectBegan("dev-a");
    store->legChosen("kovra-dev-a", "Relay");
    store->legChosen("kovra-dev-a", "wi-fi"); // not a display word
    store->sessionBegan("dev-a");
    store->firstFrame("dev-a", 1200);
    store->firstFrame("dev-a", 5000); // a later picture is not recorded again
    store->record("menu.quality"); // one open session: it carries its id
    store->connectEnded("dev-a", token, UsageConnectOutcome::failed); // already a success
    advance(100);
    store->sessionEnded("dev-a");
    store->sessionEnded("dev-a"); // a second end does not extend the grace
    advance(59);
    store->sessionBegan("dev-a"); // back within the grace: the same session
    advance(20);
    store->sessionEnded("dev-a");
    advance(60); // the grace runs out: the session is finished
    const auto lines = events();
    EXPECT_EQ(idsOf(lines),
        (std::vector<std::string> { "leg.chosen", "session.started", "session.firstFrame", "connect.success",
            "menu.quality", "session.reconnected", "session.ended" }));
    for (const auto& line : lines) {
        EXPECT_EQ(line["sid"], lines[0]["sid"]) << line.dump();
        if (line["id"] != "menu.quality") {
            EXPECT_EQ(line["leg"], "relay") << line.dump();
        }
    }
    EXPECT_EQ(lines[2]["v"], 1200);
    EXPECT_EQ(lines[6]["v"], 120); // 100 s and 20 s open
    EXPECT_EQ(lines[6]["ts"].get<double>(), kStart + 179); // dated at its last end
}

TEST_F(UsageTrackingTest, AnEndPastTheGraceMakesTheNextStartANewSession)
{
    store->sessionBegan("dev-a");
    advance(10);
    store->sessionEnded("dev-a");
    advance(61);
    store->sessionBegan("dev-a");
    const auto lines = events();
    EXPECT_EQ(
        idsOf(lines), (std::vector<std::string> { "session.started", "session.ended", "session.started" }));
    EXPECT_EQ(lines[1]["v"], 10);
    EXPECT_NE(lines[2]["sid"], lines[0]["sid"]);
    EXPECT_FALSE(lines[0].contains("leg"));
}

TEST_F(UsageTrackingTest, RecordedControlsCarryASessionIdOnlyWhileOneSessionIsOpen)
{
    store->record("ribbon.search");
    store->sessionBegan("dev-a");
    store->record("ribbon.keys");
    store->firstFrame("", 700); // the sole open session
    store->sessionBegan("dev-b");
    store->record("ribbon.curtain");
    store->firstFrame("", 800); // two open: ignored
    store->quality("auto");
    store->quality("balanced");
    store->quality("sharpest");
    const auto lines = events();
    EXPECT_EQ(idsOf(lines),
        (std::vector<std::string> { "ribbon.search", "session.started", "ribbon.keys", "session.firstFrame",
            "session.started", "ribbon.curtain", "quality.autoCap", "quality.balanced" }));
    EXPECT_FALSE(lines[0].contains("sid"));
    EXPECT_EQ(lines[2]["sid"], lines[1]["sid"]);
    EXPECT_EQ(lines[3]["sid"], lines[1]["sid"]);
    EXPECT_FALSE(lines[5].contains("sid"));
}

TEST_F(UsageTrackingTest, TerminationClosesSessionsAndAttempts)
{
    store->connectBegan("dev-a");
    store->sessionBegan("dev-a");
    store->firstFrame("dev-a", 1000);
    store->connectBegan("dev-b"); // still connecting at quit
    advance(30);
    ASSERT_TRUE(store->flushForTerminate(5));
    const auto lines = kovra::test::journalEvents(file(), "");
    EXPECT_EQ(idsOf(lines),
        (std::vector<std::string> { "session.started", "session.firstFrame", "connect.success",
            "session.ended", "connect.abandoned" }));
    EXPECT_EQ(lines[3]["v"], 30);
    EXPECT_NE(lines[4]["sid"], lines[0]["sid"]);
}

} // namespace
