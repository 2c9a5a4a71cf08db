#include "app/account/account_session.h"

#include "app/account/account_seams.h"
#include "app/account/cloud_endpoints.h"
#include "app/account/console_session.h"
#include "app/account/device_registry.h"
#include "app/account/keychain_bound.h"
#include "app/account/kovra_keyring.h"
#include "app/account/ostrel_person.h"
#include "app/account/prefs_sync.h"
#include "app/account/roster_watch.h"
#include "app/shell/diag_log.h"
#include "platform/process_runner.h"
#include "platform/system_info.h"
#include "platform/system_log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kovra::account {
namespace {

constexpr const char* kContactEmail = kContactEmailKey;
constexpr const char* kReauthEmail = "account_reauth_email";
constexpr const char* kReauthCid = "account_reauth_cid";
constexpr const char* kHandoffDeclined = "ostrel.account.keyringHandoffDeclined";
constexpr const char* kKeyringMismatch = "kovra.account.keyringMismatch";
constexpr const char* kUnsignedSuite = kUnsignedBuildSuite;

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<AccountIdentity> storedIdentity()
{
    const auto text = AccountKeychain::get("identity");
    if (!text)
        return std::nullopt;
    auto identity = AccountIdentity::fromJson(*text);
    if (!AccountSession::usable(identity, wallNow()))
        return std::nullopt;
    return identity;
}

bool onMainThread()
{
    const auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

std::optional<std::string> AccountDisplayState::clean(const std::optional<std::string>& address)
{
    if (!address)
        return std::nullopt;
    const auto first = address->find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return std::nullopt;
    const auto last = address->find_last_not_of(" \t\r\n\v\f");
    return address->substr(first, last - first + 1);
}

AccountSession::Services AccountSession::Services::standard()
{
    const bool unsignedBuild = signatureCannotHoldGrants();
    Services s(platform::Defaults::standard(),
        unsignedBuild ? platform::Defaults::suite(kUnsignedSuite) : platform::Defaults::standard());
    s.unsignedBuild = unsignedBuild;
    s.now = wallNow;
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    s.reconcileAccount = [] { sharedRosterWatch().reconcileAccount(); };
    s.registerDevice = [] { DeviceRegistry::registerDevice(); };
    s.dropConsole = [] { ConsoleSession::shared().drop(); };
    s.pullPrefs = [] { return PrefsSync::pull(); };
    s.setContactEmail = [](const std::string& address) { Feedback::setContactEmail(address); };
    // The person's own browser: the desktop's URL handler, or the program KOVRA_BROWSER names.
    s.openBrowser = [](const QUrl& url) {
        platform::ProcessSpec open;
        const QByteArray chosen = qgetenv("KOVRA_BROWSER");
        open.program = chosen.isEmpty() ? "xdg-open" : chosen.toStdString();
        open.arguments = { url.toString(QUrl::FullyEncoded).toStdString() };
        return platform::startDetached(open);
    };
    s.accountBase = [] { return CloudEndpoints::current().accountUrl(""); };
    s.call = [](const QUrl& url, std::optional<QByteArray> body, std::optional<std::string> bearer,
                 std::chrono::seconds timeout) -> QCoro::Task<std::pair<int, QByteArray>> {
        const auto endpoints = CloudEndpoints::current();
        QNetworkRequest request = endpoints.jsonRequest(url, timeout, false);
        if (bearer)
            request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *bearer));
        auto sending = sendCloudRequest(request, body);
        const CloudReply reply = co_await sending;
        if (reply.status < 0)
            co_return std::make_pair(-1, reply.errorText.toUtf8());
        co_return std::make_pair(reply.status, reply.body);
    };
    s.readKeyring = [] { return KovraKeyring::load(); };
    s.deleteKeyringIfStill = [](const std::string& token) { KovraKeyring::deleteIfStill(token); };
    s.publishKeyring = [](const std::string& token) { KovraKeyring::publish(token); };
    s.deviceLabel = [] { return platform::SystemInfo().prettyHostName().value_or("Mac"); };
    return s;
}

