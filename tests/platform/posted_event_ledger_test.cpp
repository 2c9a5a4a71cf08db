// The posted-event ledger: each reader claims an entry once, whatever the other readers claimed,
// oldest first, and entries are forgotten after their keeping time.
#include "platform/posted_event_ledger.h"

#include <gtest/gtest.h>

namespace kovra::platform {
namespace {

TEST(PostedEventLedger, EachReaderClaimsEveryEntryOnceAndOldEntriesGo)
{
    PostedEventLedger ledger;
    const auto t0 = PostedEventLedger::Clock::now();
    ledger.record(1, LedgerKind::keyPress, 9, t0);
    ledger.record(2, LedgerKind::keyPress, 9, t0);
    ledger.record(3, LedgerKind::keyRelease, 9, t0);

    const auto clock = LedgerReader::inputClock;
    const auto grab = LedgerReader::keyGrab;
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 9, t0, clock), 1);
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 9, t0, clock), 2);
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 9, t0, clock), std::nullopt);
    // The input clock's claims leave the grab's share untouched.
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 9, t0, grab), 1);
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 10, t0, grab), std::nullopt) << "another key";
    EXPECT_EQ(ledger.claim(LedgerKind::keyRelease, 9, t0, grab), 3);

    // Past the keeping time nothing is left to claim.
    const auto later = t0 + PostedEventLedger::keep + std::chrono::milliseconds(1);
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 9, later, grab), std::nullopt);
    EXPECT_EQ(ledger.claim(LedgerKind::keyRelease, 9, later, clock), std::nullopt);
}

// A marked claim passes over entries of other marks (a key handed back plainly, the host's own
// typing for its remote operator) and leaves them to the other readers.
TEST(PostedEventLedger, AMarkedClaimTakesOnlyEntriesOfItsMark)
{
    PostedEventLedger ledger;
    const auto t0 = PostedEventLedger::Clock::now();
    ledger.record(kHandedBackMarker, LedgerKind::keyPress, 39, t0);
    ledger.record(kKeptHereMarker, LedgerKind::keyPress, 39, t0);
    const auto window = LedgerReader::sessionWindow;
    EXPECT_TRUE(ledger.claimMarked(kKeptHereMarker, LedgerKind::keyPress, 39, window, t0));
    EXPECT_FALSE(ledger.claimMarked(kKeptHereMarker, LedgerKind::keyPress, 39, window, t0)) << "claimed once";
    EXPECT_FALSE(ledger.claimMarked(kKeptHereMarker, LedgerKind::keyRelease, 39, window, t0));
    EXPECT_FALSE(ledger.claimMarked(kKeptHereMarker, LedgerKind::keyPress, 40, window, t0));
    // The input clock still has both, oldest first.
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 39, t0), kHandedBackMarker);
    EXPECT_EQ(ledger.claim(LedgerKind::keyPress, 39, t0), kKeptHereMarker);
    ledger.record(kKeptHereMarker, LedgerKind::keyRelease, 39, t0);
    const auto later = t0 + PostedEventLedger::keep + std::chrono::milliseconds(1);
    EXPECT_FALSE(ledger.claimMarked(kKeptHereMarker, LedgerKind::keyRelease, 39, window, later))
        << "forgotten";
}

} // namespace
} // namespace kovra::platform
