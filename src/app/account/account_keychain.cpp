#include "app/account/account_keychain.h"

#include "app/account/keychain_store.h"
#include "app/shell/diag_log.h"
#include "platform/code_signature.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdlib>
#include <map>
#include <mutex>

namespace kovra::account {
namespace {

std::mutex flagLock;
std::optional<bool> flagOverride;

struct State {
    std::mutex ephemeralLock;
    std::map<std::string, std::string> ephemeral;
    std::mutex saidSoLock;
    bool saidSo = false;
    std::mutex migrationLock;
    bool migrationDone = false;
};

State& state()
{
    static State made;
    return made;
}

bool validUtf8(const std::string& bytes)
{
    const QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    return text.toUtf8() == QByteArray::fromStdString(bytes);
}

void noteEphemeralOnce()
{
    std::lock_guard guard(state().saidSoLock);
    if (state().saidSo)
        return;
    state().saidSo = true;
    DiagLog::shared().log(
        "account: this build carries no valid build signature, so it cannot keep its desktop keyring "
        "allowance; keeping the account token in memory for this process instead; sign-in will "
        "not survive a relaunch. Run a signed build to keep it.");
}

bool write(const std::string& account, const std::optional<std::string>& value)
{
    auto& store = KeychainStore::shared();
    if (value)
        return store.write(AccountKeychain::kService, account, *value, "Kovra Desktop");
    return store.remove(AccountKeychain::kService, account);
}

void migrateServiceIfNeeded()
{
    auto& s = state();
    std::lock_guard guard(s.migrationLock);
    if (s.migrationDone)
        return;
    bool allRead = true;
    auto& store = KeychainStore::shared();
    const auto older = store.readResult(AccountKeychain::kOlderService, "identity");
    if (older.status != platform::KeychainStatus::success
        && older.status != platform::KeychainStatus::itemNotFound) {
        allRead = false;
    } else if (older.value && validUtf8(*older.value)) {
        bool landed = write("identity", *older.value);
        if (landed) {
            const auto back = store.readResult(AccountKeychain::kService, "identity");
            landed = back.value == older.value;
        }
        if (landed)
            store.remove(AccountKeychain::kOlderService, "identity");
        else
            DiagLog::shared().log(
                "account: the identity item did not land under the current service name, so "
                "the old-service copy stays and remains authoritative.");
    }
    s.migrationDone = allRead;
}

} // namespace

std::optional<AccountIdentity> AccountIdentity::fromJson(const std::string& text)
{
    QJsonParseError error {};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto email = object.value("email");
    const auto name = object.value("name");
    const auto token = object.value("token");
    const auto exp = object.value("exp");
    if (!email.isString() || !name.isString() || !token.isString() || !exp.isDouble())
        return std::nullopt;
    return AccountIdentity { email.toString().toStdString(), name.toString().toStdString(),
        token.toString().toStdString(), exp.toDouble() };
}

std::string AccountIdentity::toJson() const
{
    const QJsonObject object { { "email", QString::fromStdString(email) },
        { "name", QString::fromStdString(name) }, { "token", QString::fromStdString(token) },
        { "exp", exp } };
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

bool signatureCannotHoldGrants()
{
    std::lock_guard guard(flagLock);
    if (flagOverride)
        return *flagOverride;
    static const bool unsignedBuild = [] {
        // Launch tests run a development build as a signed one (its secrets then go to the keyring).
        if (const char* forced = std::getenv("KOVRA_TEST_SIGNED_BUILD"); forced && std::string(forced) == "1")
            return false;
        return !platform::CodeSignature::runningBuildSigned();
    }();
    return unsignedBuild;
}

void setSignatureCannotHoldGrantsForTests(std::optional<bool> value)
{
    std::lock_guard guard(flagLock);
    flagOverride = value;
}

namespace AccountKeychain {

Answer getAnswered(const std::string& account)
{
    if (signatureCannotHoldGrants()) {
        noteEphemeralOnce();
        std::lock_guard guard(state().ephemeralLock);
        const auto it = state().ephemeral.find(account);
        return { it == state().ephemeral.end() ? std::nullopt : std::optional<std::string>(it->second),
            true };
    }
    migrateServiceIfNeeded();
    const auto read = KeychainStore::shared().readResult(kService, account);
    Answer answer;
    answer.answered = read.status == platform::KeychainStatus::success
        || read.status == platform::KeychainStatus::itemNotFound;
    if (read.value && validUtf8(*read.value))
        answer.value = read.value;
    return answer;
}

std::optional<std::string> get(const std::string& account)
{
    return getAnswered(account).value;
}

void set(const std::string& account, const std::optional<std::string>& value)
{
    if (signatureCannotHoldGrants()) {
        noteEphemeralOnce();
        std::lock_guard guard(state().ephemeralLock);
        if (value)
            state().ephemeral[account] = *value;
        else
            state().ephemeral.erase(account);
        return;
    }
    migrateServiceIfNeeded();
    write(account, value);
}

void resetForTests()
{
    auto& s = state();
    {
        std::lock_guard guard(s.ephemeralLock);
        s.ephemeral.clear();
    }
    {
        std::lock_guard guard(s.saidSoLock);
        s.saidSo = false;
    }
    std::lock_guard guard(s.migrationLock);
    s.migrationDone = false;
}

} // namespace AccountKeychain

} // namespace kovra::account
