// The recovery decisions of the native session: the leave pause, dead and fresher tokens, the
// failure rungs (promotion on an address that never showed a picture, never stepping back) and what
// handed-over credentials do to a running session.
#include "app/viewer/session/recovery_rules.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace TarnwellRecovery;
using Shape = TarnwellReresolve::FailureShape;

constexpr double kWallNow = 1'800'000'000;

std::string tokenExpiringAt(std::optional<double> exp)
{
    const std::string claims = exp
        ? R"({"sub":"mac-viewer-0A1B2C3D-x","exp":)" + std::to_string(static_cast<long long>(*exp)) + "}"
        : R"({"sub":"mac-viewer-0A1B2C3D-x"})";
    const QByteArray payload = QByteArray::fromStdString(claims).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJIUzI1NiJ9." + payload.toStdString() + ".c2ln";
}

TEST(RecoveryRules, LeavePauseOnlyWhenTheHostCouldStillSeeTheOldSeat)
{
    using parlane::ConnectionState;
    const std::pair<ConnectionState, double> cases[] = { { ConnectionState::disconnected, 0 },
        { ConnectionState::connecting, 0 }, { ConnectionState::reconnecting, 4 },
        { ConnectionState::connected, 4 }, { ConnectionState::disconnecting, 0 } };
    for (const auto& [state, pause] : cases) {
        EXPECT_EQ(leavePause(state), pause) << static_cast<int>(state);
        EXPECT_EQ(leavePause(state, 0.5), pause == 0 ? 0 : 0.5) << static_cast<int>(state);
    }
}

TEST(RecoveryRules, DeadAndFresherTokens)
{
    const auto past = tokenExpiringAt(kWallNow - 60), now = tokenExpiringAt(kWallNow),
               soon = tokenExpiringAt(kWallNow + 600), later = tokenExpiringAt(kWallNow + 3600),
               unreadable = tokenExpiringAt(std::nullopt);
    EXPECT_TRUE(tokenDead(past, kWallNow));
    EXPECT_TRUE(tokenDead(now, kWallNow)) << "an expiry equal to now is dead";
    EXPECT_FALSE(tokenDead(soon, kWallNow));
    EXPECT_FALSE(tokenDead(unreadable, kWallNow)) << "no readable expiry is never dead";

    struct Case {
        std::string candidate, held;
        bool fresher;
    };
    const Case cases[] = {
        { later, soon, true }, { soon, later, false }, // would step back
        { later, later, false }, // the same token again
        { unreadable, soon, false }, { later, unreadable, false },
        { past, tokenExpiringAt(kWallNow - 3600), false }, // newer but already dead
    };
    for (const auto& c : cases)
        EXPECT_EQ(fresher(c.candidate, c.held, kWallNow), c.fresher) << c.candidate << " over " << c.held;
    EXPECT_EQ(minutesLeft(tokenExpiringAt(kWallNow + 14 * 60 + 59), kWallNow), 14);
    EXPECT_EQ(minutesLeft(unreadable, kWallNow), 0);
}

TEST(RecoveryRules, RungWords)
{
    const std::pair<int, const char*> cases[] = { { 1, "retry" }, { 4, "retry" }, { 5, "re-resolve" },
        { 9, "re-resolve" }, { 10, "published-address" } };
    for (const auto& [n, word] : cases)
        EXPECT_EQ(rungWord(n), word) << n;
}

TEST(RecoveryRules, RepeatedNetworkFailureOnAnUnprovenAddressIsPromoted)
{
    const std::string relay = "wss://relay.example/rtc", lan = "ws://192.168.1.20:7880";
    struct Step {
        Shape shape;
        int attempts;
        std::string ws;
        std::optional<std::string> pictureWs;
        int wantN;
        bool promoted;
        int wantCount;
    };
    // One run of failures on one counter, in order.
    const Step steps[] = {
        { Shape::network, 1, relay, std::nullopt, 1, false, 1 }, // first failure: plain
        { Shape::network, 2, relay, std::nullopt, 5, true, 2 }, // second on an unproven address
        { Shape::network, 6, relay, std::nullopt, 6, false, 3 }, // already past 5: kept
        { Shape::network, 7, lan, std::nullopt, 7, false, 1 }, // another address starts at 1
        { Shape::network, 2, lan, lan, 2, false, 2 }, // this address showed a picture
        { Shape::credential, 3, lan, std::nullopt, 3, false, 3 }, // only network failures promote
    };
    FailureCount count;
    for (const auto& s : steps) {
        const auto got = countFailure(count, s.shape, s.attempts, s.ws, s.pictureWs);
        EXPECT_EQ(got.n, s.wantN) << s.attempts << " on " << s.ws;
        EXPECT_EQ(got.promoted, s.promoted) << s.attempts << " on " << s.ws;
        EXPECT_EQ(count.count, s.wantCount) << s.attempts << " on " << s.ws;
    }
}

