// How a failed token mint or listing is shaped, how the viewer's relay mint paces its retries and
// which relay address it may join, why no leg opened, and the cable token's re-asks while a cable
// host is still starting.
#pragma once

#include <QNetworkReply>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// network: worth retrying (the service or the path is down or busy); credential: the service
/// refused this caller; other: anything else, an unreadable answer included.
enum class FailureShape { network, credential, other };

/// The transport failures the rules tell apart.
enum class UrlErrorKind {
    timedOut,
    cannotFindHost,
    dnsLookupFailed,
    cannotConnectToHost,
    connectionLost,
    notConnectedToInternet,
    secureConnectionFailed,
    resourceUnavailable,
    cancelled,
    other,
};

/// Qt's error of a reply as one of the kinds. A transfer time-out aborts the reply, so an
/// operation-cancelled error counts as a time-out; a caller that aborts an exchange itself (a
/// cancelled mint) tells the two apart by its own cancel token.
UrlErrorKind urlErrorKind(QNetworkReply::NetworkError error);

namespace MintRetry {

/// Why no leg could be opened for a device, in this order.
enum class Verdict { serviceUnreachable, serviceRefused, serviceError, notConfigured, deviceUnreachable };

inline constexpr int kAttempts = 3;
inline constexpr double kBudgetSeconds = 18.0;
inline constexpr double kTimeouts[kAttempts] = { 3.0, 5.0, 8.0 };
inline constexpr double kBackoffs[2] = { 0.4, 1.0 };

/// The request time-out for attempt `attempt` (1-based) when `elapsed` seconds of the budget are
/// gone; none past attempt 3 or with under 1 s left. A negative elapsed counts as none gone.
std::optional<double> timeout(int attempt, double elapsed);
/// Seconds to wait after the failed attempt: a server wish of 0 s or more (capped at 18 s), else
/// the table's wait after attempts 1 and 2 scaled by 0.75 + 0.5 × random (clamped to 0-1), else 0.
double backoff(int afterAttempt, std::optional<double> retryAfter, double random);
/// Whether the media address a relay mint named can carry a session from this computer. An address
/// on loopback names this computer itself: it is the relay only when the service that minted it
/// (`serviceUrl`) runs here too; from a service elsewhere it names no machine here. An address with
/// no host never can.
bool relayAddressUsable(const std::string& ws, const std::string& serviceUrl);
/// "viewer: ladder relay mint attempt <n> of 3 after <detail>".
std::string attemptLog(int attempt, const std::string& after);
/// 408, 425, 429, 5xx: network; 401, 403: credential; else other.
FailureShape shape(int httpStatus);
FailureShape shape(UrlErrorKind kind);
/// Words for logs ("a timeout", "a refused connection", …).
std::string reason(UrlErrorKind kind);
/// The verdict of a ladder that got no URL: notConfigured without a request, else by shape.
Verdict verdict(bool attempted, std::optional<FailureShape> lastShape);
const char* verdictName(Verdict verdict);
/// The sentence a person sees for one device; `retryPending`: an automatic retry is scheduled.
std::string message(Verdict verdict, const std::string& deviceName, bool retryPending);
/// One sentence for several devices: the shared verdict's sentence when all agree (and the device
/// was reachable), else "Could not reach A and B. They may be offline."
std::string batchMessage(
    const std::vector<Verdict>& verdicts, const std::vector<std::string>& names, bool retryPending);

} // namespace MintRetry

/// When a leg whose session never connected is declined for a room, and the log lines about it.
namespace LegDecline {
enum class Leg { cable, lan, rail, relay };
/// How a session on a leg ended; only neverConnected leads to remembering or declining.
enum class SessionOutcome { neverConnected, connected, closedByPerson };
const char* word(Leg leg);
std::optional<Leg> fromWord(const std::string& word);
bool shouldRemember(Leg leg, SessionOutcome outcome);
bool shouldMove(Leg from, SessionOutcome outcome, const std::set<Leg>& declinedSoFar);
std::set<Leg> declined(Leg after, SessionOutcome outcome, const std::set<Leg>& declinedSoFar);
std::string moveLog(Leg leg, const std::string& device);
std::string skipLog(Leg leg, const std::string& device, double noteAge);
} // namespace LegDecline

namespace CableMintRetry {
/// 1.2 s after a cable 503 on ask 1, 1.8 s after one on ask 2; none otherwise.
std::optional<double> waitBeforeNextAsk(bool cableRoute, std::optional<int> status, int asksSoFar);
} // namespace CableMintRetry

} // namespace kovra
