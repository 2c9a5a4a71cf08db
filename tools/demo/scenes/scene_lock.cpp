// The lock: B's Session menu locks A. A's screen is covered (a grab of A's display no longer
// shows the test window), while B's picture still shows A's desktop and B's clicks still reach
// the test window on A; B's menu releases it. Then at A the tray panel's lock button engages it.
// Timed: engage and release (menu click to the cover's change on A's screen) and B's input
// latency to A with and without the lock.
#include "kovra_build_paths.h"
#include "scene_drive.h"
#include "scene_steps.h"

namespace kovra::scenes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The test window shows on `display` in `area`.
bool windowShows(const std::string& display, const QRect& area)
{
    return shareOf(grabImage(display), area, testWindowGreen) > 0.5;
}

// Opens B's Session menu and clicks the row whose name starts with `row`. The menu lists its rows
// as it opens, and the lock's rows only once B has heard A's host state (whether A is locked) and
// holds the floor. A's state reaches B with the handshake at B's join, and whenever B, not having
// heard A's displays, asks for the handshake; on a loaded machine it can come after the menu was
// first opened: a menu without the row is closed and opened again until the state has had time
// to come.
bool sessionMenu(
    AccessibleControls& controls, const std::string& display, const QString& row, std::string* why)
{
    constexpr int openings = 6;
    for (int open = 0; open < openings; ++open) {
        if (!clickControl(controls, display, "Session", 20s, why, "menu item"))
            return false;
        if (clickControl(controls, display, row, 5s, why, "menu item", AccessibleControls::Match::prefix))
            return true;
        xdotool(display, { "key", "Escape" });
    }
    if (why)
        *why = "B's Session menu never listed \"" + row.toStdString() + "…\" in " + std::to_string(openings)
            + " openings, each watched for 5 s (B has not heard A's host state, or B does not hold the "
              "floor); the last opening: "
            + *why;
    return false;
}

// Menu click to the moment A's screen no longer shows the test window (`covered`) or shows it again.
std::optional<double> timeUntilCover(
    const std::string& display, const QRect& area, bool covered, Clock::time_point from)
{
    std::optional<double> at;
    waitUntil(
        [&] {
            if (windowShows(display, area) != covered)
                at = millis(from, Clock::now());
            return at.has_value();
        },
        20s);
    return at;
}

// The column of the red bar sweeping across the test window's field in `area`, none when unseen.
std::optional<int> sweepAt(const QImage& image, const QRect& area)
{
    const int y = area.center().y();
    for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        if (qRed(p) > 150 && qGreen(p) < 70 && qBlue(p) < 70)
            return x;
    }
    return std::nullopt;
}

// Whether the test window's picture in `area` of `display` moves (its bar sweeps on): a live
// picture, not the last one from before the lock. Waited for as long as a loaded machine may take
// to bring B its next pictures.
bool picturesMove(const std::string& display, const QRect& area)
{
    std::optional<int> first;
    return waitUntil(
        [&] {
            const auto now = sweepAt(grabImage(display), area);
            if (!first)
                first = now;
            return now && first && *now != *first;
        },
        20s);
}

// The lock icon of the panel's bottom row: the left one of the two icons at its right end (the
// lock, then the settings gear), drawn light on the panel's dark ground; its centre in `panel`.
// The band holds the icons' row only: neither the version line under it nor the scrolled
// sections' text just above the row.
std::optional<QPoint> lockButtonIn(const QImage& panel)
{
    const QRect band(panel.width() - 75, panel.height() - 46, 67, 24);
    std::vector<int> lit(size_t(band.width()), 0);
    int top = band.bottom(), bottom = band.top();
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x <= band.right(); ++x) {
            if (x < 0 || y < 0 || x >= panel.width() || y >= panel.height())
                continue;
            if (qGray(panel.pixel(x, y)) > 110) {
                ++lit[size_t(x - band.left())];
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    // Runs of lit columns: the icons, left to right.
    std::vector<std::pair<int, int>> runs;
    for (int i = 0; i < int(lit.size()); ++i) {
        if (!lit[size_t(i)])
            continue;
        if (runs.empty() || i - runs.back().second > 3)
            runs.emplace_back(i, i);
        else
            runs.back().second = i;
    }
    if (runs.size() != 2 || bottom < top)
        return std::nullopt;
    return QPoint(band.left() + (runs[0].first + runs[0].second) / 2, (top + bottom) / 2);
}

} // namespace

