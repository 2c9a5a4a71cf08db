// The tray: A's label in the tray shows sharing off, then ready, then viewed (B opens A), and a
// click on it opens the host panel under the icon.
#include "app/shell/brand.h"
#include "app/shell/theme_store.h"
#include "platform/defaults.h"
#include "scene_steps.h"
#include "screen_looks.h"

#include <QTemporaryDir>

namespace kovra::scenes {
namespace {

Colour colourOf(const QColor& c)
{
    return { uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue()) };
}

// What the tray icon shows, told by the colours the label paints: the ok dot while A shares and
// nobody views, the accent mark while someone does, neither while A does not share.
enum class Label { off, ready, viewed, unclear };

const char* nameOf(Label label)
{
    switch (label) {
    case Label::off:
        return "sharing off";
    case Label::ready:
        return "ready";
    case Label::viewed:
        return "viewed";
    case Label::unclear:
        break;
    }
    return "unclear";
}

struct LabelColours {
    Colour ok, accent;
};

Label labelOf(const glass::WindowGrab& icon, const LabelColours& colours)
{
    const GrabArea all { 0, 0, icon.width, icon.height };
    const bool okDot = pixelsNear(icon, all, colours.ok, 24) >= 3;
    const bool accent = pixelsNear(icon, all, colours.accent, 24) >= 3;
    if (okDot && !accent)
        return Label::ready;
    if (accent && !okDot)
        return Label::viewed;
    // Off: the mark alone (an icon of a few shades, not the tray's plain strip).
    if (!okDot && !accent && sampledColours(icon, 1) > 2)
        return Label::off;
    return Label::unclear;
}

} // namespace

SceneOutcome trayScene(TwoComputers& computers, const SceneOptions& options)
{
    SceneOutcome outcome;
    outcome.name = "tray";
    if (Step s = computers.bringUp(); !s.ok())
        return failedAt(outcome, s);
    if (!computers.trayHost())
        return skippedFor(outcome, computers.trayMissing());
    if (Step s = computers.startA(); !s.ok())
        return failedAt(outcome, s);

    // The label's colours as A paints them: its default theme's accent and the ok green.
    QTemporaryDir themeHome;
    const platform::Defaults themeSettings(
        std::filesystem::path(themeHome.path().toStdString()) / "theme.ini");
    ThemeStore theme(themeSettings);
    const LabelColours colours { colourOf(Brand::ok()), colourOf(theme.scheme().accent) };
    Label seen = Label::unclear;
    const auto labelBecomes = [&](Label wanted) {
        for (int look = 0; look < 50; ++look) {
            const auto icon = computers.trayIcon();
            const auto shot = icon ? computers.grab(Computer::A, *icon) : std::nullopt;
            seen = shot ? labelOf(*shot, colours) : Label::unclear;
            if (seen == wanted)
                return true;
            computers.pause(std::chrono::milliseconds(200));
        }
        return false;
    };
    const auto labelStep = [&](Label wanted) {
        return Step::failed(std::string("label ") + nameOf(wanted),
            std::string("A's tray icon shows ") + nameOf(seen) + " instead");
    };

    // Sharing off: the person stops it from the panel; the label has neither dot nor mark.
    if (Step s = computers.setSharing(false); !s.ok())
        return failedAt(outcome, s);
    if (!labelBecomes(Label::off))
        return failedAt(outcome, labelStep(Label::off));

    // A click opens the panel under the icon.
    const auto icon = computers.trayIcon();
    Area panel;
    if (Step s = computers.openPanel(&panel); !s.ok())
        return failedAt(outcome, s);
    if (!icon || panel.y < icon->bottom() - 1 || panel.y > icon->bottom() + 40 || panel.x > icon->centerX()
        || panel.x + panel.width < icon->centerX())
        return failedAt(outcome, Step::failed("open the panel", "A's panel did not open under the icon"));
    if (!keepPicture(outcome, options, "a-tray-panel.png", computers.grab(Computer::A, panel)))
        return failedAt(outcome, Step::failed("picture", "A's panel could not be written"));
    if (Step s = computers.closePanel(); !s.ok())
        return failedAt(outcome, s);

    // Ready: the person starts it again; the ok dot.
    if (Step s = computers.setSharing(true); !s.ok())
        return failedAt(outcome, s);
    if (!labelBecomes(Label::ready))
        return failedAt(outcome, labelStep(Label::ready));

    // Viewed: B opens A; the accent mark, and the dot again once B closed its window.
    if (Step s = computers.openAOnB(); !s.ok())
        return failedAt(outcome, s);
    if (!labelBecomes(Label::viewed))
        return failedAt(outcome, labelStep(Label::viewed));
    if (Step s = computers.closeSessionOnB(); !s.ok())
        return failedAt(outcome, s);
    if (!labelBecomes(Label::ready))
        return failedAt(outcome,
            Step::failed("label ready after the session",
                std::string("A's tray icon shows ") + nameOf(seen) + " instead"));
    return outcome;
}

} // namespace kovra::scenes
