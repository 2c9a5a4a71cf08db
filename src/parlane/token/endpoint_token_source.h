// Token sources that ask a token server over HTTP: any endpoint (a URL, a method and extra headers)
// and the development token server, which names the developer's sandbox in one header.
#pragma once

#include "parlane/token/token_source.h"

#include <chrono>
#include <map>
#include <string>

namespace parlane {

/// Posts the options' request as JSON and decodes the answer; one request per call, no retry.
/// A status outside 2xx fails with ParlaneError(network) naming the status and the URL without
/// query (never headers or body); transport failures pass on as NetworkTransportError.
class EndpointTokenSource : public TokenSourceConfigurable {
public:
    virtual QUrl url() const = 0;
    virtual std::string method() const { return "POST"; }
    virtual std::map<std::string, std::string> headers() const { return {}; }
    /// The whole exchange's limit.
    virtual std::chrono::milliseconds timeout() const { return std::chrono::seconds(60); }

    /// Call from the main thread (the package's network access manager lives there).
    QCoro::Task<TokenSourceResponse> fetch(TokenRequestOptions options) override;
    using TokenSourceConfigurable::fetch;

    /// The "received ..." part of a refused answer: "HTTP <status> from <scheme://host[:port]/path>".
    static std::string refusalText(int status, const QUrl& url);
};

/// An endpoint source with a URL, method and headers given at creation.
class CustomEndpointTokenSource final : public EndpointTokenSource {
public:
    explicit CustomEndpointTokenSource(QUrl url, std::string method = "POST",
        std::map<std::string, std::string> headers = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    QUrl url() const override { return m_url; }
    std::string method() const override { return m_method; }
    std::map<std::string, std::string> headers() const override { return m_headers; }
    std::chrono::milliseconds timeout() const override { return m_timeout; }

private:
    QUrl m_url;
    std::string m_method;
    std::map<std::string, std::string> m_headers;
    std::chrono::milliseconds m_timeout;
};

/// The development token server's connection-details endpoint, with "X-Sandbox-ID".
class DevelopmentTokenSource final : public EndpointTokenSource {
public:
    static constexpr const char* path = "/api/v2/sandbox/connection-details";

    /// `id` trimmed of everything but letters, marks and digits at both ends; the base URL is
    /// developmentServerBaseUrl() unless given.
    explicit DevelopmentTokenSource(std::string id, std::optional<QUrl> baseUrl = std::nullopt);
    QUrl url() const override { return m_url; }
    std::map<std::string, std::string> headers() const override { return { { "X-Sandbox-ID", m_id } }; }
    const std::string& id() const { return m_id; }

    /// The setting: set here, else the environment's PARLANE_DEVELOPMENT_TOKEN_SERVER; an empty
    /// URL when neither names an absolute http(s) URL (fetches then fail with invalidParameter).
    static QUrl developmentServerBaseUrl();
    static void setDevelopmentServerBaseUrl(QUrl url);
    /// Letters, marks and digits (Unicode) kept at the ends, anything inside kept.
    static std::string trimmedId(const std::string& id);

private:
    std::string m_id;
    QUrl m_url;
};

} // namespace parlane
