// The same-person check: whether a handed-over sign-in belongs to the person last signed in here,
// from the token's claims, the addresses and the account service's verdict. Pure, any thread.
#pragma once

#include "platform/defaults.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kovra::account::OstrelPerson {

enum class Verdict { same, different, unknown };

inline constexpr double holdOffSeconds = 21600;

/// The claims object of a two- or three-part token (at most 8192 bytes), or none.
std::optional<nlohmann::json> claims(const std::string& token);
/// The "cid" claim when it matches ^[A-Za-z0-9_-]{8,128}$, else none.
std::optional<std::string> cid(const std::string& token);
/// Trimmed and lower-cased.
std::string normalAddress(const std::optional<std::string>& address);

std::string rememberedKey(
    const std::optional<std::string>& previousCid, const std::optional<std::string>& previousEmail);
nlohmann::json handoffFields(
    const std::optional<std::string>& previousCid, const std::optional<std::string>& previousEmail);
std::optional<Verdict> hubVerdict(int status, const std::optional<nlohmann::json>& body);
/// The verified addresses of an account reply, or none when it cannot be read.
std::optional<std::vector<std::string>> parseDoorways(const std::string& reply);
/// The full comparison; `doorways` is the verified address list (none: could not be read).
Verdict compare(const std::optional<std::string>& previousCid,
    const std::optional<std::string>& previousEmail, const std::string& handedToken,
    const std::optional<std::string>& handedEmail, const std::optional<std::vector<std::string>>& doorways);
/// The comparison without the address list.
Verdict local(const std::optional<std::string>& previousCid, const std::optional<std::string>& previousEmail,
    const std::string& handedToken, const std::optional<std::string>& handedEmail);
/// None: the address list must decide.
std::optional<Verdict> settle(std::optional<Verdict> hub, Verdict local, bool personRemembered);

void holdOff(const std::string& key, double now, const platform::Defaults& defaults);
bool isHeldOff(const std::string& key, double now, const platform::Defaults& defaults);
void clearHoldOff(const std::string& key, const platform::Defaults& defaults);

/// A two-part test token of `claims` (base64url claims, ".TESTSIG"), for the self-tests.
std::string testToken(const nlohmann::json& claims);
/// The rules' own checks ("--selftest-account-person"): the failure texts, none when all pass.
std::vector<std::string> selftest();

} // namespace kovra::account::OstrelPerson
