// One HTTP exchange of the viewer's calls on the shared network manager, and the URLs they build.
#pragma once

#include "parlane/support/cancel_token.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::viewer_http {

struct Reply {
    int status = -1; // -1: no HTTP answer
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;
    std::optional<double> retryAfter; // a "Retry-After" of decimal seconds
    bool http() const { return status >= 0; }
    /// The body as a JSON object, or none.
    std::optional<nlohmann::json> object() const;
};

/// GET (no body) or POST (body) and wait for the answer. Redirects are not followed.
QCoro::Task<Reply> send(QNetworkRequest request, std::optional<QByteArray> body);
/// The same; cancelling `cancel` aborts the exchange (it ends with
/// QNetworkReply::OperationCanceledError).
QCoro::Task<Reply> send(QNetworkRequest request, std::optional<QByteArray> body, parlane::CancelToken cancel);

/// A request with a transfer time-out and no added headers.
QNetworkRequest request(const QUrl& url, std::chrono::milliseconds timeout);

/// `base` (scheme, host, port, path) with the query items in order, each value percent-encoded
/// (a "+" included, so it never reads as a blank). None when the result is not a valid URL.
std::optional<QUrl> withQuery(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& items);

/// `address` as a URL's host: an IPv6 literal in brackets, anything else as it stands.
std::string urlHost(const std::string& address);

/// The absolute string a URL is keyed by.
std::string absolute(const QUrl& url);

} // namespace kovra::viewer_http
