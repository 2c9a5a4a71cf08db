// The decisions of the native session's recovery: how long a fresh join waits after leaving, when
// a token is dead or fresher, which rung a failed join stands on, and what handed-over credentials
// do to a running session. Pure: the controller feeds facts and acts on the answers.
#pragma once

#include "app/viewer/session/tarnwell_seat.h"
#include "parlane/types/connection_state.h"

#include <optional>
#include <string>

namespace kovra::TarnwellRecovery {

/// Seconds a fresh join waits after leaving, so the host sees the old participant go first:
/// `afterASeat` (4 s unless the session sets another) when the room held a seat, else none.
double leavePause(parlane::ConnectionState stateBeforeLeaving, double afterASeat = 4.0);

/// A token whose readable expiry is not later than `wallNow`; one without a readable expiry never is.
bool tokenDead(const std::string& token, double wallNow);
/// `candidate` differs from `held`, is not dead, and its readable expiry is strictly later.
bool fresher(const std::string& candidate, const std::string& held, double wallNow);
/// Whole minutes (truncated) to the token's expiry; 0 when unreadable.
long long minutesLeft(const std::string& token, double wallNow);

/// "retry" below 5, "re-resolve" 5-9, "published-address" from 10.
std::string rungWord(int n);

/// Failed joins counted per address; a failure on another address starts the count again.
struct FailureCount {
    std::optional<std::string> onWs;
    int count = 0;
};

struct EffectiveAttempt {
    int n = 0;
    bool promoted = false; ///< moved up to the re-resolve rung early
};

/// Counts the failure on `ws` and tells the attempt's rung number: a network failure repeated on
/// an address that never showed a picture stands on the re-resolve rung at once.
EffectiveAttempt countFailure(FailureCount& count, TarnwellReresolve::FailureShape shape, int attempts,
    const std::string& ws, const std::optional<std::string>& pictureWs);

/// What a failed join does first.
enum class FirstRung {
    retry, ///< schedule the next attempt after the normal delay
    askLanDoor, ///< ask the LAN door (`remint`) for fresh credentials
    escalate, ///< walk every leg (`reladder`)
};
FirstRung firstRung(TarnwellReresolve::FailureShape shape, bool onLan, int n);

/// What a join the server refused (HTTP 401/403) leads to. The first refusal in a row may be a
/// token that aged out: every leg is re-minted (`escalate`). A refusal of what came after that
/// re-mint is the server's word on this Mac's credentials, which no retry changes: the session
/// stops retrying and shows the cause (`stop`). Other failures are not refusals (`notRefused`).
enum class RefusalStep { notRefused, escalate, stop };
/// `refusedInARow`: refused joins since the last join that went through, this one included.
RefusalStep refusalStep(TarnwellReresolve::FailureShape shape, int refusedInARow);
/// The cause a person reads on the session's card after refused joins: who refused, in words what
/// the status the error names meant (HTTP 401 or 403, when it names one; never the code) and what
/// to do.
std::string refusalCause(const std::string& deviceName, const std::string& error);

/// The end a disconnect or a failed join with this error code leaves the session at when the code
/// is terminal (`ReconnectPolicy::terminal`: another window took the seat, another device took this
/// Mac, the host stopped sharing); none when the ladder may retry.
std::optional<std::string> terminalEnd(std::optional<int> errorCode, const std::string& deviceName);

/// Handed-over credentials on a running session.
struct AdoptFacts {
    bool started = false;
    bool firstConnectRunning = false; ///< less than 45 s into the first connect
    bool rejoining = false;
    bool live = false;
    bool regenerating = false;
    bool legSwitch = false;
    bool sameAddress = false;
    std::optional<double> sinceLegMove; ///< seconds since the last leg move rebuilt the session
};
struct AdoptChoice {
    enum class Kind { bank, rebuild, legMove };
    Kind kind = Kind::bank;
    std::string reason; ///< why it banks, or the rebuild's reason
    bool operator==(const AdoptChoice&) const = default;
};
/// At most one leg move per `kLegMoveSpacing` seconds while the picture is live.
inline constexpr double kLegMoveSpacing = 60;
AdoptChoice adoptChoice(const AdoptFacts& facts, const std::string& leg);

/// Seconds between pings to a silent host.
inline constexpr double kSilentPingSpacing = 3;
/// Seconds the host has at least to answer the ping asked of it once this computer's own link is back.
inline constexpr double kLinkBackAnswerChance = 3;
/// The longest a message queued on the data channel in an outage waits for its next resend.
inline constexpr double kDataChannelResendCap = 60;
/// Whether a ping to a silent host goes at `now`: none went yet, none went since this computer's
/// own link came back at `linkBackAt` (the host is asked at once), or the spacing has passed.
bool silentPingDue(std::optional<double> lastPingAt, std::optional<double> linkBackAt, double now);
/// Seconds the answer to a ping asked at `askedAt` may take after a silence since `silentSince`: the
/// data channel resends what the outage held back at doubling spacings from the silence on, so the
/// ping rides the next resend, which comes up to about as long after the ask as the silence had
/// lasted by then. At least `kLinkBackAnswerChance`, at most `kDataChannelResendCap`.
double linkBackAnswerChance(double silentSince, double askedAt);
/// Whether a silence since `silentSince` still reads as this computer's link back and Kovra
/// reaching the host again, not as the host not answering: the link came back at `linkBackAt` and
/// the host was not asked since (`askedAt` empty), or was asked within its answer chance.
bool linkBackHolds(
    std::optional<double> linkBackAt, std::optional<double> askedAt, double silentSince, double now);

} // namespace kovra::TarnwellRecovery
