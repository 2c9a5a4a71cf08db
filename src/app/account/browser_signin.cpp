#include "app/account/browser_signin.h"

#include "platform/crypto.h"

#include <QUrlQuery>

#include <stdexcept>

namespace kovra::account {

const char* accountErrorName(AccountError error)
{
    switch (error) {
    case AccountError::canceled:
        return "canceled";
    case AccountError::cannotStart:
        return "cannotStart";
    case AccountError::badCallback:
        return "badCallback";
    case AccountError::exchangeFailed:
        return "exchangeFailed";
    case AccountError::transport:
        return "transport";
    }
    return "unknown";
}

namespace BrowserSignIn {

std::optional<std::string> randomURLSafe(std::size_t count)
{
    try {
        return platform::crypto::base64Url(platform::crypto::randomBytes(count));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::string challenge(const std::string& verifier)
{
    return platform::crypto::base64Url(platform::crypto::sha256(verifier));
}

std::optional<QUrl> authorizeURL(const QUrl& base, const std::string& state, const std::string& verifier,
    const std::optional<std::string>& provider)
{
    if (!base.isValid() || base.host().isEmpty())
        return std::nullopt;
    QUrl url = base;
    url.setPath(url.path() + QStringLiteral("/native/authorize"));
    QByteArray query;
    auto add = [&](const char* key, const std::string& value) {
        // Every reserved character is escaped, so the callback's "://" travels as data.
        if (!query.isEmpty())
            query += '&';
        query += QByteArray(key) + '=' + QUrl::toPercentEncoding(QString::fromStdString(value));
    };
    add("app", "kovra");
    add("callback", kCallback);
    add("state", state);
    add("code_challenge", challenge(verifier));
    add("code_challenge_method", "S256");
    if (provider)
        add("provider", *provider);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

bool isRedirect(const QUrl& url)
{
    return url.scheme().toLower() == QLatin1String("kovramymac")
        && url.host().toLower() == QLatin1String("auth");
}

std::optional<std::string> queryItem(const QUrl& url, const char* name)
{
    const QUrlQuery query(url);
    const QString key = QString::fromLatin1(name);
    if (!query.hasQueryItem(key))
        return std::nullopt;
    return query.queryItemValue(key, QUrl::FullyDecoded).toStdString();
}

RedirectOutcome readRedirect(const QUrl& url)
{
    if (const auto error = queryItem(url, "error"); error && !error->empty())
        return { std::nullopt, AccountError::canceled };
    const auto code = queryItem(url, "code");
    if (!code || code->empty())
        return { std::nullopt, AccountError::badCallback };
    return { code, std::nullopt };
}

std::optional<std::pair<nlohmann::json, std::string>> readTokenAnswer(int status, const QByteArray& body)
{
    if (status != 200)
        return std::nullopt;
    auto answer = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    const auto token = answer.find("account_token");
    if (token == answer.end() || !token->is_string() || token->get<std::string>().empty())
        return std::nullopt;
    std::string text = token->get<std::string>();
    return std::make_pair(std::move(answer), std::move(text));
}

} // namespace BrowserSignIn
} // namespace kovra::account
