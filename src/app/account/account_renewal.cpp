// Keeping the sign-in fresh: a token in its last 7 days is traded for a fresh one without asking
// the person; a lapse is shown as signed out once; a token the service refuses clears the session.
// Waits run on the monotonic timers; the wall clock is only compared with the token's expiry.
#include "app/account/account_session.h"
#include "app/account/ostrel_person.h"

#include <QGuiApplication>
#include <QPointer>

#include <cmath>

namespace kovra::account {
namespace {

constexpr double kRenewWindow = 604800; // seconds before exp
constexpr double kLapseMargin = 60;
constexpr auto kKeepFreshEvery = std::chrono::hours(1);
constexpr double kLongestLook = 86400; // seconds
constexpr const char* kReauthEmail = "account_reauth_email";
constexpr const char* kReauthCid = "account_reauth_cid";

std::optional<double> numberAt(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

} // namespace

std::optional<double> AccountSession::liveExpiry(
    const nlohmann::json& answer, const std::string& token, double now)
{
    std::optional<double> exp = numberAt(answer, "exp");
    if (const auto claims = OstrelPerson::claims(token))
        if (const auto claimed = numberAt(*claims, "exp"))
            exp = exp ? std::min(*exp, *claimed) : *claimed;
    if (!exp || !(*exp - kLapseMargin > now))
        return std::nullopt;
    return exp;
}

void AccountSession::startKeepingSignInFresh()
{
    if (keepFreshTimer_)
        return;
    lastKnownSignedIn_ = isSignedIn();
    keepFreshTimer_ = new QTimer(this);
    keepFreshTimer_->setInterval(kKeepFreshEvery);
    QPointer<AccountSession> self(this);
    auto pass = [self] {
        if (self) {
            auto running = self->keepFreshPass();
            (void)running;
        }
    };
    connect(keepFreshTimer_, &QTimer::timeout, this, pass);
    keepFreshTimer_->start();
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [pass](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                pass();
        });
    pass();
}

QCoro::Task<void> AccountSession::keepFreshPass()
{
    QPointer<AccountSession> self(this);
    publishIfLapsed();
    scheduleExpiryLook();
    if (isSignedIn()) {
        auto renewing = renewIfNeeded();
        co_await renewing;
    } else {
        signInFromKeyringIfPossible();
    }
    if (!self)
        co_return;
    if (publishIfLapsed())
        signInFromKeyringIfPossible();
    lastKnownSignedIn_ = isSignedIn();
    scheduleExpiryLook();
}

QCoro::Task<void> AccountSession::renewIfNeeded()
{
    QPointer<AccountSession> self(this);
    const double now = services_.now();
    if (!identity_ || now >= identity_->exp - kLapseMargin) {
        signInFromKeyringIfPossible();
        co_return;
    }
    if (identity_->exp - now >= kRenewWindow || renewInFlight_)
        co_return;
    const auto base = services_.accountBase ? services_.accountBase() : std::nullopt;
    if (!base || !services_.call)
        co_return;
    renewInFlight_ = true;
    const std::string sent = identity_->token;
    QUrl url = *base;
    url.setPath(url.path() + QStringLiteral("/native/renew"));
    auto sending
        = services_.call(url, QByteArrayLiteral(R"({"app":"kovra"})"), sent, std::chrono::seconds(12));
    const std::pair<int, QByteArray> reply = co_await sending;
    if (!self)
        co_return;
    renewInFlight_ = false;
    if (reply.first < 0) {
        services_.log("account: renewal could not reach the hub — keeping the current token");
        co_return;
    }
    // A sign-out or a newer sign-in while the request ran wins.
    if (!identity_ || identity_->token != sent)
        co_return;
    if (reply.first == 401) {
        services_.log("account: renewal refused by the hub (401); trying the Ostrel keyring, else a real "
                      "sign-in is required");
        sessionRejected();
        signInFromKeyringIfPossible();
        co_return;
    }
    const auto answer = BrowserSignIn::readTokenAnswer(reply.first, reply.second);
    if (!answer) {
        services_.log("account: renewal did not succeed (" + std::to_string(reply.first)
            + ") — keeping the current token");
        co_return;
    }
    const auto exp = liveExpiry(answer->first, answer->second, services_.now());
    if (!exp) {
        services_.log("account: renewal answered with no usable expiry; keeping the current token");
        co_return;
    }
    AccountIdentity renewed = *identity_;
    if (const auto it = answer->first.find("email"); it != answer->first.end() && it->is_string())
        renewed.email = it->get<std::string>();
    if (const auto it = answer->first.find("name"); it != answer->first.end() && it->is_string())
        renewed.name = it->get<std::string>();
    renewed.token = answer->second;
    renewed.exp = *exp;
    setIdentity(std::move(renewed));
    persist();
    scheduleExpiryLook();
    services_.log("account: token renewed silently, no sign-in needed");
}

void AccountSession::scheduleExpiryLook()
{
    if (expiryTimer_) {
        expiryTimer_->stop();
        expiryTimer_->deleteLater();
        expiryTimer_ = nullptr;
    }
    if (!identity_)
        return;
    const double left = (identity_->exp - kLapseMargin) - services_.now();
    if (left <= 0)
        return;
    // At most a day at a time: a timer counts milliseconds in an int (24.8 days), and the pass the
    // look runs arms it again.
    const double seconds = std::min(std::max(left + 1, 1.0), kLongestLook);
    expiryTimer_ = new QTimer(this);
    expiryTimer_->setSingleShot(true);
    expiryTimer_->setInterval(std::chrono::milliseconds(static_cast<int64_t>(std::floor(seconds * 1000))));
    QPointer<AccountSession> self(this);
    connect(expiryTimer_, &QTimer::timeout, this, [self] {
        if (self) {
            auto running = self->keepFreshPass();
            (void)running;
        }
    });
    expiryTimer_->start();
}

std::optional<std::chrono::milliseconds> AccountSession::expiryLookIn() const
{
    if (!expiryTimer_ || !expiryTimer_->isActive())
        return std::nullopt;
    return expiryTimer_->intervalAsDuration();
}

bool AccountSession::publishIfLapsed()
{
    if (lastKnownSignedIn_ != true || isSignedIn())
        return false;
    lastKnownSignedIn_ = false;
    services_.log(
        "account: the sign-in on this computer expired; showing signed out and trying the Ostrel keyring");
    emit changed();
    services_.reconcileAccount();
    return true;
}

void AccountSession::sessionRejected()
{
    const auto before = identity_;
    if (before) {
        services_.prefs.setString(kReauthEmail, before->email);
        if (const auto cid = OstrelPerson::cid(before->token))
            services_.prefs.setString(kReauthCid, *cid);
        else
            services_.prefs.remove(kReauthCid);
    }
    clearSession();
    if (before && !before->email.empty()) {
        rememberedEmail_ = before->email;
        emit changed();
    }
}

} // namespace kovra::account
