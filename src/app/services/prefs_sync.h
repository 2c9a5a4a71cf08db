// The account's preference document. Only the pushes of this device's tunnel intent and of the
// host lock's policy exist yet, as seams: the sender is installed by the part that talks to the account
// (none: nothing sent).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kovra {

struct PrefsSync {
    /// Sends this device's intent ("anywhereIntent" and its stamp) to the account; returns at once.
    static void pushDeviceState();
    /// Installs the sender (tests record with it); none removes it.
    static void setDeviceStateSender(std::function<void()> sender);
    /// Sends the host lock's policy (its JSON and its stamp in ms since 1970); returns at once.
    static void pushLockPolicy(const std::string& json, std::int64_t updatedAt);
    using LockPolicySender = std::function<void(const std::string&, std::int64_t)>;
    static void setLockPolicySender(LockPolicySender sender);
};

} // namespace kovra
