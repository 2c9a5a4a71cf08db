// Driving kovra-desktop from outside on Xvfb displays: programs started on a display, xdotool, the
// window manager's close, window geometry and the search of a shown picture for the host's frame.
#pragma once

#include "x_client.h"

#include <QProcess>
#include <QRect>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::platform {
class Defaults;
}

namespace kovra::test {

/// True when something accepts TCP connections on the loopback `port` within half a second.
bool portAnswersOnLoopback(uint16_t port);

/// A program on a display (no offscreen or Wayland platform), its output merged and kept. With
/// `ownProcessGroup` it leads a process group of its own under this process: a test that stops one
/// of its children (SIGSTOP) must not leave a stopped member in a group that is orphaned (as the
/// test's own group is when the runner's parent has gone), which the kernel answers with SIGHUP.
QProcess* startOn(const std::string& display, const QString& program, const QStringList& arguments,
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment(), bool ownProcessGroup = false);
/// Starts openbox on a display and returns once it has taken the screen (a window mapped before
/// that can stay unmanaged).
QProcess* startWindowManagerOn(const std::string& display);
/// The same on several displays at once: every manager starts, then each is waited for.
std::vector<QProcess*> startWindowManagersOn(const std::vector<std::string>& displays);
/// Runs `write` on the standard settings of the HOME that `env` names (this process's own HOME
/// and XDG folders are put back afterwards).
void writeSettingsUnder(
    const QProcessEnvironment& env, const std::function<void(const platform::Defaults&)>& write);
/// Terminates (then kills) the process and deletes it.
void endProcess(QProcess*& process);

/// The cards laid on a pane along one line of a grab (column `at` from the top when `down`, else
/// row `at` from the left): stretches of at least `minimum` pixels of one colour that is not the
/// line's most common one (the pane's), as (first, last) pixel pairs, in order.
std::vector<std::pair<int, int>> cardsAlong(
    const glass::WindowGrab& grab, bool down, int at, int minimum = 60);
/// The cards down column `x` of `window` as cardsAlong finds them on the screen, in the window's
/// own coordinates (as xdotool's --window takes them), once at least `atLeast` show (at most
/// `wait`; then whatever the last look saw).
std::vector<std::pair<int, int>> cardsDown(
    const std::string& display, uint32_t window, int x, size_t atLeast, std::chrono::milliseconds wait);

/// The dark pixels of the rows of `grab` that are mostly white: the ink of a line of text (the test
/// window's typed line) on its white field.
int inkOnWhiteRows(const glass::WindowGrab& grab);

/// One xdotool command on a display; its output, or none when it failed.
std::optional<std::string> xdotool(const std::string& display, const QStringList& arguments);
/// What a display's tray shows, for a failed wait on a tray icon: trayer's windows and every window
/// of class `windowClass` (mapped or not) with its place and size.
std::string trayReport(const std::string& display, const QString& windowClass);
/// Puts `text` on a display's clipboard as a person's copy there: a key (Shift) pressed first, then
/// xclip, which stays to serve the text; the caller ends it with endProcess.
QProcess* copyOnDisplay(const std::string& display, const std::string& text);
/// The text on a display's clipboard (xclip), "" when there is none.
std::string clipboardOf(const std::string& display);
/// The first viewable window whose names `matches` (to `maxDepth` levels, 0: all), looked for a few
/// times a second for up to `wait` (0: one look).
std::optional<uint32_t> firstWindowWhere(const std::string& display,
    const std::function<bool(const glass::WindowNames&)>& matches, std::chrono::milliseconds wait,
    int maxDepth = 0);
/// The first visible top-level window (or tab page, depth 2) titled `title`, looked for up to `wait`.
std::optional<uint32_t> findWindow(
    const std::string& display, const QString& title, std::chrono::milliseconds wait);
/// Asks the window manager to close `window`, as a task bar's close does. False when unreachable.
bool askWindowManagerToClose(const std::string& display, uint32_t window);
/// Sends `window` the WM_DELETE_WINDOW request itself, as a window manager passes a close on.
bool sendDeleteWindow(const std::string& display, uint32_t window);
/// The line a host logs when a pairing request brings its home window forward (its poll of the
/// waiting requests found one), the window that then covers the top left of its screen.
inline constexpr const char* kPairingRequestShownLine = "home: a pairing request came in";
/// The person at a host closes its home window, which a pairing request brought forward on its
/// This computer page over the pattern, and sees the pattern again: true once no such window shows and the
/// pattern's counter reads in the screen's corner (at most `wait`).
bool putAwayHostHome(const std::string& hostDisplay, std::chrono::milliseconds wait);
/// Where `window` sits on the screen and its size, as xdotool reads it.
std::optional<QRect> windowGeometry(const std::string& display, uint32_t window);
/// The frame the window manager drew around `window` (left, right, top, bottom, from
/// _NET_FRAME_EXTENTS); none when it has not said.
std::optional<std::array<uint32_t, 4>> frameExtents(const std::string& display, uint32_t window);
/// A person's click on the close button the window manager drew at the right end of `window`'s
/// title bar (xdotool). False when the window has no title bar to click.
bool clickTitleBarClose(const std::string& display, uint32_t window);

/// The host frame a shown picture matched: the mean difference where the window shows the frame
/// (differenceWhereShown) and the share of the part that does, the host-sized part and where.
struct PictureMatch {
    std::optional<double> difference;
    std::optional<glass::WindowGrab> shown;
    int x = 0, y = 0;
    int grabWidth = 0, grabHeight = 0;
    uint16_t counter = 0;
    double shownShare = 0;
    /// When no shown picture named a kept host frame: what the last look saw (the counter its
    /// picture held, if any, and the host counters kept then).
    std::string missed;
};
/// The closest host-sized part of `shown` whose pattern counter names one of `hostFrames`.
std::optional<PictureMatch> bestPlace(
    const glass::WindowGrab& shown, const std::map<uint16_t, glass::WindowGrab>& hostFrames);

/// A shown part is compared with its host frame in tiles of this many pixels a side: the window
/// draws its own bar, border and hints over parts of the picture, and a tile under them does not
/// show the frame.
inline constexpr int kMatchTile = 16;
/// A tile shows the host frame when it differs from it by less than this on average (as
/// glass::meanDifference).
inline constexpr double kTileClose = 12.0;
/// The least share of the tiles that must show the frame for the part to be the frame.
inline constexpr double kLeastShownShare = 0.65;
/// The mean difference of `part` from `host` over the tiles that show it, and their share of the
/// part; when too few show it, the mean difference of the tiles that do not (kTileClose or more).
std::pair<double, double> differenceWhereShown(const glass::WindowGrab& part, const glass::WindowGrab& host);
/// The difference (differenceWhereShown) under which a shown part is the host frame of the same
/// counter, as lossy video shows it.
inline constexpr double kCloseMatch = 6.0;

/// Grabs `hostDisplay` (on a thread of its own, keeping its latest frames) and what `grabShown`
/// gives until the shown picture matches a host frame closer than `close` (or `wait` passed); the
/// closest match seen, its difference taken where the window shows the frame
/// (differenceWhereShown). `grabShown` runs on the calling thread, between turns of its event loop.
PictureMatch matchHostPicture(const std::string& hostDisplay,
    const std::function<std::optional<glass::WindowGrab>()>& grabShown, double close,
    std::chrono::milliseconds wait);

} // namespace kovra::test
