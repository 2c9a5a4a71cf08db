#include "app/viewer/connect/mint_retry.h"

#include <QHostAddress>
#include <QUrl>

#include <algorithm>

namespace kovra {

UrlErrorKind urlErrorKind(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return UrlErrorKind::timedOut;
    case QNetworkReply::HostNotFoundError:
        return UrlErrorKind::cannotFindHost;
    case QNetworkReply::ConnectionRefusedError:
        return UrlErrorKind::cannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
        return UrlErrorKind::connectionLost;
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return UrlErrorKind::notConnectedToInternet;
    case QNetworkReply::SslHandshakeFailedError:
        return UrlErrorKind::secureConnectionFailed;
    case QNetworkReply::ServiceUnavailableError:
        return UrlErrorKind::resourceUnavailable;
    default:
        return UrlErrorKind::other;
    }
}

namespace MintRetry {

std::optional<double> timeout(int attempt, double elapsed)
{
    if (attempt < 1 || attempt > kAttempts)
        return std::nullopt;
    // An unreadable elapsed time (negative or not a number) leaves the whole budget.
    const double left = elapsed >= 0 ? kBudgetSeconds - elapsed : kBudgetSeconds;
    if (!(left >= 1.0))
        return std::nullopt;
    return std::min(left, kTimeouts[attempt - 1]);
}

double backoff(int afterAttempt, std::optional<double> retryAfter, double random)
{
    if (retryAfter && *retryAfter >= 0)
        return std::min(*retryAfter, kBudgetSeconds);
    if (afterAttempt == 1 || afterAttempt == 2)
        return kBackoffs[afterAttempt - 1] * (0.75 + 0.5 * std::clamp(random, 0.0, 1.0));
    return 0;
}

namespace {

// The host of `url` names this computer's own loopback ("localhost" or a loopback literal).
bool onLoopback(const QUrl& url)
{
    const QString host = url.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || QHostAddress(host).isLoopback();
}

} // namespace

bool relayAddressUsable(const std::string& ws, const std::string& serviceUrl)
{
    const QUrl address(QString::fromStdString(ws));
    if (!address.isValid() || address.host().isEmpty())
        return false;
    if (!onLoopback(address))
        return true;
    const QUrl service(QString::fromStdString(serviceUrl));
    return service.isValid() && !service.host().isEmpty() && onLoopback(service);
}

std::string attemptLog(int attempt, const std::string& after)
{
    return "viewer: ladder relay mint attempt " + std::to_string(attempt) + " of " + std::to_string(kAttempts)
        + " after " + after;
}

FailureShape shape(int status)
{
    if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599))
        return FailureShape::network;
    if (status == 401 || status == 403)
        return FailureShape::credential;
    return FailureShape::other;
}

FailureShape shape(UrlErrorKind kind)
{
    switch (kind) {
    case UrlErrorKind::timedOut:
    case UrlErrorKind::cannotFindHost:
    case UrlErrorKind::dnsLookupFailed:
    case UrlErrorKind::cannotConnectToHost:
    case UrlErrorKind::connectionLost:
    case UrlErrorKind::notConnectedToInternet:
    case UrlErrorKind::secureConnectionFailed:
    case UrlErrorKind::resourceUnavailable:
        return FailureShape::network;
    default:
        return FailureShape::other;
    }
}

std::string reason(UrlErrorKind kind)
{
    switch (kind) {
    case UrlErrorKind::timedOut:
        return "a timeout";
    case UrlErrorKind::cannotFindHost:
    case UrlErrorKind::dnsLookupFailed:
        return "a name lookup failure";
    case UrlErrorKind::cannotConnectToHost:
        return "a refused connection";
    case UrlErrorKind::connectionLost:
        return "a dropped connection";
    case UrlErrorKind::notConnectedToInternet:
        return "no internet connection";
    case UrlErrorKind::secureConnectionFailed:
        return "a failed secure connection";
    default:
        return "a network error";
    }
}

