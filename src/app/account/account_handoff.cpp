// The keyring hand-off: while signed out, a sign-in is taken over from the maker-wide keyring, but
// only for the person last signed in on this computer; every other outcome leaves the session as it
// was (a session the service handed over and this app did not adopt is retired). A browser sign-in
// or a sign-out that happens meanwhile always wins. Tokens are never logged.
#include "app/account/account_session.h"
#include "app/account/kovra_keyring.h"
#include "app/account/ostrel_person.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cctype>
#include <thread>

namespace kovra::account {
namespace {

constexpr const char* kReauthEmail = "account_reauth_email";
constexpr const char* kReauthCid = "account_reauth_cid";
constexpr const char* kHandoffDeclined = "ostrel.account.keyringHandoffDeclined";
constexpr const char* kKeyringMismatch = "kovra.account.keyringMismatch";

std::optional<std::string> text(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> nonEmpty(std::optional<std::string> value)
{
    if (value && value->empty())
        return std::nullopt;
    return value;
}

} // namespace

void AccountSession::signInFromKeyringIfPossible()
{
    if (isSignedIn() || busy_ || waitingForBrowser_ || keyringAttemptInFlight_ || !services_.readKeyring
        || services_.prefs.boolValue(kHandoffDeclined))
        return;
    keyringAttemptInFlight_ = true;
    QPointer<AccountSession> self(this);
    // The keychain read may take its whole budget: never on the main thread.
    std::thread([self, read = services_.readKeyring] {
        auto token = read();
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([self, token] {
            if (!self)
                return;
            auto running = self->continueHandoff(token);
            (void)running;
        }));
    }).detach();
}

QCoro::Task<void> AccountSession::continueHandoff(std::optional<std::string> keyringToken)
{
    QPointer<AccountSession> self(this);
    const auto declined = [this] { return services_.prefs.boolValue(kHandoffDeclined); };
    if (!keyringToken || isSignedIn() || busy_ || waitingForBrowser_ || declined()) {
        keyringAttemptInFlight_ = false;
        co_return;
    }
    // Who was signed in here last.
    std::optional<std::string> previousEmail = identity_ ? std::optional<std::string>(identity_->email)
                                                         : nonEmpty(services_.prefs.string(kReauthEmail));
    if (!previousEmail)
        previousEmail = rememberedEmail_;
    if (previousEmail) {
        std::transform(previousEmail->begin(), previousEmail->end(), previousEmail->begin(),
            [](unsigned char c) { return std::tolower(c); });
        previousEmail = nonEmpty(previousEmail);
    }
    std::optional<std::string> previousCid = identity_ ? OstrelPerson::cid(identity_->token) : std::nullopt;
    if (!previousCid)
        previousCid = nonEmpty(services_.prefs.string(kReauthCid));
    const std::string key = KovraKeyring::fingerprint(*keyringToken) + "|"
        + OstrelPerson::rememberedKey(previousCid, previousEmail);
    const auto base = services_.accountBase ? services_.accountBase() : std::nullopt;
    if (services_.prefs.string(kKeyringMismatch) == key
        || OstrelPerson::isHeldOff(key, services_.now(), services_.prefs) || !base || !services_.call) {
        keyringAttemptInFlight_ = false;
        co_return;
    }

    const int64_t generation = keyringGeneration_;
    nlohmann::json body { { "app", "kovra" }, { "platform", "macos" },
        { "device_label", services_.deviceLabel ? services_.deviceLabel() : std::string("Mac") } };
    body.update(OstrelPerson::handoffFields(previousCid, previousEmail));
    QUrl url = *base;
    url.setPath(url.path() + QStringLiteral("/native/handoff"));
    auto sending = services_.call(
        url, QByteArray::fromStdString(body.dump()), *keyringToken, std::chrono::seconds(20));
    const std::pair<int, QByteArray> reply = co_await sending;
    if (!self)
        co_return;
    const auto finish = [this](const std::string& line) {
        if (!line.empty())
            services_.log(line);
        keyringAttemptInFlight_ = false;
    };
    if (reply.first < 0) {
        finish("account: keyring hand-off could not reach the hub; nothing changed");
        co_return;
    }
    auto answer = nlohmann::json::parse(reply.second.toStdString(), nullptr, false);
    if (!answer.is_object())
        answer = nlohmann::json::object();
    const auto hub = OstrelPerson::hubVerdict(reply.first, answer);
    const auto overtaken
        = [&] { return isSignedIn() || busy_ || keyringGeneration_ != generation || declined(); };
    if (hub == OstrelPerson::Verdict::different) {
        if (!overtaken()) {
            services_.prefs.setString(kKeyringMismatch, key);
            services_.log(
                "account: the Ostrel keyring names a different person than the one who was signed in on "
                "this computer (the account service said so before signing anyone in); showing signed out and "
                "keeping the sign-in prompt");
        }
        finish({});
        co_return;
    }
    const auto accountToken = nonEmpty(text(answer, "account_token"));
    if (reply.first == 200 && accountToken) {
        if (overtaken()) {
            retireUnusedHandoff(answer);
            finish({});
            co_return;
        }
        const auto handedEmail = text(answer, "email");
        const auto local = OstrelPerson::local(previousCid, previousEmail, *accountToken, handedEmail);
        auto verdict = OstrelPerson::settle(hub, local, previousCid.has_value());
        if (!verdict) {
            // Only the person's verified addresses can tell.
            std::optional<std::vector<std::string>> doorways;
            QUrl emails = *base;
            emails.setPath(emails.path() + QStringLiteral("/api/account"));
            emails.setQuery(QStringLiteral("slices=emails"));
            auto asking = services_.call(emails, std::nullopt, *accountToken, std::chrono::seconds(12));
            const std::pair<int, QByteArray> listed = co_await asking;
            if (!self)
                co_return;
            if (listed.first == 200)
                doorways = OstrelPerson::parseDoorways(listed.second.toStdString());
            verdict = OstrelPerson::compare(previousCid, previousEmail, *accountToken, handedEmail, doorways);
        }
        if (overtaken()) {
            retireUnusedHandoff(answer);
            finish({});
            co_return;
        }
        if (*verdict == OstrelPerson::Verdict::unknown) {
            retireUnusedHandoff(answer);
            OstrelPerson::holdOff(key, services_.now(), services_.prefs);
            finish("account: could not confirm the Ostrel keyring names the person who was signed in on this "
                   "computer "
                   "(the account service did not answer); nothing changed, it is tried again in six hours");
            co_return;
        }
        if (*verdict == OstrelPerson::Verdict::different) {
            retireUnusedHandoff(answer);
            services_.prefs.setString(kKeyringMismatch, key);
            finish(
                "account: the Ostrel keyring names a different person than the one who was signed in on this "
                "computer; showing signed out and keeping the sign-in prompt");
            co_return;
        }
        OstrelPerson::clearHoldOff(key, services_.prefs);
        if (applySignedIn(answer, *accountToken)) {
            finish("account: signed in from the Ostrel keyring, no sheet (signed in with "
                + (identity_ && !identity_->email.empty() ? identity_->email : std::string("?")) + ")");
        } else {
            retireUnusedHandoff(answer);
            OstrelPerson::holdOff(key, services_.now(), services_.prefs);
            finish({});
        }
        co_return;
    }
    const auto reason = text(answer, "reason").value_or("");
    if (reply.first == 401 && (reason == "revoked" || reason == "max_session_age" || reason == "unknown")) {
        if (services_.deleteKeyringIfStill)
            std::thread([remove = services_.deleteKeyringIfStill, token = *keyringToken] {
                remove(token);
            }).detach();
        finish("account: the Ostrel keyring was refused (" + reason
            + "); it is removed and Kovra asks for a sign-in");
        co_return;
    }
    finish(
        "account: keyring hand-off did not succeed (" + std::to_string(reply.first) + "); nothing changed");
}

void AccountSession::retireUnusedHandoff(const nlohmann::json& reply)
{
    const auto sync = nonEmpty(text(reply, "sync_token"));
    const auto base = services_.accountBase ? services_.accountBase() : std::nullopt;
    if (!sync || !base || !services_.call)
        return;
    QUrl url = *base;
    url.setPath(url.path() + QStringLiteral("/api/appsync/kovra/signout"));
    // Never awaited: the answer and any failure are of no use.
    auto running = services_.call(url, QByteArray(), *sync, std::chrono::seconds(12));
    (void)running;
}

} // namespace kovra::account