AccountSession& AccountSession::shared()
{
    static auto* session = new AccountSession(Services::standard());
    return *session;
}

AccountSession::AccountSession(Services services, bool loadNow, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
{
    if (!services_.now)
        services_.now = wallNow;
    if (!services_.log)
        services_.log = [](const std::string&) {};
    if (!services_.systemLog)
        services_.systemLog = [](const std::string& line) {
            platform::SystemLog::write(platform::SystemLogLevel::notice, line);
        };
    if (!services_.reconcileAccount)
        services_.reconcileAccount = [] {};
    if (!services_.registerDevice)
        services_.registerDevice = [] {};
    if (!services_.dropConsole)
        services_.dropConsole = [] {};
    if (loadNow)
        load();
}

bool AccountSession::usable(const std::optional<AccountIdentity>& identity, double now)
{
    return identity && now < identity->exp - 60;
}

bool AccountSession::isSignedIn() const
{
    return usable(identity_, services_.now());
}

std::optional<std::string> AccountSession::token() const
{
    if (!isSignedIn())
        return std::nullopt;
    return identity_->token;
}

std::optional<std::string> AccountSession::email() const
{
    if (!isSignedIn())
        return std::nullopt;
    return identity_->email;
}

AccountDisplayState AccountSession::displayState() const
{
    const auto address = identity_ ? AccountDisplayState::clean(identity_->email) : std::nullopt;
    if (address) {
        const bool lapsed = !isSignedIn();
        return { lapsed ? AccountDisplayState::Kind::signInAgain : AccountDisplayState::Kind::signedIn,
            *address };
    }
    if (const auto remembered = AccountDisplayState::clean(rememberedEmail_))
        return { AccountDisplayState::Kind::signInAgain, *remembered };
    return {};
}

std::optional<viewer::AccountPerson> AccountSession::person() const
{
    if (!isSignedIn())
        return std::nullopt;
    return viewer::AccountPerson { OstrelPerson::cid(identity_->token), lowered(identity_->email) };
}

void AccountSession::setIdentity(std::optional<AccountIdentity> identity)
{
    identity_ = std::move(identity);
    publishContactEmail();
    if (identity_)
        rememberedEmail_.reset();
    emit changed();
}

void AccountSession::publishContactEmail()
{
    const bool signedIn = usable(identity_, services_.now());
    if (services_.setContactEmail)
        services_.setContactEmail(signedIn ? identity_->email : std::string());
    if (services_.unsignedBuild)
        return;
    if (signedIn && !identity_->email.empty())
        services_.standardDefaults.setString(kContactEmail, identity_->email);
    else
        services_.standardDefaults.remove(kContactEmail);
}

void AccountSession::load()
{
    const auto answer = AccountKeychain::getAnswered("identity");
    if (answer.value) {
        if (auto identity = AccountIdentity::fromJson(*answer.value)) {
            setIdentity(std::move(identity));
            if (!answer.answered)
                scheduleReload();
            return;
        }
    }
    if (!identity_ && answer.answered && !services_.unsignedBuild) {
        const auto address = services_.standardDefaults.string(kContactEmail).value_or("");
        if (!address.empty()) {
            rememberedEmail_ = address;
            services_.prefs.setString(kReauthEmail, address);
            services_.log("account: no sign-in on this computer, though it remembered " + address
                + " (a migrated or cleared keychain); Settings asks to sign in again");
        }
        if (!rememberedEmail_)
            if (auto kept = services_.prefs.string(kReauthEmail); kept && !kept->empty())
                rememberedEmail_ = *kept;
        services_.standardDefaults.remove(kContactEmail);
        emit changed();
    }
    if (!answer.answered)
        scheduleReload();
}

void AccountSession::scheduleReload()
{
    if (reloadPending_)
        return;
    reloadPending_ = true;
    if (!reloadAnnounced_) {
        reloadAnnounced_ = true;
        services_.log("account: the keychain did not answer; the account is read again when it does");
    }
    if (!recoveredObserver_) {
        QPointer<AccountSession> self(this);
        recoveredObserver_ = viewer::NotificationCenter::shared().observe(
            KeychainBound::recovered, std::nullopt, [self](const viewer::Notification&) {
                if (self)
                    self->reloadIfPending();
            });
    }
    if (!reloadTimer_) {
        reloadTimer_ = new QTimer(this);
        connect(reloadTimer_, &QTimer::timeout, this, &AccountSession::reloadIfPending);
    }
    reloadTimer_->start(services_.reloadEvery);
}

void AccountSession::reloadIfPending()
{
    if (!reloadPending_)
        return;
    reloadPending_ = false;
    if (reloadTimer_)
        reloadTimer_->stop();
    const auto before = identity_;
    load();
    if (!reloadPending_)
        reloadAnnounced_ = false;
    if (identity_ == before)
        return;
    services_.log(std::string("account: read once the keychain answered (")
        + (identity_ ? "signed in" : "signed out") + ")");
    services_.reconcileAccount();
}

void AccountSession::persist()
{
    AccountKeychain::set(
        "identity", identity_ ? std::optional<std::string>(identity_->toJson()) : std::nullopt);
    services_.reconcileAccount();
}

bool AccountSession::applySignedIn(const nlohmann::json& answer, const std::string& token)
{
    const auto exp = liveExpiry(answer, token, services_.now());
    if (!exp) {
        services_.log(
            "account: a sign-in answer carried no usable expiry (or an expired token); not signed in");
        return false;
    }
    const auto text = [&](const char* key) {
        const auto it = answer.find(key);
        return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    setIdentity(AccountIdentity { text("email"), text("name"), token, *exp });
    for (const char* key : { kHandoffDeclined, kKeyringMismatch, kReauthEmail, kReauthCid })
        services_.prefs.remove(key);
    persist();
    if (const auto it = answer.find("keyring_token");
        it != answer.end() && it->is_string() && services_.publishKeyring)
        services_.publishKeyring(it->get<std::string>());
    lastKnownSignedIn_ = true;
    scheduleExpiryLook();
    followSignIn(token);
    return true;
}

void AccountSession::followSignIn(const std::string& token)
{
    auto follow = [](QPointer<AccountSession> self, std::string token) -> QCoro::Task<void> {
        const auto holds = [&] { return self && self->identity_ && self->identity_->token == token; };
        if (!holds())
            co_return;
        if (self->services_.pullPrefs) {
            auto pulling = self->services_.pullPrefs();
            co_await pulling;
        }
        // A sign-out or another sign-in meanwhile: nothing more for this token.
        if (!holds())
            co_return;
        self->services_.registerDevice();
    };
    auto task = follow(QPointer<AccountSession>(this), token);
    (void)task;
}

void AccountSession::signOut()
{
    services_.prefs.setBool(kHandoffDeclined, true);
    services_.prefs.remove(kReauthEmail);
    services_.prefs.remove(kReauthCid);
    rememberedEmail_.reset();
    clearSession();
}

void AccountSession::clearSession()
{
    lastKnownSignedIn_ = false;
    ++keyringGeneration_;
    ++overviewEpoch_;
    setOverview(std::nullopt, OverviewState::idle);
    setIdentity(std::nullopt);
    AccountKeychain::set("identity", std::nullopt);
    services_.reconcileAccount();
    services_.dropConsole();
}

std::optional<std::string> AccountSession::storedToken()
{
    if (const auto identity = storedIdentity())
        return identity->token;
    return std::nullopt;
}

RosterWatch& sharedRosterWatch()
{
    // Made on the main thread at its first use and never destroyed, like the session; its changes
    // reach the viewer as "kovra.rosterChanged".
    static RosterWatch* watch = [] {
        auto* made = new RosterWatch([] { return AccountSession::storedToken(); });
        QObject::connect(made, &RosterWatch::rosterChanged, made, [](const QString& reason) {
            viewer::NotificationCenter::shared().post(RosterWatch::kNotificationName, reason.toStdString());
        });
        return made;
    }();
    return *watch;
}

std::optional<std::string> accountTokenNow()
{
    if (onMainThread())
        return AccountSession::shared().token();
    return AccountSession::storedToken();
}

} // namespace kovra::account
