// The ribbon of B's session window, used from outside: its picture chip names the tier, its
// keyboard chip opens the capture panel whose tiles change the level, and the tray hides the
// ribbon into a corner button whose menu shows it again.
#include "scene_drive.h"
#include "scene_steps.h"

namespace kovra::scenes {

using namespace std::chrono_literals;
using Match = AccessibleControls::Match;

SceneOutcome ribbonScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("ribbon", options);
    if (!run.step(computers.bringUp()))
        return run.done();
    if (computers.sessionBus(Computer::B).isEmpty())
        return skippedFor(run.done(),
            "B's program has no accessibility bus to find its ribbon on (needs dbus-daemon and "
            "at-spi2-core)");
    uint32_t window = 0;
    if (!run.step(openSession(computers, &window)))
        return run.done();
    const std::string bDisplay = computers.display(Computer::B);
    AccessibleControls b(computers.sessionBus(Computer::B));
    std::string why;
    // The window as the screen shows it, its popups included (a grab of the window alone has
    // them black).
    const auto windowShot = [&] {
        const QImage screen = grabImage(bDisplay);
        const auto frame = windowFrame(bDisplay, window);
        return frame ? screen.copy(*frame) : screen;
    };
    const auto shows = [&](const QString& name, Match match = Match::exact) {
        return waitUntil([&] { return b.find(name, {}, match).has_value(); }, 20s);
    };

    run.step("B's ribbon shows the picture chip", shows("Picture quality: ", Match::prefix),
        "no control named \"Picture quality: …\" on B");

    // The keyboard chip opens the panel under it; a tile sets the level, the chip names it, and
    // the panel stays. The panel is a popup, which the accessibility bus does not list: its tiles
    // are clicked where its fixed layout puts them under the chip (the first row: "Typing only",
    // "System keys") and judged by the chip's name and B's log.
    std::optional<QRect> chip;
    const auto findChip = [&] {
        return waitUntil(
            [&] { return (chip = b.find("Keyboard capture: ", {}, Match::prefix)).has_value(); }, 20s);
    };
    const auto tile = [&](int column) {
        return QRect(chip->left() + 20 + column * 137, chip->bottom() + 4 + 34, 100, 44);
    };
    if (run.step("B's ribbon shows the keyboard chip", findChip(),
            "no control named \"Keyboard capture: …\" on B")) {
        // The first click may only give B's window the focus: the chip is clicked again then.
        bool set = false;
        for (int attempt = 0; attempt < 2 && !set; ++attempt) {
            if (!findChip() || !clickCentre(bDisplay, *chip))
                break;
            computers.pause(700ms);
            const size_t from = computers.logMark(Computer::B);
            set = clickCentre(bDisplay, tile(0))
                && computers.waitForLog(Computer::B, "systemkeytap: setLevel", 5s, from)
                && shows("Keyboard capture: Typing only");
            if (!set)
                xdotool(bDisplay, { "key", "Escape" });
        }
        if (run.step("B's keyboard chip opens the panel, whose \"Typing only\" tile sets the level", set,
                "the chip does not say \"Typing only\" after the tile's click"))
            run.picture(windowShot(), "ribbon-capture-panel-on-b.png");
        // Typing only again after: the menus below are chosen with keys that must stay here.
        run.step("the panel stays open: its \"System keys\" tile sets the level, then \"Typing only\"",
            clickCentre(bDisplay, tile(1)) && shows("Keyboard capture: System keys")
                && clickCentre(bDisplay, tile(0)) && shows("Keyboard capture: Typing only"),
            "the chip does not follow the next tiles' clicks");
        xdotool(bDisplay, { "key", "Escape" });
        computers.pause(300ms);
    }

    // The picture chip's menu picks another tier: its third row, "Balanced (1920)", chosen from
    // the keyboard (the menu is a popup too); the chip names the tier and A takes it.
    // Counted, not found after a mark: A's log joins more than one stream. (A caps the 1920 tier
    // at its own 1280-wide screen, so the line's figures are A's.)
    const auto qualityLinesOnA = [&] {
        const std::string log = computers.log(Computer::A);
        size_t count = 0;
        for (size_t at = log.find("quality: maxDim="); at != std::string::npos;
             at = log.find("quality: maxDim=", at + 1))
            ++count;
        return count;
    };
    const size_t before = qualityLinesOnA();
    run.step("the picture chip's menu sets the tier",
        clickControl(b, bDisplay, "Picture quality: ", 10s, &why, {}, Match::prefix)
            && (computers.pause(500ms), xdotool(bDisplay, { "key", "Down", "Down", "Down", "Return" }))
            && shows("Picture quality: Balanced", Match::prefix),
        why.empty() ? "the chip does not say \"Balanced\" after the pick" : why);
    run.step("A takes the tier picked on B", waitUntil([&] { return qualityLinesOnA() > before; }, 10s),
        "A's log has no new quality line after the pick");

    // The tray hides the ribbon into the corner button; its menu brings the ribbon back. Both
    // menus are popups too, whose last rows ("Hide the Ribbon (Kovra button in a corner)", "Show
    // the Ribbon") are chosen from the keyboard.
    const auto lastRow = [&] {
        computers.pause(500ms);
        return xdotool(bDisplay, { "key", "Up", "Return" });
    };
    const QString puck = QString::fromStdString(computers.nameOfA()) + " session controls";
    if (run.step("the tray hides the ribbon",
            clickControl(b, bDisplay, "More", 20s, &why) && lastRow() && shows(puck),
            why.empty() ? "no corner button named \"" + puck.toStdString() + "\" showed" : why)) {
        run.picture(windowShot(), "ribbon-corner-button-on-b.png");
        run.step("the corner button's menu shows the ribbon again",
            clickControl(b, bDisplay, puck, 10s, &why) && lastRow()
                && shows("Picture quality: ", Match::prefix),
            why.empty() ? "the ribbon did not come back" : why);
    }
    run.step(computers.closeSessionOnB());
    return run.done();
}

} // namespace kovra::scenes
