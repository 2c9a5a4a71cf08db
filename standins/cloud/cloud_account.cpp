#include "cloud_account.h"

#include "http_request.h"
#include "platform/crypto.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace kovra::cloud {
namespace {

namespace crypto = platform::crypto;

std::string member(const nlohmann::json& body, const char* key)
{
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

AccountAnswer refusal(int status, const std::string& reason)
{
    return { status, nlohmann::json { { "error", reason } }, {} };
}

} // namespace

AccountBook::AccountBook()
    : key_(crypto::randomBytes(32))
{
}

AccountAnswer AccountBook::authorize(const std::string& rawQuery)
{
    const auto query = zadivur_server::parseQuery(rawQuery);
    auto item = [&](const char* name) { return zadivur_server::queryValue(query, name).value_or(""); };
    const std::string state = item("state");
    const std::string challenge = item("code_challenge");
    if (item("app") != "kovra" || item("callback") != "kovramymac://auth" || state.empty()
        || item("code_challenge_method") != "S256" || challenge.size() != 43)
        return refusal(400, "not a PKCE S256 sign-in of this app");
    QUrlQuery back;
    if (controls.signInError) {
        back.addQueryItem(QStringLiteral("error"), QString::fromStdString(*controls.signInError));
    } else {
        const std::string code = crypto::base64Url(crypto::randomBytes(24));
        codes_[code] = PendingCode { challenge };
        back.addQueryItem(QStringLiteral("code"), QString::fromStdString(code));
    }
    back.addQueryItem(QStringLiteral("state"), QString::fromStdString(state));
    QUrl location(QStringLiteral("kovramymac://auth"));
    location.setQuery(back);
    return { 302, nlohmann::json::object(), location.toString(QUrl::FullyEncoded).toStdString() };
}

AccountAnswer AccountBook::exchange(const nlohmann::json& body, int64_t now)
{
    const std::string code = member(body, "code");
    const std::string verifier = member(body, "code_verifier");
    if (member(body, "app") != "kovra" || member(body, "platform") != "macos")
        return refusal(400, "app and platform are required");
    const auto it = codes_.find(code);
    if (code.empty() || it == codes_.end())
        return refusal(400, "unknown or used code");
    // One try per code, whatever the verifier.
    const std::string challenge = it->second.challenge;
    codes_.erase(it);
    if (!crypto::equalInConstantTime(crypto::base64Url(crypto::sha256(verifier)), challenge))
        return refusal(400, "the verifier does not match the challenge");
    ++exchanges_;
    lastDeviceLabel_ = member(body, "device_label");
    const int64_t exp = now + controls.tokenLifetime;
    return { 200,
        nlohmann::json { { "account_token", mint(person, exp) }, { "exp", exp }, { "email", person.email },
            { "name", person.name }, { "keyring_token", keyringToken() } },
        {} };
}

std::string AccountBook::keyringToken()
{
    keyringTokens_.push_back("ost_" + crypto::base64Url(crypto::randomBytes(24)));
    return keyringTokens_.back();
}

AccountAnswer AccountBook::handoff(const std::string& keyringToken, const nlohmann::json& body, int64_t now)
{
    ++handoffs_;
    if (std::find(keyringTokens_.begin(), keyringTokens_.end(), keyringToken) == keyringTokens_.end())
        return { 401, nlohmann::json { { "reason", "unknown" } }, {} };
    if (controls.handoff == "different")
        return { 409, nlohmann::json { { "reason", "different_person" } }, {} };
    if (controls.handoff == "revoked" || controls.handoff == "max_session_age"
        || controls.handoff == "unknown")
        return { 401, nlohmann::json { { "reason", controls.handoff } }, {} };
    if (controls.handoff == "broken")
        return refusal(500, "broken");
    const int64_t exp = now + controls.tokenLifetime;
    syncTokens_.push_back(crypto::base64Url(crypto::randomBytes(18)));
    nlohmann::json answer { { "account_token", mint(person, exp) }, { "email", person.email },
        { "name", person.name }, { "exp", exp }, { "sync_token", syncTokens_.back() } };
    if (member(body, "previous_cid") == person.cid)
        answer["same_person"] = true;
    return { 200, answer, {} };
}

AccountAnswer AccountBook::retire(const std::string& syncToken)
{
    const auto it = std::find(syncTokens_.begin(), syncTokens_.end(), syncToken);
    if (syncToken.empty() || it == syncTokens_.end())
        return refusal(401, "unknown session");
    syncTokens_.erase(it);
    ++retired_;
    return { 200, nlohmann::json { { "ok", true } }, {} };
}

AccountAnswer AccountBook::emails(const std::string& token, int64_t now) const
{
    if (!valid(token, now))
        return refusal(401, "sign in again");
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& address : person.verifiedEmails)
        rows.push_back({ { "email", address }, { "verified_at", "2026-01-01T00:00:00Z" } });
    rows.push_back({ { "email", "pending@example.com" }, { "verified_at", nullptr } });
    return { 200, nlohmann::json { { "emails", rows } }, {} };
}

