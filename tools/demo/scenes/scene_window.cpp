// A window teleported: A runs a test window; B's window picker (the View menu's Tarnwell entry,
// over the picture) opens it as a window of its own on B's display, showing the remote window; a
// click and typed text in it land in A's window; closing A's window gives B's card. Timed: the
// picker's click to the torn-off window's first picture, and the click latency through it.
#include "kovra_build_paths.h"
#include "scene_drive.h"
#include "scene_steps.h"

namespace kovra::scenes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Match = AccessibleControls::Match;

namespace {

constexpr const char* kTitle = "Teleported";
// The torn-off window is titled "<app> · <title>".
const std::string tornTitle = std::string(" · ") + kTitle;

} // namespace

SceneOutcome windowScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("window", options);
    if (!run.step(computers.bringUp()))
        return run.done();
    const std::string aDisplay = computers.display(Computer::A);
    const std::string bDisplay = computers.display(Computer::B);
    // B's menus are found on its accessibility bus.
    if (computers.sessionBus(Computer::B).isEmpty())
        return skippedFor(run.done(),
            "B's program has no accessibility bus to find its menus on (needs dbus-daemon and at-spi2-core)");
    std::string why;

    LineChild target;
    if (!run.step("a test window on A",
            target.start(KOVRA_TEST_WINDOW_PATH, { "--title", kTitle, "--size", "400x300" },
                clientEnvironment(aDisplay))
                && target.waitFor("ready ", 20s),
            "kovra-test-window did not show on A"))
        return run.done();
    uint32_t session = 0;
    if (!run.step(openSession(computers, &session)))
        return run.done();

    // The picker: the View menu's Tarnwell entry opens the window navigator over the picture;
    // a click on the test window's row opens it.
    AccessibleControls bControls(computers.sessionBus(Computer::B));
    bool opened = run.step("B's View menu opens the window picker",
        clickControl(bControls, bDisplay, "View", 20s, &why, "menu item")
            && clickControl(bControls, bDisplay, "Bring a Window Over", 5s, &why, "menu item", Match::prefix),
        why);
    if (!opened)
        xdotool(bDisplay, { "key", "Escape" });
    std::optional<uint32_t> torn;
    Clock::time_point openedAt;
    if (opened) {
        opened = run.step("the picker lists A's test window and opens it",
            clickControl(bControls, bDisplay, "test-window", 20s, &why, "push button", Match::contains), why);
        openedAt = Clock::now();
    }
    if (opened) {
        waitUntil([&] { return (torn = visibleWindowNamed(bDisplay, tornTitle)).has_value(); }, 60s);
        run.step("a window of its own on B", torn.has_value(),
            "no window titled \"…" + tornTitle + "…\" on B within 60 s");
    }
    std::optional<QRect> green;
    if (torn) {
        const bool shown = waitUntil(
            [&] { return (green = fieldOf(grabImage(bDisplay, *torn), testWindowGreen)).has_value(); }, 60s);
        if (run.step(
                "the torn-off window shows A's window", shown, "its picture never showed the test window"))
            run.figure("teleported window's first picture, picker click to picture (ms)",
                millis(openedAt, Clock::now()));
        run.picture(grabImage(bDisplay, *torn), "window-torn-off-on-b.png");
    }
    if (torn && green) {
        const auto frame = windowFrame(bDisplay, *torn);
        const QPoint aim = frame ? frame->topLeft() + green->center() : QPoint();
        xdotool(bDisplay, { "windowactivate", "--sync", QString::number(*torn) });
        clickLatencies(bDisplay, aim, target, 1);
        const auto latencies = clickLatencies(bDisplay, aim, target, kLatencyClicks);
        run.step(
            "a click in it lands in A's window", !latencies.empty(), "no press reached the test window on A");
        run.latencies("teleported window's input latency", latencies, kLatencyClicks);
        const size_t from = target.count();
        xdotool(bDisplay, { "type", "--delay", "80", "kovra" });
        const bool typed = waitUntil(
            [&] {
                target.read();
                return target.countOf("key ", from) >= 5;
            },
            15s);
        run.step("typed text lands in A's window", typed,
            std::to_string(target.countOf("key ", from)) + " of 5 keys reached the test window on A");
    }
    // A's window closes: B's window says so on its card.
    const size_t logFrom = computers.log(Computer::B).size();
    target.stop();
    if (torn) {
        // The card as the window shows it to the accessibility bus, or as B logs offering it (the
        // bridge can be late to list a label that was hidden when the window opened).
        const size_t from = logFrom;
        const bool card = waitUntil(
            [&] {
                return computers.log(Computer::B).find("offering the way out", from) != std::string::npos
                    || bControls.find("was closed on the other computer", "label", Match::contains)
                           .has_value();
            },
            30s);
        if (run.step("closing A's window gives B's card", card,
                "B's torn-off window shows no card saying the window was closed"))
            run.picture(grabImage(bDisplay, *torn), "window-card-on-b.png");
        // The person closes the torn-off window.
        run.step(computers.closeWindow(Computer::B, "kovra-test-window" + tornTitle));
    }
    computers.closeSessionOnB();
    return run.done();
}

} // namespace kovra::scenes
