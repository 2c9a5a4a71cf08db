// The kit's launch switches attached to the app shell's slots: "--permission-windowshot <dir>",
// "--permission-repair-legacy" (before the app starts its services) and "--permission-lint"
// (once it has finished launching, before any window), each configuring the kit for its run.
#pragma once

namespace kovra {

class AppShell;

void installPermissionKitSwitches(AppShell& shell);

} // namespace kovra
