#pragma once
// "--kovra-lock-selftest": the host lock's decisions as named cases with fixed inputs, one
// "PASS <name>" or "FAIL <name>" line each, and the password check against the "kovra-lock" PAM
// service. Engages nothing, opens no window, writes no flag and registers nothing.

#include <functional>
#include <string>

namespace kovra {

class AppShell;

/// Runs every case through `check`; the number of failures.
int runLockSelftest(const std::function<void(const std::string& name, bool ok)>& check);
/// Prints the cases; 0 when all passed, 1 otherwise.
int lockSelftestCLI();
void installLockSelftestSwitch(AppShell& shell);

} // namespace kovra
