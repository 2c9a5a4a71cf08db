// The settings window driven as a person drives it on an Xvfb display (under a window manager or
// none): opened with the app menu's keys (Meta+,) over a window of kovra-desktop, a search typed into
// it, and the switch of the row it found spotted in a grab of the window and clicked (xdotool).
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

/// The first visible window whose title (WM_NAME) matches the regular expression `pattern` in any
/// case, looked for up to `wait`.
std::optional<uint32_t> windowMatching(
    const std::string& display, const QString& pattern, std::chrono::milliseconds wait);
/// The visible windows of kovra-desktop (its WM_CLASS instance), top-level windows first.
std::vector<uint32_t> kovraWindows(const std::string& display);
/// A person's left click at `onScreen` (xdotool).
bool clickOnScreen(const std::string& display, QPoint onScreen);
/// True while kovra-desktop's one-time notice (a small window of its own at the top right of a
/// screen `screenWidth` wide) is up, over what lies there.
bool kovraNoticeUp(const std::string& display, int screenWidth);
/// Waits for that notice (said in the log before it maps) to come up, up to 10 s, then to go, up
/// to 40 s; false when it stayed.
bool kovraNoticeCameAndWent(const std::string& display, int screenWidth);

/// A settings window opened by its keys: its X window, where it is and how long it took to show.
struct OpenedSettings {
    uint32_t window = 0;
    QRect frame;
    std::chrono::milliseconds took {};
};
/// "Settings…" of the app menu by its keys (Meta+,) from `appWindow`, brought to the front and given a
/// second to draw; none when no window named "Settings…" came within 30 s.
std::optional<OpenedSettings> openSettingsByKeys(const std::string& display, uint32_t appWindow);

/// The switch of the first row in a grab of the settings window: the knob, the first band of
/// bright pixels (every channel above 200, no wider than 40 pixels a row) in the right quarter
/// of the window's top third; none when that band has 10 pixels or fewer.
std::optional<QPoint> firstRowSwitch(const QImage& window);
/// A point inside the sidebar's search box in a grab of the settings window: down the sidebar's
/// right part, the first band of 12 or more rows of one colour other than the sidebar's own.
std::optional<QPoint> settingsSearchBox(const QImage& window);

/// Types `query` into the search box of the settings window at `settings` (the box clicked and
/// emptied first), waits for the window's line saying what it shows (in `appLog`, the app's output
/// so far) and for its picture to hold still, then switches on the switch of the first row found.
/// Empty when clicked, else which step failed.
std::string switchOnFoundRow(const std::string& display, const OpenedSettings& settings, const QString& query,
    const std::function<std::string()>& appLog);

} // namespace kovra::test
