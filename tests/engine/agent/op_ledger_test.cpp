// The operation ledger: resends replay, reuse is refused, actions that did nothing leave no
// trace, and finished answers age out after their time or under the cap.
#include "engine/agent/op_ledger.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using BeginKind = OpLedger::Begin::Kind;
using namespace std::chrono_literals;

const OpLedger::Clock::time_point t0 = OpLedger::Clock::time_point(std::chrono::hours(1000));

TEST(OpLedger, ValidIds)
{
    for (const std::string& id : std::vector<std::string> { "abcdefgh", "A1-_b2c3", std::string(64, 'x') })
        EXPECT_TRUE(OpLedger::valid(id)) << id;
    for (const std::string& id :
        std::vector<std::string> { "abcdefg", std::string(65, 'x'), "abcd.efg", "abcd efg",
            "abcd\xc3\xa9"
            "efg" })
        EXPECT_FALSE(OpLedger::valid(id)) << id;
}

TEST(OpLedger, FingerprintIgnoresResendFieldsAndKeyOrder)
{
    const auto a
        = OpLedger::fingerprint("type", nlohmann::json::parse(R"({"text":"hi","pid":4,"opId":"x1234567"})"));
    const auto b = OpLedger::fingerprint(
        "type", nlohmann::json::parse(R"({"pid":4,"opNotAfter":99,"text":"hi","opLaunch":"z","opId":"y"})"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, OpLedger::fingerprint("key", nlohmann::json::parse(R"({"text":"hi","pid":4})")));
    EXPECT_NE(a, OpLedger::fingerprint("type", nlohmann::json::parse(R"({"text":"ho","pid":4})")));
}

TEST(OpLedger, RunRunningDoneAndMismatch)
{
    OpLedger ledger(900, 1000, 600);
    EXPECT_EQ(ledger.begin("op-00001", "p", t0).kind, BeginKind::run);
    EXPECT_EQ(ledger.begin("op-00001", "p", t0 + 1s).kind, BeginKind::running);
    EXPECT_EQ(ledger.begin("op-00001", "q", t0 + 1s).kind, BeginKind::mismatch);
    ledger.finish("op-00001", 200, "{\"ok\":true}", t0 + 2s);
    EXPECT_EQ(
        ledger.begin("op-00001", "p", t0 + 3s), (OpLedger::Begin { BeginKind::done, 200, "{\"ok\":true}" }));
    EXPECT_EQ(ledger.begin("op-00001", "q", t0 + 3s).kind, BeginKind::mismatch);
    // An answer whose id was never admitted is ignored.
    ledger.finish("op-never1", 200, "{}", t0);
    EXPECT_EQ(ledger.size(), 1u);
}

TEST(OpLedger, AnswersThatDidNothingLeaveNoTrace)
{
    for (const int status : { 400, 403, 404, 409, 423, 499, 503 }) {
        OpLedger ledger(900, 1000, 600);
        ledger.begin("op-00002", "p", t0);
        ledger.finish("op-00002", status, "{}", t0);
        EXPECT_EQ(ledger.begin("op-00002", "p", t0).kind, BeginKind::run) << status;
    }
    for (const int status : { 200, 500, 504 }) {
        OpLedger ledger(900, 1000, 600);
        ledger.begin("op-00002", "p", t0);
        ledger.finish("op-00002", status, "{}", t0);
        EXPECT_EQ(ledger.begin("op-00002", "p", t0).kind, BeginKind::done) << status;
    }
}

TEST(OpLedger, FinishedAnswersLastTheirTimeAndRunningOnesFourTimesAsLong)
{
    OpLedger ledger(900, 1000, 600);
    ledger.begin("op-done-1", "p", t0);
    ledger.finish("op-done-1", 200, "{}", t0);
    EXPECT_EQ(ledger.begin("op-done-1", "p", t0 + 900s).kind, BeginKind::done); // exactly ttl old: kept
    EXPECT_EQ(ledger.begin("op-done-1", "p", t0 + 900s + 1ms).kind, BeginKind::run);
    ledger.begin("op-slow-1", "p", t0);
    EXPECT_EQ(ledger.begin("op-slow-1", "p", t0 + 3600s).kind, BeginKind::running);
    EXPECT_EQ(ledger.begin("op-slow-1", "p", t0 + 3600s + 1ms).kind, BeginKind::run);
    // A ttl below the minimum keep is raised to it.
    OpLedger shortLived(10, 1000, 600);
    shortLived.begin("op-short1", "p", t0);
    shortLived.finish("op-short1", 200, "{}", t0);
    EXPECT_EQ(shortLived.begin("op-short1", "p", t0 + 599s).kind, BeginKind::done);
}

TEST(OpLedger, TheCapEvictsOnlyFinishedEntriesOldEnough)
{
    OpLedger ledger(900, 3, 600);
    for (int i = 0; i < 3; ++i)
        ledger.begin("op-cap-0" + std::to_string(i), "p", t0);
    ledger.begin("op-cap-03", "p", t0); // all running: nothing goes
    EXPECT_EQ(ledger.size(), 4u);
    ledger.finish("op-cap-00", 200, "{}", t0);
    ledger.finish("op-cap-01", 200, "{}", t0 + 100s);
    ledger.begin("op-cap-04", "p", t0 + 650s); // op-cap-00 is 650 s old, op-cap-01 only 550 s
    EXPECT_EQ(ledger.size(), 4u);
    EXPECT_EQ(ledger.begin("op-cap-00", "p", t0 + 650s).kind, BeginKind::run);
    EXPECT_EQ(ledger.begin("op-cap-01", "p", t0 + 650s).kind, BeginKind::done);
}

} // namespace
} // namespace kovra
