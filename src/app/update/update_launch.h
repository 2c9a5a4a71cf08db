// Wires the updater into kovra-desktop: its self-test switch, the "updater" launch step (settings,
// hooks, start), the install at quit ("update-install"), and the calls of the tray, the host panel,
// the host's "update-now" nudge and the unsigned-copy notice.
#pragma once

namespace kovra {

class AppShell;

/// Before the run: the "--unsigned-notice-selftest" switch's job.
void installUpdaterSwitches(AppShell& shell);
/// Once the application exists (the shell's onApplicationReady): the launch and quit steps.
void installUpdaterLaunch(AppShell& shell);

} // namespace kovra
