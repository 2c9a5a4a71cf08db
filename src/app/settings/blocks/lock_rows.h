// The Kovra Lock block as rows: the mode, the idle minutes, the trusted networks with what this
// computer sees of its network right now, and Lock Now; with the rules for which trusted
// networks the current reading proves, which network "Trust This Network" would add, and the
// texts of the network rows. Pure.
#pragma once

#include "app/lock/lock_policy.h"
#include "app/lock/trust_decision.h"
#include "app/settings/blocks/block_rows.h"

#include <set>
#include <vector>

namespace kovra::settings {

struct LockOption {
    std::string tag;
    std::string title;
    std::string detail;
};
/// "always", "off", "trusted" with their titles and details.
const std::vector<LockOption>& lockModeOptions();
/// 1, 5, 15 and 30 as "1 min" … "30 min".
const std::vector<LockOption>& lockMinuteOptions();
/// "always" and "off" name those modes; any other tag is `trusted`.
KovraLockMode lockModeForTag(const std::string& tag);
/// The tag read as a decimal integer, or 5 when it is empty or not one.
long long lockMinutesForTag(const std::string& tag);

/// The ids of the trusted networks the reading shows this computer on: a link whose router MAC
/// is one of the network's and whose address lies in one of its ranges.
std::set<std::string> connectedNetworkIDs(
    const std::optional<KovraLockNetReading>& reading, const std::vector<KovraLockTrustedNetwork>& networks);
/// The entry "Trust This Network" adds: only while untrusted, with exactly one link, whose router
/// can be identified.
std::optional<KovraLockTrustedNetwork> trustableNetwork(
    const std::optional<KovraLockNetReading>& reading, const KovraLockTrust& trust);
/// The "This Mac right now" sentence.
std::string lockNowLine(const std::optional<KovraLockNetReading>& reading, const KovraLockTrust& trust,
    long long idleMinutes, bool trustable);
/// "<kind> · <ranges> · router <MACs>[ · connected now]".
std::string describeNetwork(const KovraLockTrustedNetwork& network, bool connected);

struct LockFacts {
    KovraLockMode mode = KovraLockMode::off;
    std::vector<KovraLockTrustedNetwork> networks;
    std::set<std::string> connected;
    std::string nowLine;
};
BlockGroup kovraLockRows(const LockFacts& facts);

} // namespace kovra::settings