TEST(RecoveryRules, FirstRungByShapeLegAndAttempt)
{
    struct Case {
        Shape shape;
        bool onLan;
        int n;
        FirstRung want;
    };
    const Case cases[] = {
        { Shape::other, true, 12, FirstRung::retry }, { Shape::credential, false, 1, FirstRung::escalate },
        { Shape::network, false, 4, FirstRung::retry }, { Shape::network, false, 5, FirstRung::askLanDoor },
        { Shape::network, true, 1, FirstRung::askLanDoor }, // a LAN seat asks its door at once
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstRung(c.shape, c.onLan, c.n), c.want) << static_cast<int>(c.shape) << " n=" << c.n;
}

// A refused join re-mints once; a refusal of what that re-mint brought ends the retries, with a
// cause that names the refusal. A network failure is never a refusal, however often it comes.
TEST(RecoveryRules, ARefusalRepeatedAfterAReMintEndsTheRetries)
{
    struct Case {
        const char* error;
        int refusedInARow;
        RefusalStep want;
    };
    const Case cases[] = {
        { "validation error: HTTP 401: invalid token signature", 1, RefusalStep::escalate },
        { "validation error: HTTP 401: invalid token signature", 2, RefusalStep::stop },
        { "HTTP 403: permission denied", 3, RefusalStep::stop },
        { "could not connect: the request timed out", 7, RefusalStep::notRefused },
        { "room is full", 2, RefusalStep::notRefused },
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusalStep(TarnwellReresolve::classify(c.error), c.refusedInARow), c.want)
            << c.error << " x" << c.refusedInARow;

    const std::string cause = refusalCause("Studio", "validation error: HTTP 401: invalid token signature");
    EXPECT_NE(cause.find("Studio refused this computer's credentials (it could not verify them)"), std::string::npos)
        << cause;
    EXPECT_EQ(cause.find("401"), std::string::npos) << "the code is for the log, not the card: " << cause;
    EXPECT_NE(refusalCause("Studio", "HTTP 403 Forbidden").find("(it verified them but does not allow them in)"),
        std::string::npos);
    EXPECT_NE(cause.find("Reconnect"), std::string::npos) << cause;
    EXPECT_EQ(cause.find("waking up"), std::string::npos) << cause;
    EXPECT_NE(refusalCause("Studio", "Permission denied").find("credentials, also"), std::string::npos);
}

TEST(RecoveryRules, OnlyTheTerminalCodesEndTheSession)
{
    EXPECT_EQ(terminalEnd(500, "Studio"),
        std::optional<std::string>("Another window opened the same session on this computer."));
    EXPECT_EQ(terminalEnd(502, "Studio"),
        std::optional<std::string>("Another device took over this computer. Reconnect to take it back."));
    EXPECT_EQ(terminalEnd(503, "Studio"), std::optional<std::string>("Sharing was turned off on Studio."));
    for (const std::optional<int> retried : { std::optional<int>(), std::optional<int>(501),
             std::optional<int>(202), std::optional<int>(101), std::optional<int>(504) })
        EXPECT_EQ(terminalEnd(retried, "Studio"), std::nullopt) << retried.value_or(-1);
}