SceneOutcome lockScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("lock", options);
    if (!run.step(computers.bringUp()))
        return run.done();
    const std::string aDisplay = computers.display(Computer::A);
    const std::string bDisplay = computers.display(Computer::B);
    // B's menus are found on its accessibility bus.
    if (computers.sessionBus(Computer::B).isEmpty())
        return skippedFor(run.done(),
            "B's program has no accessibility bus to find its menus on (needs dbus-daemon and at-spi2-core)");
    std::string why;

    // A plain X client on A for B's clicks to reach.
    LineChild target;
    if (!run.step("a test window on A",
            target.start(KOVRA_TEST_WINDOW_PATH, { "--title", "Lock target", "--size", "480x360" },
                clientEnvironment(aDisplay))
                && target.waitFor("ready ", 20s),
            "kovra-test-window did not show on A"))
        return run.done();
    uint32_t window = 0;
    if (!run.step(openSession(computers, &window)))
        return run.done();

    // Where the test window is on A and where B's picture shows it.
    std::optional<QRect> onA, onB;
    waitUntil([&] { return (onA = fieldOf(grabImage(aDisplay), testWindowGreen)).has_value(); }, 20s);
    waitUntil([&] { return (onB = fieldOf(grabImage(bDisplay), testWindowGreen)).has_value(); }, 60s);
    if (!run.step("B's picture shows A's test window", onA && onB,
            onA ? "B's screen never showed it" : "A's screen does not show it"))
        return run.done();
    run.step("B's picture of A is live", picturesMove(bDisplay, *onB),
        "the test window's bar stands still in B's picture");
    const PictureMap map { *onA, *onB };
    const QPoint aim = map.toB(onA->center());
    // The first click may only give B's window the focus.
    clickLatencies(bDisplay, aim, target, 1);
    const auto unlocked = clickLatencies(bDisplay, aim, target, kLatencyClicks);
    run.step("B's clicks reach A", !unlocked.empty(), "no press reached the test window on A");
    run.latencies("B's input latency to A, unlocked", unlocked, kLatencyClicks);

    AccessibleControls bControls(computers.sessionBus(Computer::B));
    bool engaged = false;
    const auto lockFrom = Clock::now();
    if (run.step("B's Session menu locks A", sessionMenu(bControls, bDisplay, "Lock ", &why), why)) {
        const auto took = timeUntilCover(aDisplay, *onA, true, lockFrom);
        engaged = took.has_value();
        if (run.step("A's screen is covered", engaged,
                "A's screen still shows the test window 20 s after the click"))
            run.figure("time to engage the lock, B's menu to A covered (ms)", *took);
    }
    if (engaged) {
        const QImage covered = grabImage(aDisplay);
        const bool bStillSees
            = waitUntil([&] { return windowShows(bDisplay, *onB); }, 10s) && picturesMove(bDisplay, *onB);
        const QImage live = grabImage(bDisplay);
        run.picture(sideBySide(covered, live), "lock-covered-a-beside-live-b.png");
        run.step("B's picture still shows A's desktop under the cover", bStillSees,
            windowShows(bDisplay, *onB) ? "B's picture of the test window under the cover stands still"
                                        : "B's picture shows the cover, not the test window beneath it");
        const auto locked = clickLatencies(bDisplay, aim, target, kLatencyClicks);
        run.step("B's clicks still reach A under the lock", !locked.empty(),
            "no press reached the test window on A while locked");
        run.latencies("B's input latency to A, locked", locked, kLatencyClicks);

        const auto releaseFrom = Clock::now();
        if (run.step("B's Session menu releases the lock",
                sessionMenu(bControls, bDisplay, "Release Kovra Lock", &why), why)) {
            const auto took = timeUntilCover(aDisplay, *onA, false, releaseFrom);
            if (run.step("A's screen shows its desktop again", took.has_value(),
                    "A's screen is still covered 20 s after the click"))
                run.figure("time to release the lock, B's menu to A uncovered (ms)", *took);
            engaged = !took.has_value();
        }
    }

    // At A: the tray panel's lock button.
    if (!engaged && !computers.trayHost()) {
        run.leftOut("the tray panel's lock button at A", computers.trayMissing());
    } else if (!engaged) {
        Area panel;
        std::optional<QPoint> button;
        if (run.step(computers.openPanel(&panel))) {
            // With B listed, the panel's bottom row shows as it opens, with nothing scrolled.
            const QImage shot = grabImage(aDisplay).copy(panel.x, panel.y, panel.width, panel.height);
            button = lockButtonIn(shot);
            run.picture(shot, "lock-a-panel.png");
            run.step("the tray panel shows its lock button", button.has_value(),
                "no lock icon at the right of the panel's bottom row");
        }
        const auto panelFrom = Clock::now();
        if (button && glass::fakeClick(aDisplay, panel.x + button->x(), panel.y + button->y(), 1)) {
            const auto took = timeUntilCover(aDisplay, *onA, true, panelFrom);
            engaged = took.has_value();
            if (run.step("the tray panel's lock button covers A", engaged,
                    "A's screen still shows the test window 20 s after the click"))
                run.figure("time to engage the lock, A's panel to A covered (ms)", *took);
        }
        computers.closePanel();
        if (engaged) {
            run.leftOut("the password typed at A's cover",
                "the cover takes the password only from A's own keyboard, which the lock floats off the X "
                "server; Xvfb has no keyboard device a script can type on (xdotool's keys come through "
                "XTEST, "
                "which the lock lets pass as posted input), and the running program checks the password "
                "against the system's kovra-lock service, with no setting to name the PAM test service. "
                "B's Session menu releases the lock instead");
            const auto releaseFrom = Clock::now();
            if (run.step("B's Session menu releases the lock A engaged",
                    sessionMenu(bControls, bDisplay, "Release Kovra Lock", &why), why)) {
                const auto took = timeUntilCover(aDisplay, *onA, false, releaseFrom);
                engaged = !took.has_value();
                run.step("A's screen shows its desktop again", took.has_value(),
                    "A's screen is still covered 20 s after the click");
            }
        }
    }
    target.stop();
    computers.closeSessionOnB();
    if (engaged)
        run.step("both computers as they were", false, "A's lock could not be released from B");
    return run.done();
}

} // namespace kovra::scenes