AccountAnswer AccountBook::overview(const std::string& token, int64_t now)
{
    ++overviewCalls_;
    if (!valid(token, now))
        return refusal(401, "sign in again");
    if (controls.overviewStatus != 0)
        return refusal(controls.overviewStatus, "overview unavailable");
    if (!controls.overviewBody.empty())
        return { 200, nlohmann::json::parse(controls.overviewBody, nullptr, false), {} };
    return { 200,
        nlohmann::json {
            { "apps", { { { "key", "kovra" }, { "name", "Kovra Desktop" }, { "how", "all-access" } } } },
            { "appsOwned", 3 }, { "allAccess", true }, { "credits", { { "balance_cents", 1250 } } } },
        {} };
}

AccountAnswer AccountBook::consoleSession(const std::string& token, const nlohmann::json& body, int64_t now)
{
    ++consoleMints_;
    if (!valid(token, now))
        return refusal(401, "sign in again");
    if (!body.contains("email") || !body["email"].is_string() || !body.contains("exp")
        || !body["exp"].is_number())
        return refusal(400, "email and exp are required");
    if (controls.consoleStatus != 0)
        return refusal(controls.consoleStatus, "console session unavailable");
    if (!controls.consoleBody.empty())
        return { 200, nlohmann::json::parse(controls.consoleBody, nullptr, false), {} };
    return { 200,
        nlohmann::json { { "name", "kacct" }, { "value", crypto::base64Url(crypto::randomBytes(24)) },
            { "exp", now + controls.consoleLifetime } },
        {} };
}

AccountAnswer AccountBook::renew(const std::string& token, int64_t now)
{
    if (controls.refuseRenew || !valid(token, now))
        return refusal(401, "sign in again");
    const int64_t exp = now + controls.tokenLifetime;
    return { 200,
        nlohmann::json { { "account_token", mint(person, exp) }, { "exp", exp }, { "email", person.email },
            { "name", person.name } },
        {} };
}

std::string AccountBook::mint(const AccountPerson& who, int64_t exp)
{
    const std::string header = crypto::base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string claims = crypto::base64Url(nlohmann::json { { "cid", who.cid }, { "exp", exp },
        { "email", who.email }, { "jti", crypto::base64Url(crypto::randomBytes(9)) } }
                                                     .dump());
    const std::string signedPart = header + "." + claims;
    std::string token = signedPart + "." + crypto::base64Url(crypto::hmacSha256(key_, signedPart));
    tokens_[token] = Issued { exp, who.email };
    return token;
}

bool AccountBook::valid(const std::string& token, int64_t now) const
{
    const auto it = tokens_.find(token);
    return it != tokens_.end() && now < it->second.exp;
}

std::optional<std::string> AccountBook::emailOf(const std::string& token) const
{
    const auto it = tokens_.find(token);
    if (it == tokens_.end())
        return std::nullopt;
    return it->second.email;
}

} // namespace kovra::cloud
