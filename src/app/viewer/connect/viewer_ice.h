// The viewer's relay ICE servers, the identities it joins rooms with, and what it reads back out
// of an access token. Claims read here are NOT verified: they serve expiry and identity
// bookkeeping only and must never decide access.
#pragma once

#include "parlane/types/connect_options.h"
#include "parlane/types/ice_types.h"
#include "platform/defaults.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace ViewerIce {
using Clock = std::chrono::system_clock;
inline constexpr std::chrono::seconds kFreshFor { 3000 };
/// Keeps a non-empty list as the newest; an empty one changes nothing. Any thread.
void store(const std::vector<parlane::IceServerRef>& servers, Clock::time_point now = Clock::now());
/// The kept list for a "wss://" URL (any case) while it is under 3000 s old; else empty.
std::vector<parlane::IceServerRef> servers(const std::string& url, Clock::time_point now = Clock::now());
/// The plain connect options with servers(url) as the extra ICE servers (logs how many URLs).
parlane::ConnectOptions connectOptions(const std::string& url);
/// Forgets the kept list (tests).
void reset();
} // namespace ViewerIce

namespace ViewerJoinIdentity {
inline constexpr const char* kInstallTagKey = "kovra.viewer.installTag";
/// Exactly 8 characters of 0-9 and A-F.
bool isValidPart(const std::string& text);
/// This install's tag, made and stored on first use (an invalid stored value is replaced).
std::string installTag(const platform::Defaults& defaults);
/// "mac-viewer-" + tag + "-" + 8 characters of a new UUID, + ".auto" for automatic joins.
std::string fresh(bool automatic, const platform::Defaults& defaults);
/// The token's "sub" when a non-empty string (unverified).
std::optional<std::string> identity(const std::string& token);
} // namespace ViewerJoinIdentity

namespace TokenExpiry {
/// The token's "exp" as Unix seconds (integer or fraction; unverified).
std::optional<double> exp(const std::string& token);
/// The candidate only when both expiries are readable and the candidate's is strictly later.
std::string newest(const std::string& current, const std::optional<std::string>& candidate);
} // namespace TokenExpiry

} // namespace kovra
