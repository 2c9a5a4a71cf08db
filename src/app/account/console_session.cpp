#include "app/account/console_session.h"

#include "app/account/account_session.h"
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"

#include <QDateTime>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace kovra::account {
namespace {

constexpr double kFreshMargin = 3600; // mint again in the cookie's last hour
constexpr double kTokenMargin = 60; // a token this close to its end is never sent
constexpr double kDefaultLife = 86400; // a reply without "exp" holds for a day

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> nonEmptyString(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

std::string hostOf(const std::string& origin)
{
    return QUrl(QString::fromStdString(origin)).host().toStdString();
}

} // namespace

ConsoleSession::Services ConsoleSession::Services::standard()
{
    Services s;
    s.now = wallNow;
    s.identity = [] { return AccountSession::shared().identity(); };
    s.mintUrl = [] { return CloudEndpoints::current().webViewerUrl("/native/session"); };
    s.hosts = [] {
        const auto endpoints = CloudEndpoints::current();
        return std::vector<std::string> { hostOf(endpoints.webViewerOrigin), hostOf(endpoints.assistOrigin) };
    };
    s.post = [](const QUrl& url, QByteArray body, std::string bearer,
                 std::chrono::seconds timeout) -> QCoro::Task<std::pair<int, QByteArray>> {
        QNetworkRequest request = CloudEndpoints::current().jsonRequest(url, timeout, false);
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + bearer));
        auto sending = sendCloudRequest(request, std::optional<QByteArray>(std::move(body)));
        const CloudReply reply = co_await sending;
        co_return std::make_pair(reply.status, reply.body);
    };
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    return s;
}

ConsoleSession& ConsoleSession::shared()
{
    static auto* session = new ConsoleSession(Services::standard());
    return *session;
}

ConsoleSession::ConsoleSession(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
{
    if (!services_.now)
        services_.now = wallNow;
    if (!services_.log)
        services_.log = [](const std::string&) {};
}

void ConsoleSession::setCookieJar(std::shared_ptr<ConsoleCookieJar> jar)
{
    jar_ = std::move(jar);
}

void ConsoleSession::ensureFresh()
{
    if (services_.now() <= expiresAt_ - kFreshMargin)
        return;
    QPointer<ConsoleSession> self(this);
    auto background = [](QPointer<ConsoleSession> session) -> QCoro::Task<void> {
        if (!session)
            co_return;
        auto minting = session->mint();
        co_await minting;
    };
    auto task = background(self);
    (void)task;
}

QCoro::Task<bool> ConsoleSession::mint()
{
    if (inFlight_)
        co_return false;
    const auto identity = services_.identity ? services_.identity() : std::nullopt;
    if (!identity)
        co_return false;
    if (services_.now() >= identity->exp - kTokenMargin)
        co_return false;
    inFlight_ = true;
    const auto url = services_.mintUrl ? services_.mintUrl() : std::nullopt;
    if (!url || !services_.post) {
        inFlight_ = false;
        co_return false;
    }
    QPointer<ConsoleSession> self(this);
    const QByteArray body
        = QByteArray::fromStdString(nlohmann::json { { "email", identity->email }, { "name", identity->name },
            { "exp", identity->exp } }.dump());
    const std::uint64_t generation = generation_;
    auto sending = services_.post(*url, body, identity->token, std::chrono::seconds(10));
    const std::pair<int, QByteArray> reply = co_await sending;
    if (!self)
        co_return false;
    // A sign-out (drop) or another person's sign-in while the request ran: the cookie would speak
    // for an account this app no longer holds, so it is never stored.
    if (generation != generation_) {
        services_.log("console-session: the account changed while a mint ran; its cookie is not kept");
        co_return false;
    }
    const auto current = services_.identity ? services_.identity() : std::nullopt;
    if (!current || current->token != identity->token) {
        services_.log("console-session: the account changed while a mint ran; its cookie is not kept");
        inFlight_ = false;
        co_return false;
    }

    std::optional<std::string> name, value;
    double expiry = 0;
    if (reply.first == 200) {
        const auto answer = nlohmann::json::parse(reply.second.toStdString(), nullptr, false);
        if (answer.is_object()) {
            name = nonEmptyString(answer, "name");
            value = nonEmptyString(answer, "value");
            const auto exp = answer.find("exp");
            expiry = exp != answer.end() && exp->is_number() ? exp->get<double>()
                                                             : services_.now() + kDefaultLife;
        }
    }
    if (!name || !value) {
        services_.log("console-session: mint failed (network or refusal); existing session left as-is");
        inFlight_ = false;
        co_return false;
    }
    for (const auto& host : services_.hosts ? services_.hosts() : std::vector<std::string> {}) {
        const auto cookie = cookieFor(host, *name, *value, expiry);
        if (cookie && jar_)
            jar_->store(*cookie);
    }
    expiresAt_ = expiry;
    const double left = std::trunc(expiry - services_.now());
    services_.log("console-session: minted natively, expires " + std::to_string(int64_t(left)) + "s out");
    inFlight_ = false;
    co_return true;
}

void ConsoleSession::drop()
{
    expiresAt_ = 0;
    // A mint under way belongs to the account being cleared: it ends without storing anything,
    // and the next account's mint need not wait for it.
    ++generation_;
    inFlight_ = false;
    if (!jar_)
        return;
    const auto hosts = services_.hosts ? services_.hosts() : std::vector<std::string> {};
    for (const auto& cookie : jar_->all())
        if (dropsCookie(cookie, hosts))
            jar_->remove(cookie);
}

std::optional<QNetworkCookie> ConsoleSession::cookieFor(
    const std::string& host, const std::string& name, const std::string& value, double expiry)
{
    // A name or value the cookie syntax cannot carry, or a host that is no host, makes no cookie.
    const auto bad = [](const std::string& text, bool isName) {
        for (const unsigned char c : text)
            if (c < 0x21 || c == 0x7f || c == ';' || c == ',' || (isName && (c == '=' || c == ' ')))
                return true;
        return false;
    };
    if (host.empty() || name.empty() || bad(name, true) || bad(value, false) || !std::isfinite(expiry))
        return std::nullopt;
    const QUrl check(QStringLiteral("https://") + QString::fromStdString(host) + QStringLiteral("/"));
    if (!check.isValid() || check.host().toStdString() != host)
        return std::nullopt;
    QNetworkCookie cookie(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    cookie.setDomain(QString::fromStdString(host));
    cookie.setPath(QStringLiteral("/"));
    cookie.setSecure(true);
    cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(int64_t(expiry * 1000), Qt::UTC));
    cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax);
    return cookie;
}

bool ConsoleSession::dropsCookie(const QNetworkCookie& cookie, const std::vector<std::string>& hosts)
{
    if (cookie.name() != kCookieName)
        return false;
    const std::string domain = cookie.domain().toStdString();
    for (const auto& host : hosts)
        if (!host.empty() && domain.ends_with(host))
            return true;
    return false;
}

} // namespace kovra::account
