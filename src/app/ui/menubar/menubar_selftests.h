// The tray's self-tests and preview, run by launch switches inside the real app:
// "--menubar-selftest" (the icon, the panel and its reopen guard), "--menubar-toast-selftest"
// (the notice's contrast, placement, focus and timer) and "--menubar-toast-preview".
#pragma once

#include <QColor>

namespace kovra {

class AppShell;

/// "--menubar-selftest": the status item's label is drawn, its panel opens as a popover with a real
/// size, closes on an outside click and is released, and the reopen guard refuses at once.
namespace MenuBarSelfTest {
/// Schedules the checks; the last ends the process with 0 when none failed, else 1.
int start(AppShell& shell);
} // namespace MenuBarSelfTest

/// "--menubar-toast-selftest" and "--menubar-toast-preview": the anchored notice's contrast,
/// placement, focus and timer, and the notice shown for a person to look at.
namespace MenuBarToastSelfTest {
/// Contrast ratio of two colours (WCAG relative luminance); an invalid colour has luminance 0.
double ratio(const QColor& a, const QColor& b);
/// Runs the checks; ends the process with 0 when none failed, else 1.
int start(AppShell& shell);
/// Shows the auto-start notice (KOVRA_TOAST_SECONDS, default 20) and ends with 0.
int preview(AppShell& shell);
} // namespace MenuBarToastSelfTest

/// Attaches the three switches' jobs to their slots.
void attachMenuBarSwitches(AppShell& shell);

} // namespace kovra
