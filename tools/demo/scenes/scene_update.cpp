// The update-ready card: the updater tells A a newer version is out (the setting its watch reads
// changes, as the updater's hook writes it), A's card opens by itself in the app's own look with
// the version and its two buttons, and Escape, the person's Later, puts it away. (A runs from the
// build folder, which installs nothing, so its card offers the check; a held build's card offers
// Install Now, as the updater's own tests show on an installed copy.)
#include "platform/defaults.h"
#include "scene_drive.h"
#include "scene_steps.h"

#include <filesystem>

namespace kovra::scenes {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion = "99.0.0";

} // namespace

SceneOutcome updateScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneRun run("update", options);
    if (!run.step(computers.bringUp()) || !run.step(computers.startA()))
        return run.done();
    const std::string aDisplay = computers.display(Computer::A);
    const platform::Defaults settings(std::filesystem::path(computers.home(Computer::A).toStdString())
        / "config/KovraDesktop/KovraDesktop.ini");
    settings.setString("kmm.pendingUpdate", kVersion);
    const std::string title = std::string("Kovra ") + kVersion + " is";
    const auto card = computers.findWindow(Computer::A, title, 30s);
    const bool opened
        = run.step("A's update card opens by itself", card.has_value(), "no card on A's display");
    if (opened) {
        run.picture(grabImage(aDisplay), "update-a-card.png");
        run.picture(grabImage(aDisplay, *card), "update-a-card-window.png");
        xdotool(
            aDisplay, { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(*card) });
        xdotool(aDisplay, { QStringLiteral("key"), QStringLiteral("Escape") });
        const bool gone
            = waitUntil([&] { return !computers.findWindow(Computer::A, title).has_value(); }, 10s);
        run.step("Escape (Later) puts it away", gone, "the card stayed on A's display");
    }
    // As the next scene finds A: nothing announced.
    settings.setString("kmm.pendingUpdate", "");
    return run.done();
}

} // namespace kovra::scenes
