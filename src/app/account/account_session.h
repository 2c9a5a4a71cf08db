// The app's one account session: who is signed in on this computer, kept for the views (main
// thread, Qt signals) and re-read once the keychain answers again; static readers serve callers on
// other threads.
#pragma once

#include "app/account/account_keychain.h"
#include "app/account/account_overview.h"
#include "app/account/account_person.h"
#include "app/account/browser_signin.h"
#include "app/shell/notification_center.h"
#include "platform/defaults.h"

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {
class RosterWatch;
}

namespace kovra::account {

/// Where the signed-in address is kept for other parts of the app, and the settings file an unsigned
/// build keeps its account markers in.
inline constexpr const char* kContactEmailKey = "ostrel.account.email";
inline constexpr const char* kUnsignedBuildSuite = "com.ostrel.kovradesktop.unsigned-build";

/// What the views show of the account.
struct AccountDisplayState {
    enum class Kind { signedOut, signedIn, signInAgain };
    Kind kind = Kind::signedOut;
    std::string email; ///< empty for signedOut
    bool operator==(const AccountDisplayState&) const = default;
    /// The address without surrounding blanks; none when nothing is left.
    static std::optional<std::string> clean(const std::optional<std::string>& address);
};

class AccountSession : public QObject {
    Q_OBJECT
public:
    /// What the session reads and calls; `standard()` is the app's own.
    struct Services {
        Services(platform::Defaults standard, platform::Defaults markers)
            : standardDefaults(std::move(standard))
            , prefs(std::move(markers))
        {
        }
        platform::Defaults standardDefaults; ///< "ostrel.account.email"
        platform::Defaults prefs; ///< the markers (the unsigned-build suite in such a build)
        bool unsignedBuild = false;
        std::function<double()> now; ///< seconds since 1970
        std::function<void(const std::string&)> log;
        /// The browser sign-in's own two lines (failed, ignored redirect): the system log only.
        std::function<void(const std::string&)> systemLog;
        std::function<void()> reconcileAccount; ///< the roster watch, after every stored change
        std::function<void()> registerDevice; ///< after a sign-in, once the preference pull ended
        /// The account preference pull right after a sign-in (none: skipped).
        std::function<QCoro::Task<void>()> pullPrefs;
        /// The feedback client's contact address, after every identity change ("" for none).
        std::function<void(const std::string&)> setContactEmail;
        std::function<void()> dropConsole; ///< the web console's cookies, at the end of every clear
        std::chrono::milliseconds reloadEvery { 60000 };
        /// Opens the authorize page in the person's browser; false when it cannot.
        std::function<bool(const QUrl&)> openBrowser;
        /// The account service's base ("https://…"), read at each sign-in; none: not configured.
        std::function<std::optional<QUrl>()> accountBase;
        /// A call to the account service: a JSON POST (a GET without a body), with "Authorization:
        /// Bearer <token>" when a token is given, within `timeout`: status and body (-1 and the
        /// error text without an answer).
        using Call = std::function<QCoro::Task<std::pair<int, QByteArray>>(
            const QUrl&, std::optional<QByteArray>, std::optional<std::string>, std::chrono::seconds)>;
        Call call;
        /// The maker-wide keyring: read (may block up to its budget; run off the main thread),
        /// removed while it still holds a token, and written with a newer token.
        std::function<std::optional<std::string>()> readKeyring;
        std::function<void(const std::string&)> deleteKeyringIfStill;
        std::function<void(const std::string&)> publishKeyring;
        /// This computer's name for the account's device list ("Mac" when the system has none).
        std::function<std::string()> deviceLabel;
        std::chrono::milliseconds browserWait { 600000 };
        static Services standard();
    };

    /// The app's session, made (and loaded) at its first use, on the main thread.
    static AccountSession& shared();
    /// A session over `services`; `load` false leaves it empty (tests).
    explicit AccountSession(Services services, bool load = true, QObject* parent = nullptr);

    const std::optional<AccountIdentity>& identity() const { return identity_; }
    const std::optional<std::string>& rememberedEmail() const { return rememberedEmail_; }
    bool isSignedIn() const;
    std::optional<std::string> token() const;
    std::optional<std::string> email() const;
    AccountDisplayState displayState() const;
    /// The signed-in person as last loaded (no keychain read): what views and the roster cache use.
    std::optional<viewer::AccountPerson> person() const;

    /// Applies a sign-in answer ({"email","name","exp"}); false (nothing changed) without a usable
    /// expiry more than 60 s ahead.
    bool applySignedIn(const nlohmann::json& answer, const std::string& token);
    void signOut();

    // The browser sign-in (account_signin.cpp); main thread.
    /// A sign-in is running (from its start until it ends or is cancelled).
    bool busy() const { return busy_; }
    /// The authorize page is open in the browser and the redirect is awaited.
    bool waitingForBrowser() const { return waitingForBrowser_; }
    /// Starts one browser sign-in; replaces one waiting for the browser, does nothing while a
    /// token request runs.
    void signIn(std::optional<std::string> provider = std::nullopt);
    /// Abandons the sign-in in progress; a token request's answer is then dropped.
    void cancelBrowserSignIn();
    /// Offered every "kovramymac" link: true when it was a sign-in redirect (used or ignored).
    bool handleCallback(const QUrl& url);
    /// The sign-in's own checks; the failure texts (none when all pass).
    std::vector<std::string> callbackSelftest();
    /// "--selftest-signin": prints the result and returns the process status.
    static int runSigninSelftest();
    /// "--selftest-account-person": the same-person rules, the identity's person id and expiry
    /// margin, the keyring's pending write, the roster's account tags and the unsigned build's
    /// stores; prints the result and returns the process status (account_person_selftest.cpp).
    static int runPersonSelftest();

