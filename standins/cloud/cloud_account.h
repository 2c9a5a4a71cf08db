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
#include <vector>

namespace kovra::cloud {

struct AccountPerson {
    std::string cid;
    std::string email;
    std::string name;
    /// The verified addresses "/api/account?slices=emails" lists (besides an unverified one).
    std::vector<std::string> verifiedEmails { "ada@example.com", "ada@work.example" };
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
    /// "/native/handoff": "" answers with a sign-in ("same_person" true when the previous account
    /// id is the person's), "different" 409, "revoked" / "max_session_age" / "unknown" 401 with
    /// that reason, "broken" 500.
    std::string handoff;
    /// "/api/account?slices=apps,credits": 0 answers the overview below, else this status; a
    /// non-empty body replaces the overview's.
    int overviewStatus = 0;
    std::string overviewBody;
    /// The web viewer host's "/native/session": 0 mints a console cookie, else this status; a
    /// non-empty body replaces the minted answer; `consoleLifetime` seconds until it expires.
    int consoleStatus = 0;
    std::string consoleBody;
    int64_t consoleLifetime = 86400;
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

    /// POST "/native/handoff" with the keyring token of the "Authorization" header.
    AccountAnswer handoff(const std::string& keyringToken, const nlohmann::json& body, int64_t now);
    /// POST "/api/appsync/kovra/signout" with a hand-off's sync token.
    AccountAnswer retire(const std::string& syncToken);
    /// GET "/api/account?slices=emails" with an account token.
    AccountAnswer emails(const std::string& token, int64_t now) const;
    /// GET "/api/account?slices=apps,credits" with an account token.
    AccountAnswer overview(const std::string& token, int64_t now);
    int overviewCalls() const { return overviewCalls_; }
    /// POST "/native/session" (the web viewer host) with an account token and {"email","name","exp"}:
    /// a console cookie {"name":"kacct","value","exp"}.
    AccountAnswer consoleSession(const std::string& token, const nlohmann::json& body, int64_t now);
    int consoleMints() const { return consoleMints_; }
    /// A keyring token of the person, accepted by the hand-off from now on.
    std::string keyringToken();
    /// Sync tokens retired so far.
    int retired() const { return retired_; }
    int handoffs() const { return handoffs_; }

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
    int handoffs_ = 0;
    int overviewCalls_ = 0;
    int consoleMints_ = 0;
    int retired_ = 0;
    std::vector<std::string> keyringTokens_;
    std::vector<std::string> syncTokens_;
    std::string lastDeviceLabel_;
};

} // namespace kovra::cloud
