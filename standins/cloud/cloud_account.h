// The account service of the cloud stand-in: the browser sign-in's authorize redirect and code
// exchange (PKCE, S256), token renewal, and the controls tests drive (token lifetime, a refused
// renewal, a sign-in that ends in an error). Tokens are JWT-shaped: {"cid","exp","email"} signed
// with a key of this process. Pure state; the routes are CloudServer's.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kovra::cloud {

struct AccountPerson {
    std::string cid;
    std::string email;
    std::string name;
};

struct AccountControls {
    /// Seconds a minted token stays usable.
    int64_t tokenLifetime = 30 * 86400;
    /// "/native/renew" answers 401.
    bool refuseRenew = false;
    /// The authorize redirect carries this "error" instead of a code.
    std::optional<std::string> signInError;
    /// The account routes take the request and never answer.
    bool silent = false;
};

/// What a route answers: an HTTP status and a JSON body, or a redirect.
struct AccountAnswer {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    std::string location; ///< set for a 302
};

class AccountBook {
public:
    AccountBook();

    /// The person every browser sign-in signs in (tests may change it).
    AccountPerson person { "c1d2e3f4a5b6c7d8", "ada@example.com", "Ada Lovelace" };
    AccountControls controls;

    /// GET "/native/authorize" with its raw query: a 302 to "kovramymac://auth?code=…&state=…"
    /// (or "?error=…&state=…"), or 400 for a query that is not a PKCE S256 sign-in of "kovra".
    AccountAnswer authorize(const std::string& rawQuery);
    /// POST "/native/token": the one-time code and the verifier whose S256 matches its challenge.
    AccountAnswer exchange(const nlohmann::json& body, int64_t now);
    /// POST "/native/renew" with the account token of the "Authorization: Bearer" header.
    AccountAnswer renew(const std::string& token, int64_t now);

    /// A fresh token of `person` expiring at `exp`, known to this book from now on.
    std::string mint(const AccountPerson& who, int64_t exp);
    /// Whether the token was minted here and has not expired at `now`.
    bool valid(const std::string& token, int64_t now) const;
    /// The address a token minted here was issued for.
    std::optional<std::string> emailOf(const std::string& token) const;
    /// Exchanges that succeeded, and the device labels they carried (in order).
    int exchanges() const { return exchanges_; }
    const std::string& lastDeviceLabel() const { return lastDeviceLabel_; }

private:
    struct PendingCode {
        std::string challenge;
    };
    std::string key_;
    std::map<std::string, PendingCode> codes_;
    struct Issued {
        int64_t exp = 0;
        std::string email;
    };
    std::map<std::string, Issued> tokens_;
    int exchanges_ = 0;
    std::string lastDeviceLabel_;
};

} // namespace kovra::cloud
