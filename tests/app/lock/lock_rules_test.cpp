// The host lock's pure rules: key classes, the back-off and its words, the password field.
#include "app/lock/local_key_watch.h"
#include "app/lock/lock_rules.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using KeyKind = LockKey::Kind;

TEST(LockKeyRules, ClassifiesKeysAsThePasswordFieldReadsThem)
{
    struct Case {
        int64_t code;
        std::optional<std::string> text;
        uint64_t flags;
        KeyKind want;
    };
    const Case cases[] = {
        { 36, "\r", 0, KeyKind::submit }, // Return
        { 76, "\x03", 0, KeyKind::submit }, // keypad Enter
        { 51, "\x7f", 0, KeyKind::backspace }, // Delete
        { 117, std::nullopt, 0, KeyKind::backspace }, // Forward Delete
        { 53, "\x1b", 0, KeyKind::escape },
        { 12, "q", LockFlags::command, KeyKind::other }, // Command-Q
        { 8, "c", LockFlags::control, KeyKind::other }, // Control-C
        { 123, std::nullopt, 0, KeyKind::other }, // an arrow key
        { 122, "\xEF\x9C\x84", 0, KeyKind::other }, // F1's function-key character U+F704
        { 48, "\t", 0, KeyKind::other }, // Tab
        { 0, "a", 0, KeyKind::character },
        { 0, "a", LockFlags::shift | LockFlags::option, KeyKind::character },
        { 14, "\xC3\xA9", LockFlags::option, KeyKind::character }, // é typed with Option
        { 0, "\xEF\xA3\xBF", 0, KeyKind::character }, // U+F8FF, a private-use character
        { 0, "\xEE\x80\x80", 0, KeyKind::character }, // U+E000, outside the function-key range
        { 0, "", 0, KeyKind::other },
    };
    for (const auto& c : cases) {
        const auto key = LockKey::classify(c.code, c.text, c.flags);
        EXPECT_EQ(key.kind, c.want) << "code " << c.code << " text " << c.text.value_or("<none>");
        if (c.want == KeyKind::character) {
            EXPECT_EQ(key.text, *c.text);
        }
    }
}

TEST(LockKeyRules, CompanionMarkersAreKnownAndNothingElse)
{
    EXPECT_TRUE(isHelperMarker(0x504C5131)); // PLQ1
    EXPECT_TRUE(isHelperMarker(0x484B4E4D5A413031)); // HKNMZA01
    EXPECT_FALSE(isHelperMarker(0));
    EXPECT_FALSE(isHelperMarker(0x1234));
    EXPECT_FALSE(isHelperMarker(0x4B4F5652)); // KOVR is remote, not a companion
}

TEST(LockBackoff, WaitsGrowFromTheFourthFailureAndHandOverAtTheTenth)
{
    struct Row {
        int failure;
        double wait;
        bool hand;
    };
    const Row rows[] = { { 1, 0, false }, { 2, 0, false }, { 3, 0, false }, { 4, 5, false }, { 5, 10, false },
        { 6, 20, false }, { 7, 40, false }, { 8, 80, false }, { 9, 160, false }, { 10, 320, true },
        { 11, 640, true }, { 12, 900, true }, { 13, 900, true }, { 40, 900, true } };
    KovraLockBackoff backoff;
    const double now = 1000;
    for (const auto& row : rows) {
        while (backoff.failures < row.failure - 1)
            backoff.fail(now);
        const bool hand = backoff.fail(now);
        EXPECT_EQ(hand, row.hand) << "failure " << row.failure;
        EXPECT_DOUBLE_EQ(std::max(0.0, backoff.blockedUntil - now), row.wait) << "failure " << row.failure;
    }
}

TEST(LockBackoff, WaitTextRoundsUpAndSwitchesToMinutesAtSixty)
{
    EXPECT_EQ(lockWaitMessage(58.5), "Too many tries. Try again in 59 second(s).");
    EXPECT_EQ(lockWaitMessage(1), "Too many tries. Try again in 1 second(s).");
    EXPECT_EQ(lockWaitMessage(59.2), "Too many tries. Try again in 1 minute(s).");
    EXPECT_EQ(lockWaitMessage(61), "Too many tries. Try again in 2 minute(s).");
    EXPECT_EQ(lockWaitMessage(900), "Too many tries. Try again in 15 minute(s).");
}

