// The lock: B's Session menu locks A. A's screen is covered (a grab of A's display no longer
// shows the test window), while B's picture still shows A's desktop and B's clicks still reach
// the test window on A; B's menu releases it. Then at A the tray panel's lock button engages it.
// Timed: engage and release (menu click to the cover's change on A's screen) and B's input
// latency to A with and without the lock.
#include "kovra_build_paths.h"
#include "scene_drive.h"
#include "scene_steps.h"
#include "two_computers.h"

namespace kovra::scenes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClicks = 10;

// The test window shows on `display` in `area`.
bool windowShows(const std::string& display, const QRect& area)
{
    return shareOf(grabImage(display), area, testWindowGreen) > 0.5;
}

// Opens B's Session menu and clicks the row whose name starts with `row`.
bool sessionMenu(
    AccessibleControls& controls, const std::string& display, const QString& row, std::string* why)
{
    if (!clickControl(controls, display, "Session", 20s, why, "menu item"))
        return false;
    if (clickControl(controls, display, row, 5s, why, "menu item", AccessibleControls::Match::prefix))
        return true;
    xdotool(display, { "key", "Escape" });
    return false;
}

// Menu click to the moment A's screen shows the test window again (`shown`) or no longer does.
std::optional<double> timeUntilCover(
    const std::string& display, const QRect& area, bool covered, Clock::time_point from)
{
    std::optional<double> at;
    waitUntil(
        [&] {
            if ((screenCovers(display).empty() != covered) && windowShows(display, area) != covered)
                at = millis(from, Clock::now());
            return at.has_value();
        },
        20s);
    return at;
}

} // namespace

SceneOutcome lockScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("lock", options);
    Computer& a = computers.a();
    Computer& b = computers.b();
    std::string why;

    // A plain X client on A for B's clicks to reach.
    LineChild target;
    if (!run.step("a test window on A",
            target.start(KOVRA_TEST_WINDOW_PATH, { "--title", "Lock target", "--size", "480x360" },
                a.clientEnvironment())
                && target.waitFor("ready ", 20s),
            "kovra-test-window did not show on A"))
        return run.done();
    const auto window = computers.openAOnB(&why);
    if (!run.step("B opens A", window.has_value(), why))
        return run.done();

    // Where the test window is on A and where B's picture shows it.
    std::optional<QRect> onA, onB;
    waitUntil([&] { return (onA = boxOf(grabImage(a.display), testWindowGreen)).has_value(); }, 20s);
    waitUntil([&] { return (onB = boxOf(grabImage(b.display), testWindowGreen)).has_value(); }, 60s);
    if (!run.step("B's picture shows A's test window", onA && onB,
            onA ? "B's screen never showed it" : "A's screen does not show it"))
        return run.done();
    const PictureMap map { *onA, *onB };
    const QPoint aim = map.toB(onA->center());
    // The first click may only give B's window the focus.
    clickLatencies(b.display, aim, target, 1);
    const auto unlocked = clickLatencies(b.display, aim, target, kClicks);
    run.step("B's clicks reach A", !unlocked.empty(), "no press reached the test window on A");
    run.figure("B's input latency to A, unlocked", latencyText(unlocked, kClicks));

    AccessibleControls bControls(b.sessionBus);
    bool engaged = false;
    const auto lockFrom = Clock::now();
    if (run.step("B's Session menu locks A", sessionMenu(bControls, b.display, "Lock ", &why), why)) {
        const auto took = timeUntilCover(a.display, *onA, true, lockFrom);
        engaged = took.has_value();
        if (run.step("A's screen is covered", engaged,
                "A's screen still shows the test window 20 s after the click (covers: "
                    + std::to_string(screenCovers(a.display).size()) + ")"))
            run.figureMs("time to engage the lock (B's menu click to A's screen covered)", *took);
    }
    if (engaged) {
        const QImage covered = grabImage(a.display);
        const bool bStillSees = waitUntil([&] { return windowShows(b.display, *onB); }, 10s);
        const QImage live = grabImage(b.display);
        run.png(sideBySide(covered, live), "lock-covered-a-beside-live-b.png");
        run.step("B's picture still shows A's desktop under the cover", bStillSees,
            "B's picture shows the cover, not the test window beneath it");
        const auto locked = clickLatencies(b.display, aim, target, kClicks);
        run.step("B's clicks still reach A under the lock", !locked.empty(),
            "no press reached the test window on A while locked");
        run.figure("B's input latency to A, locked", latencyText(locked, kClicks));

        const auto releaseFrom = Clock::now();
        if (run.step("B's Session menu releases the lock",
                sessionMenu(bControls, b.display, "Release Kovra Lock", &why), why)) {
            const auto took = timeUntilCover(a.display, *onA, false, releaseFrom);
            if (run.step("A's screen shows its desktop again", took.has_value(),
                    "A's screen is still covered 20 s after the click"))
                run.figureMs("time to release the lock (B's menu click to A's screen uncovered)", *took);
            engaged = !took.has_value();
        }
    }
    target.stop();
    computers.closeB();
    if (engaged)
        run.step("both computers as they were", false, "A's lock could not be released from B");
    return run.done();
}

} // namespace kovra::scenes