TEST(RecoveryRules, HandedOverCredentials)
{
    using Kind = AdoptChoice::Kind;
    auto live = [] {
        AdoptFacts f;
        f.started = true;
        f.live = true;
        return f;
    };
    struct Case {
        const char* what;
        AdoptFacts facts;
        AdoptChoice want;
    };
    AdoptFacts notStarted;
    AdoptFacts first = live();
    first.firstConnectRunning = true;
    AdoptFacts rejoining = live();
    rejoining.rejoining = true;
    AdoptFacts lostSwitch = live();
    lostSwitch.regenerating = true;
    lostSwitch.legSwitch = true;
    lostSwitch.sinceLegMove = 5; // a lost picture moves at once whatever the spacing
    AdoptFacts lostOpen = live();
    lostOpen.live = false;
    AdoptFacts liveOpen = live();
    AdoptFacts sameAddress = live();
    sameAddress.legSwitch = true;
    sameAddress.sameAddress = true;
    AdoptFacts firstMove = live();
    firstMove.legSwitch = true;
    AdoptFacts spaced = firstMove;
    spaced.sinceLegMove = 60;
    AdoptFacts tooSoon = firstMove;
    tooSoon.sinceLegMove = 30.7;
    const Case cases[] = {
        { "not started", notStarted,
            { Kind::bank, "this seat has not started; its first connect uses them" } },
        { "first connect", first,
            { Kind::bank,
                "its first connect is still running; that attempt, its retry, or the rejoin after it uses "
                "them" } },
        { "rejoining", rejoining, { Kind::bank, "a rejoin is already running; the next attempt uses them" } },
        { "lost, switch", lostSwitch, { Kind::legMove, "the session moved to the relay leg" } },
        { "lost, open", lostOpen, { Kind::rebuild, "fresh credentials from a new open" } },
        { "live, open", liveOpen, { Kind::bank, "the picture is live; the next rejoin uses them" } },
        { "live, same address", sameAddress,
            { Kind::bank, "the leg switch named the address this seat is already on" } },
        { "live, first move", firstMove, { Kind::legMove, "the session moved to the relay leg" } },
        { "live, 60 s after", spaced, { Kind::legMove, "the session moved to the relay leg" } },
        { "live, 30 s after", tooSoon, { Kind::bank, "this seat moved legs 30s ago; one move per 60s" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(adoptChoice(c.facts, "relay"), c.want) << c.what;
}

// A silent host is pinged every few seconds, and at once when this computer's own link comes back;
// until it has had its chance to answer that ping, the silence is this computer's link back, not
// the host not answering.
TEST(RecoveryRules, TheHostIsAskedAtOnceWhenThisComputersLinkIsBack)
{
    const std::optional<double> none;
    struct Ping {
        const char* what;
        std::optional<double> lastPingAt, linkBackAt;
        double now;
        bool due;
    };
    for (const auto& c : {
             Ping { "never pinged", none, none, 100, true },
             Ping { "pinged under the spacing ago", 99, none, 101, false },
             Ping { "pinged the spacing ago", 97, none, 100, true },
             Ping { "the link came back after the last ping", 99.5, 100, 100, true },
             Ping { "asked since the link came back", 100, 99, 101, false },
         }) {
        EXPECT_EQ(silentPingDue(c.lastPingAt, c.linkBackAt, c.now), c.due) << c.what;
    }
    // The answer rides the data channel's next resend of what the outage held back: its spacing
    // doubles from the silence on, so after a 10 s silence it may take some 10 s more (seen on a
    // LAN: 4.7-5.8 s), never past a minute.
    struct Hold {
        const char* what;
        std::optional<double> linkBackAt, askedAt;
        double silentSince, now;
        bool holds;
    };
    for (const auto& c : {
             Hold { "the link never went", none, none, 90, 100, false },
             Hold { "back and not asked yet", 100, none, 90, 105, true },
             Hold { "asked before the link came back", 100, 98, 90, 101, true },
             Hold { "a short silence: asked, the answer may still come", 100, 100, 99, 102.9, true },
             Hold { "a short silence: no answer in its 3 s", 100, 100, 99, 103, false },
             Hold { "10 s silent: 5.8 s after the ask the answer may still come", 100, 100, 90, 105.8, true },
             Hold { "10 s silent: no answer in 11 s", 100, 100, 90, 111, false },
             Hold { "5 min silent: the answer may take a minute", 400, 400, 100, 459, true },
             Hold { "5 min silent: no answer in a minute", 400, 400, 100, 460, false },
         }) {
        EXPECT_EQ(linkBackHolds(c.linkBackAt, c.askedAt, c.silentSince, c.now), c.holds) << c.what;
    }
}

} // namespace
} // namespace kovra
