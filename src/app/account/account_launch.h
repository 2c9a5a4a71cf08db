// The account layer's part of the launch: its switches, the device identity read early, and the
// account session behind the readers the viewer and the host call.
#pragma once

namespace kovra {
class AppShell;
}

namespace kovra::account {

/// Attaches "--keychain-bound-selftest", reads the device identity before any service starts and
/// installs the account readers once the application exists.
void installAccountLaunch(AppShell& shell);

} // namespace kovra::account
