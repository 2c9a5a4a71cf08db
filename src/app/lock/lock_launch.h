#pragma once
// Wires Kovra Lock into the running app: the controller starts with the launch, the tray's lock
// rows and "kovradesktop://lock" links engage it, a person's quit is refused while it is up, and
// any quit gives the keyboard and mouse back first.

#include <QString>

#include <optional>

namespace kovra {

class AppShell;

/// Call from the shell's onApplicationReady.
void installHostLockLaunch(AppShell& shell);

/// The quit gate's answer: why a person's quit is refused now (the lock is up), or none.
std::optional<QString> hostLockQuitRefusal();

} // namespace kovra
