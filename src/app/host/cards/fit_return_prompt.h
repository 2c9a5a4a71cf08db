// The small floating card for the person who comes back to a host whose screen a viewer's device
// reshaped: "Welcome back" with "Keep it" and "Put my screen back" while the fit screen is in
// force, or a notice that the displays are already back (closes itself after 8 seconds). It
// stays above other windows, takes no focus and sits 20 points in from the right and 12 below
// the top of the primary screen's usable area. It decides nothing: the actions come from the
// caller. Every call may come from any thread; the work runs on the main thread in call order.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

namespace kovra {

namespace FitReturnPrompt {
using Action = std::function<void()>;
/// Shows the welcome-back prompt unless a card is already up.
void show(const QString& deviceWord, Action putBack, Action keep);
/// Replaces any card with the displays-are-back notice.
void showReturned(const QString& deviceWord, Action endSession);
void dismiss();
/// The card on screen, or nullptr (main thread).
QWidget* panel();
/// How long the notice stays (8 s; tests shorten it).
void setNoticeLifetime(std::chrono::milliseconds lifetime);
/// "computer" for a viewer on another computer ("mac-viewer", "lan-viewer", "cable-viewer",
/// "rail-viewer" identities), else "tablet".
QString deviceWord(const QString& identity);
} // namespace FitReturnPrompt

} // namespace kovra