TEST(PasswordKeys, EditSubmitAndWait)
{
    using Show = PasswordKeyOutcome::Show;
    std::string pw;
    EXPECT_EQ(applyPasswordKey(pw, { KeyKind::character, "a" }, 0).show, Show::field);
    EXPECT_EQ(applyPasswordKey(pw, { KeyKind::character, "\xC3\xA9" }, 0).show, Show::field);
    EXPECT_EQ(pw, "a\xC3\xA9");
    EXPECT_EQ(characterCount(pw), 2);
    applyPasswordKey(pw, { KeyKind::backspace, {} }, 0);
    EXPECT_EQ(pw, "a"); // the whole last character goes, not one byte of it
    EXPECT_EQ(applyPasswordKey(pw, { KeyKind::other, {} }, 0).show, Show::nothing);
    // While waiting nothing types and nothing is tried.
    EXPECT_EQ(applyPasswordKey(pw, { KeyKind::character, "b" }, 3).show, Show::wait);
    EXPECT_EQ(applyPasswordKey(pw, { KeyKind::submit, {} }, 3).show, Show::wait);
    EXPECT_EQ(pw, "a");
    const auto submitted = applyPasswordKey(pw, { KeyKind::submit, {} }, 0);
    EXPECT_EQ(submitted.show, Show::submit);
    EXPECT_EQ(submitted.submitted, "a");
    EXPECT_TRUE(pw.empty());
    EXPECT_EQ(applyPasswordKey(pw, { KeyKind::submit, {} }, 0).show, Show::nothing); // empty field
    pw = "abc";
    applyPasswordKey(pw, { KeyKind::escape, {} }, 0);
    EXPECT_TRUE(pw.empty());
}

TEST(PasswordKeys, AFieldTakes256CharactersAndDropsTheRest)
{
    std::string pw;
    for (int i = 0; i < 300; ++i)
        applyPasswordKey(pw, { KeyKind::character, "x" }, 0);
    EXPECT_EQ(characterCount(pw), 256);
}

// The watch's cases (also printed by the self-test): 26 readings-by-readings stories, each
// expected to hold.
TEST(LocalKeyWatch, EveryCaseOfTheWatchHolds)
{
    int cases = 0;
    localKeyWatchSelftest([&](const std::string& name, bool ok) {
        ++cases;
        EXPECT_TRUE(ok) << name;
    });
    EXPECT_EQ(cases, 26);
}

TEST(LocalKeyWatch, AFindingNeedsASettledLevelAndTheCountIsSigned)
{
    KovraLockLocalKeyWatch w;
    using Kind = KovraLockLocalKeyWatch::Outcome::Kind;
    // Unsettled: a rise is not a finding; the level settles after a second of standing still.
    EXPECT_EQ(w.read({ 0, 0, 10, true, 1.0 }).kind, Kind::nothing);
    EXPECT_EQ(w.read({ 0, 0, 11, true, 1.5 }).kind, Kind::nothing);
    EXPECT_EQ(w.read({ 0, 0, 11, true, 2.4 }).kind, Kind::nothing);
    EXPECT_FALSE(w.base);
    EXPECT_EQ(w.read({ 0, 0, 11, true, 2.5 }).kind, Kind::nothing);
    ASSERT_TRUE(w.base);
    // The system's count and the two explained counts move together: nothing.
    EXPECT_EQ(w.read({ 5, 2, 18, true, 2.6 }).kind, Kind::nothing);
    // One unexplained press, from a counter that wrapped on the way.
    KovraLockLocalKeyWatch wrap = w;
    wrap.lastSystem = 0xFFFF'FFFEu;
    EXPECT_EQ(wrap.read({ 5, 2, 1, true, 2.7 }), (KovraLockLocalKeyWatch::Outcome { Kind::found, 3 }));
}

} // namespace
} // namespace kovra
