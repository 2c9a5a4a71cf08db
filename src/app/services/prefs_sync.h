// The account's preference document. Only the push of this device's tunnel intent exists yet,
// as a seam: the sender is installed by the part that talks to the account (none: nothing sent).
#pragma once

#include <functional>

namespace kovra {

struct PrefsSync {
    /// Sends this device's intent ("anywhereIntent" and its stamp) to the account; returns at once.
    static void pushDeviceState();
    /// Installs the sender (tests record with it); none removes it.
    static void setDeviceStateSender(std::function<void()> sender);
};

} // namespace kovra
