// The tray's self-tests and preview, run by launch switches inside the real app:
// "--menubar-selftest" (the icon, the panel and its reopen guard), "--menubar-toast-selftest"
// (the notice's contrast, placement, focus and timer) and "--menubar-toast-preview".
#pragma once

#include <QColor>

namespace kovra {

class AppShell;

/// Contrast ratio of two colours (WCAG relative luminance); an invalid colour has luminance 0.
double contrastRatio(const QColor& a, const QColor& b);

/// Attaches the three switches' jobs to their slots.
void attachMenuBarSwitches(AppShell& shell);

} // namespace kovra
