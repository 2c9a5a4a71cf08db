// Quit without a tray: B has no tray host, so its home window is its way in and out. The home
// window's app menu carries Quit Kovra (Ctrl+Q); Ctrl+Q there ends B's program with nothing of it
// left running, and B starts again as the next scene finds it.
#include "scene_drive.h"
#include "scene_steps.h"
#include "support/process_tree.h"

namespace kovra::scenes {
namespace {

using namespace std::chrono_literals;

} // namespace

SceneOutcome quitScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("quit", options);
    if (!run.step(computers.bringUp()) || !run.step(computers.startB()))
        return run.done();
    const std::string bDisplay = computers.display(Computer::B);
    run.note("B's display has no tray host: nothing of B shows but its windows");

    // The person opens B's home window (a launch reaches the running copy).
    if (!run.step(computers.launchWith(Computer::B, { QStringLiteral("--devices") })))
        return run.done();
    const auto home = computers.findWindow(Computer::B, "Your Devices", 30s);
    if (!run.step("B's home window shows", home.has_value(), "no \"Your Devices\" window on B"))
        return run.done();
    // Its app menu lists Quit Kovra with its key.
    if (!computers.sessionBus(Computer::B).isEmpty()) {
        AccessibleControls controls(computers.sessionBus(Computer::B));
        std::string why;
        const bool menu = clickControl(controls, bDisplay, QStringLiteral("Kovra Desktop"), 10s, &why,
            QStringLiteral("menu item"), AccessibleControls::Match::prefix);
        const auto quitItem = menu ? controls.find(QStringLiteral("Quit Kovra"), QStringLiteral("menu item"),
                                  AccessibleControls::Match::prefix)
                                   : std::nullopt;
        run.step("the app menu carries Quit Kovra", quitItem.has_value(), menu ? "no Quit Kovra in it" : why);
        run.picture(grabImage(bDisplay), "quit-b-app-menu.png");
        xdotool(bDisplay, { QStringLiteral("key"), QStringLiteral("Escape") });
    } else {
        run.leftOut("the app menu carries Quit Kovra", "B has no accessibility bus to read its menus on");
    }

    const pid_t pid = pid_t(computers.programPid(Computer::B));
    const auto left = test::descendantsOf(pid);
    const auto asked = std::chrono::steady_clock::now();
    xdotool(bDisplay, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*home) });
    xdotool(bDisplay,
        { QStringLiteral("key"), QStringLiteral("--window"), QString::number(*home),
            QStringLiteral("ctrl+q") });
    const bool ended = waitUntil([&] { return !computers.running(Computer::B); }, 20s);
    if (run.step("Ctrl+Q ends B", ended, "B kept running 20 s after Ctrl+Q")) {
        run.figure(
            "Ctrl+Q to the program's end (s)", secondsBetween(asked, std::chrono::steady_clock::now()));
        int still = 0;
        for (const pid_t child : left)
            still += test::processFacts(child) ? 1 : 0;
        run.step(
            "nothing of B keeps running", still == 0, std::to_string(still) + " of its children still run");
        run.step("no window of B stays", !computers.findWindow(Computer::B, "Your Devices", 0ms).has_value(),
            "its home window is still on screen");
    }
    run.picture(grabImage(bDisplay), "quit-b-after.png");
    // As the next scene finds it: B running again.
    run.step(computers.startB());
    return run.done();
}

} // namespace kovra::scenes
