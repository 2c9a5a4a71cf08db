// The browser sign-in's pure parts: the PKCE values (RFC 7636, S256), the authorize address, the
// reading of the "kovramymac://auth" redirect and of the token answer. Any thread.
#pragma once

#include <QUrl>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kovra::account {

/// How a sign-in ended without a token.
enum class AccountError { canceled, cannotStart, badCallback, exchangeFailed, transport };
/// The case name ("exchangeFailed" …), as the log says it.
const char* accountErrorName(AccountError error);

namespace BrowserSignIn {

inline constexpr const char* kCallback = "kovramymac://auth";

/// `count` random bytes as base64url without padding; none when no random bytes came.
std::optional<std::string> randomURLSafe(std::size_t count);
/// The S256 challenge of a verifier (43 characters).
std::string challenge(const std::string& verifier);
/// `base` + "/native/authorize" with app, callback, state, code_challenge, method and the
/// optional provider, in that order; none when the base is not an address.
std::optional<QUrl> authorizeURL(const QUrl& base, const std::string& state, const std::string& verifier,
    const std::optional<std::string>& provider);

/// Scheme "kovramymac" and host "auth", without regard to case.
bool isRedirect(const QUrl& url);
/// The first value of a query item; none when absent.
std::optional<std::string> queryItem(const QUrl& url, const char* name);

/// What a redirect asks for: the code, or the error it ends with.
struct RedirectOutcome {
    std::optional<std::string> code;
    std::optional<AccountError> error;
};
/// An "error" item with a value ends the sign-in as canceled; else a non-empty "code", else
/// badCallback.
RedirectOutcome readRedirect(const QUrl& url);

/// The token answer: a 200 whose body is an object with a non-empty string "account_token";
/// none otherwise.
std::optional<std::pair<nlohmann::json, std::string>> readTokenAnswer(int status, const QByteArray& body);

} // namespace BrowserSignIn
} // namespace kovra::account
