// The web-console session: the signed-in account's token traded at the web viewer host for a
// console cookie, stored in the web views' shared cookie store for the web viewer host and the
// assist host, kept fresh when a web seat opens and removed when the account session is cleared.
#pragma once

#include "app/account/account_keychain.h"

#include <QByteArray>
#include <QNetworkCookie>
#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::account {

/// The web views' cookie store as the console session uses it (the web seat installs the real one).
class ConsoleCookieJar {
public:
    virtual ~ConsoleCookieJar() = default;
    /// Hands `cookie` to the store; the store gives no completion, so handing over counts as done.
    virtual void store(const QNetworkCookie& cookie) = 0;
    /// Every cookie the store holds, as far as its reports went.
    virtual std::vector<QNetworkCookie> all() const = 0;
    /// Asks the store to delete `cookie` (returns before it is gone).
    virtual void remove(const QNetworkCookie& cookie) = 0;
};

class ConsoleSession : public QObject {
    Q_OBJECT
public:
    /// The name of the console cookie the service mints, the one `drop` removes.
    static constexpr const char* kCookieName = "kacct";

    struct Services {
        std::function<double()> now; ///< seconds since 1970
        /// The signed-in account's record as the session holds it (none: nobody).
        std::function<std::optional<AccountIdentity>()> identity;
        /// "/native/session" on the web viewer host (none: it cannot be formed).
        std::function<std::optional<QUrl>()> mintUrl;
        /// The cookie's hosts: the web viewer host, then the assist host.
        std::function<std::vector<std::string>()> hosts;
        /// A JSON POST with "Authorization: Bearer <token>" within `timeout`: status and body
        /// (-1 without an answer).
        std::function<QCoro::Task<std::pair<int, QByteArray>>(
            const QUrl&, QByteArray, std::string, std::chrono::seconds)>
            post;
        std::function<void(const std::string&)> log;
        static Services standard();
    };

    /// The process's one console session (main thread).
    static ConsoleSession& shared();
    explicit ConsoleSession(Services services, QObject* parent = nullptr);

    /// The store the cookies go to; until one is set, minted cookies go nowhere and `drop` only
    /// forgets the expiry (the web seat sets it before its first page).
    void setCookieJar(std::shared_ptr<ConsoleCookieJar> jar);
    bool hasCookieJar() const { return bool(jar_); }

    /// Mints in the background when nothing was minted yet or the cookie has under an hour left.
    void ensureFresh();
    /// Mints and stores the cookie; true only when the service answered as required.
    QCoro::Task<bool> mint();
    /// Forgets the expiry and deletes the console cookies on the two hosts (others stay); a mint
    /// under way then stores nothing.
    void drop();

    double expiresAt() const { return expiresAt_; }
    bool inFlight() const { return inFlight_; }

    /// The cookie for `host` (none when its attributes make no valid cookie).
    static std::optional<QNetworkCookie> cookieFor(
        const std::string& host, const std::string& name, const std::string& value, double expiry);
    /// Whether `drop` deletes `cookie`: named "kacct" on a domain ending with one of `hosts`.
    static bool dropsCookie(const QNetworkCookie& cookie, const std::vector<std::string>& hosts);

private:
    Services services_;
    std::shared_ptr<ConsoleCookieJar> jar_;
    double expiresAt_ = 0;
    bool inFlight_ = false;
    std::uint64_t generation_ = 0; // raised by every drop
};

} // namespace kovra::account