    // Keeping the sign-in fresh (account_renewal.cpp); main thread.
    /// Once per launch: a pass now, then hourly, at every activation and when the sign-in lapses.
    void startKeepingSignInFresh();
    /// One keep-fresh pass: shows a lapse, renews a token in its last 7 days, re-arms the expiry look.
    QCoro::Task<void> keepFreshPass();
    /// Renews the token when it is in its last 7 days; turns to the keyring when there is none.
    QCoro::Task<void> renewIfNeeded();
    /// The account service refused the token: note who it was, clear the session, offer the address.
    void sessionRejected();
    /// The expiry to adopt for a token and the answer that brought it: the earlier of the answer's
    /// "exp" and the token's claim; none when neither gives one or it is within 60 s of `now`.
    static std::optional<double> liveExpiry(
        const nlohmann::json& answer, const std::string& token, double now);
    // The account overview (account_overview.cpp); main thread.
    /// Fetches it with the account token, at most once every 300 s unless forced; watch
    /// overview() and overviewState().
    QCoro::Task<void> refreshOverview(bool force);
    const std::optional<AccountOverview>& overview() const { return overview_; }
    OverviewState overviewState() const { return overviewState_; }

    /// Takes a sign-in over from the maker-wide keyring, only for the person last signed in here
    /// (account_handoff.cpp); returns at once, the outcome is the session's state and the log.
    void signInFromKeyringIfPossible();
    bool keyringAttemptInFlight() const { return keyringAttemptInFlight_; }
    /// When the armed expiry look fires (none: not armed).
    std::optional<std::chrono::milliseconds> expiryLookIn() const;
    bool renewInFlight() const { return renewInFlight_; }
    /// The stored identity's token while usable; any thread, one keychain read. (The address and
    /// person are read from the session's copy, email() and person().)
    static std::optional<std::string> storedToken();

    /// The signed-in test: present and now < exp - 60.
    static bool usable(const std::optional<AccountIdentity>& identity, double now);

signals:
    /// Before nothing: after every change of the published state (identity, remembered address).
    void changed();
    /// After `busy` or `waitingForBrowser` changed.
    void signInChanged();
    /// After the overview or its state changed.
    void overviewChanged();

private:
    struct PendingSignIn {
        std::string state;
        std::string verifier;
        /// Called once, after the record was removed: the redirect, or the error that ended the wait.
        std::function<void(std::optional<QUrl>, AccountError)> resume;
    };
    void setSignInFlags(bool busy, bool waiting);
    void runBrowser(const QUrl& url, PendingSignIn pending);
    void afterRedirect(
        std::optional<QUrl> redirect, AccountError error, std::string verifier, int64_t attempt);
    QCoro::Task<void> exchange(std::string code, std::string verifier, int64_t attempt);
    void endSignIn(int64_t attempt, std::optional<AccountError> error, const std::string& detail = {});
    void scheduleExpiryLook();
    bool publishIfLapsed();
    QCoro::Task<void> continueHandoff(std::optional<std::string> keyringToken);
    void retireUnusedHandoff(const nlohmann::json& reply);
    void setOverview(std::optional<AccountOverview> overview, OverviewState state);

    void load();
    void scheduleReload();
    void reloadIfPending();
    void persist();
    void clearSession();
    void setIdentity(std::optional<AccountIdentity> identity);
    void publishContactEmail();
    /// The preference pull, then the registration, while the identity still carries `token`.
    void followSignIn(const std::string& token);

    Services services_;
    std::optional<AccountIdentity> identity_;
    std::optional<std::string> rememberedEmail_;
    bool reloadPending_ = false;
    bool reloadAnnounced_ = false;
    QTimer* reloadTimer_ = nullptr;
    viewer::NotificationCenter::Observation recoveredObserver_;
    bool busy_ = false;
    bool waitingForBrowser_ = false;
    std::optional<PendingSignIn> pendingSignIn_;
    int64_t signInAttempt_ = 0;
    int64_t keyringGeneration_ = 0;
    bool renewInFlight_ = false;
    bool keyringAttemptInFlight_ = false;
    std::optional<AccountOverview> overview_;
    OverviewState overviewState_ = OverviewState::idle;
    double overviewAt_ = 0;
    int64_t overviewEpoch_ = 0; ///< raised by every clear: an overview asked for before it is stale
    QTimer* keepFreshTimer_ = nullptr;
    QTimer* expiryTimer_ = nullptr;
    std::optional<bool> lastKnownSignedIn_;
};

/// The app's roster watch, reading the stored account token; made at its first use (main thread).
RosterWatch& sharedRosterWatch();

/// The account token for a caller on any thread: the session's copy on the main thread (no
/// keychain read there), the stored item elsewhere.
std::optional<std::string> accountTokenNow();

} // namespace kovra::account