Verdict verdict(bool attempted, std::optional<FailureShape> lastShape)
{
    if (!attempted)
        return Verdict::notConfigured;
    if (!lastShape)
        return Verdict::deviceUnreachable;
    switch (*lastShape) {
    case FailureShape::network:
        return Verdict::serviceUnreachable;
    case FailureShape::credential:
        return Verdict::serviceRefused;
    default:
        return Verdict::serviceError;
    }
}

const char* verdictName(Verdict v)
{
    switch (v) {
    case Verdict::serviceUnreachable:
        return "serviceUnreachable";
    case Verdict::serviceRefused:
        return "serviceRefused";
    case Verdict::serviceError:
        return "serviceError";
    case Verdict::notConfigured:
        return "notConfigured";
    default:
        return "deviceUnreachable";
    }
}

std::string message(Verdict v, const std::string& deviceName, bool retryPending)
{
    const std::string tail = retryPending ? "Trying again." : "Select Try again to have another go.";
    switch (v) {
    case Verdict::serviceUnreachable:
        return "Could not reach the Kovra service from this network. " + tail;
    case Verdict::serviceRefused:
        return "The Kovra service refused this computer's request. Open Settings and sign in again.";
    case Verdict::serviceError:
        return "The Kovra service sent an answer this computer could not use. " + tail;
    case Verdict::notConfigured:
        return "This copy of Kovra cannot request a session yet. Open Settings and sign in.";
    default:
        return "Could not reach " + deviceName + ". It may be offline.";
    }
}

std::string batchMessage(
    const std::vector<Verdict>& verdicts, const std::vector<std::string>& names, bool retryPending)
{
    const bool allSame = !verdicts.empty()
        && std::all_of(verdicts.begin(), verdicts.end(), [&](Verdict v) { return v == verdicts.front(); });
    if (allSame && verdicts.front() != Verdict::deviceUnreachable)
        return message(verdicts.front(), names.empty() ? std::string() : names.front(), retryPending);
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : " and ") + name;
    return "Could not reach " + joined + ". " + (names.size() == 1 ? "It" : "They") + " may be offline.";
}

} // namespace MintRetry

namespace LegDecline {
namespace {
bool declinable(Leg leg, SessionOutcome outcome)
{
    return (leg == Leg::cable || leg == Leg::rail) && outcome == SessionOutcome::neverConnected;
}
} // namespace

const char* word(Leg leg)
{
    switch (leg) {
    case Leg::cable:
        return "cable";
    case Leg::lan:
        return "lan";
    case Leg::rail:
        return "rail";
    default:
        return "relay";
    }
}

std::optional<Leg> fromWord(const std::string& text)
{
    for (Leg leg : { Leg::cable, Leg::lan, Leg::rail, Leg::relay })
        if (text == word(leg))
            return leg;
    return std::nullopt;
}

bool shouldRemember(Leg leg, SessionOutcome outcome)
{
    return declinable(leg, outcome);
}

bool shouldMove(Leg from, SessionOutcome outcome, const std::set<Leg>& declinedSoFar)
{
    return declinable(from, outcome) && !declinedSoFar.count(from);
}

std::set<Leg> declined(Leg after, SessionOutcome outcome, const std::set<Leg>& declinedSoFar)
{
    std::set<Leg> out = declinedSoFar;
    if (declinable(after, outcome))
        out.insert(after);
    return out;
}

std::string moveLog(Leg leg, const std::string& device)
{
    return std::string("viewer: ") + word(leg) + " never connected for " + device + "; declining the "
        + word(leg) + " for 30 minutes and re-laddering";
}

std::string skipLog(Leg leg, const std::string& device, double noteAge)
{
    const long long whole = noteAge > 0 ? (long long)noteAge : 0;
    return std::string("viewer: ladder ") + word(leg) + " skipped for " + device + " - the last " + word(leg)
        + " session never connected, " + std::to_string(whole) + "s ago";
}
} // namespace LegDecline

namespace CableMintRetry {

std::optional<double> waitBeforeNextAsk(bool cableRoute, std::optional<int> status, int asksSoFar)
{
    if (!cableRoute || status != 503)
        return std::nullopt;
    if (asksSoFar == 1)
        return 1.2;
    if (asksSoFar == 2)
        return 1.8;
    return std::nullopt;
}

} // namespace CableMintRetry
} // namespace kovra
