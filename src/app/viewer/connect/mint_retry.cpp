#include "app/viewer/connect/mint_retry.h"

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
    const double left = elapsed < 0 ? kBudgetSeconds : kBudgetSeconds - elapsed;
    if (left < 1.0)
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

} // namespace MintRetry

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
