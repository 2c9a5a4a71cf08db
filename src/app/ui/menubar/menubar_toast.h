// The anchored notice: a small card hanging under the tray icon with a caret pointing at it. It
// never takes the keyboard nor activates the app, pauses while the pointer rests on it, goes away
// by itself after its lifetime, and a new notice replaces the old one at once.
#pragma once

#include "app/ui/reach_words.h"

#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace kovra {

/// The auto-start notice's texts (its action is "Turn it off").
namespace ReachabilityNoticeText {
inline constexpr const char* title = "This computer is reachable from your phone";
inline constexpr const char* message
    = "Kovra starts publishing the moment it opens, so your computer is ready when you pick up your phone. Only "
      "devices paired with it can connect, and this icon turns color while someone is actually viewing the "
      "screen.";
inline constexpr const char* footnote = "Change it any time in Settings.";
inline constexpr const char* action = "Turn it off";
/// The texts when the host listens on loopback alone: no phone reaches it, and the message is
/// followed by where that is set (ui::kHereAloneShort, a clause).
inline constexpr const char* loopbackTitle = "Sharing is on, reachable only from this computer";
inline constexpr const char* loopbackMessage
    = "Kovra starts publishing the moment it opens. No phone or other device can connect, and this icon "
      "turns color while someone is actually viewing the screen.";
struct Words {
    const char* title;
    const char* message;
    const char* where = nullptr; ///< a clause said as a sentence after the message, or none
};
/// The title and message true for where the host listens.
constexpr Words wordsFor(bool loopbackOnly)
{
    return loopbackOnly ? Words { loopbackTitle, loopbackMessage, ui::kHereAloneShort }
                        : Words { title, message };
}
} // namespace ReachabilityNoticeText

/// Where the notice goes, in y-up screen space: its left edge, the top of the caret row, and the
/// caret's apex measured from the left edge.
struct NoticePlacement {
    double left = 0;
    double top = 0;
    double caretX = 0;
    bool operator==(const NoticePlacement&) const = default;
};

/// The placement for an anchor (the tray icon's frame, y up; none: the fallback near the top
/// right) on a screen whose visible frame is `visible` (y up).
NoticePlacement noticePlacement(const std::optional<QRectF>& anchor, const QRectF& visible);

/// Where a notice `frame` (y down) goes so it covers none of the app's own `windows` on `screen`:
/// where it is when it covers none, else just below them, left or right of them, the first of
/// those that is free; none when no place is (the notice then goes rather than cover a window).
std::optional<QRect> clearOfWindows(const QRect& frame, const std::vector<QRect>& windows, const QRect& screen);

/// A lifetime from `KOVRA_TOAST_SECONDS`' text: `fallback` when absent, not a number, not finite or
/// not positive; at most one day.
double toastSeconds(const QByteArray& text, double fallback);

/// Main thread only.
class MenuBarToast : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 330;
    static constexpr double kDefaultSeconds = 12;

    struct Action {
        QString title;
        std::function<void()> handler;
    };

    static MenuBarToast& shared();

    /// The tray icon's frame (global, y down), when there is one; set by the tray's installer.
    std::function<std::optional<QRect>()> anchor;

    /// Puts a notice up (replacing any at once); false when no screen could hold it.
    bool show(const QString& title, const QString& message, const std::optional<QString>& footnote,
        const std::optional<Action>& action, std::optional<double> seconds = std::nullopt);
    /// Takes the notice away (faded when `animated`); nothing but the timer without one.
    void dismiss(bool animated);

    /// The notice up now (null when none; a fading one is no longer held).
    QWidget* window() const { return window_; }
    /// 12 s, or `KOVRA_TOAST_SECONDS`.
    static double defaultDuration();
    /// The lifetime of the current notice.
    double pendingInterval() const { return pendingInterval_; }
    bool timerRunning() const { return timer_.isActive(); }

private:
    MenuBarToast();
    void arm();
    void followAnchor();
    /// Moves the notice off the app's own windows (it goes when no place is free).
    void keepClear();

    QTimer timer_;
    QTimer follow_;
    int followTicks_ = 0;
    std::optional<QRect> placedAnchor_;
    QRect resting_; ///< where the notice stands once its slide-in is over
    QPointer<QWidget> window_;
    double pendingInterval_ = kDefaultSeconds;
};

} // namespace kovra
