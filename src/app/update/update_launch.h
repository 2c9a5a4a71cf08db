// Wires the updater into kovra-desktop: its self-test switch, the "updater" launch step (settings,
// hooks, start, the relaunch countdown), the fleet update request, the install at quit
// ("update-install"), and the calls of the tray, the host panel,
// the host's "update-now" nudge and the unsigned-copy notice.
#pragma once

namespace kovra {

class AppShell;
class QuitSequence;

/// Before the run: the "--unsigned-notice-selftest" switch's job.
void installUpdaterSwitches(AppShell& shell);
/// The last quit step ("update-install"): a held build goes to the swap shim without a relaunch.
void fillUpdateInstallStep(QuitSequence& quit);
/// Once the application exists (the shell's onApplicationReady): the launch and quit steps.
void installUpdaterLaunch(AppShell& shell);

} // namespace kovra
