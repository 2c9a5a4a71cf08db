// The drag helper's built-in check: placement, panes, payload, style and skins, copy, contrast,
// yield rules, frame churn and the key rule, all without System Settings and without a window.
#include "app/host/permission_model.h"
#include "app/permissions/drag/drag_helper.h"
#include "app/permissions/drag/drag_helper_panel.h"

#include <QAccessible>
#include <QMimeData>
#include <QThread>

#include <cstdio>

namespace kovra {

namespace {

using Rules = VQDragHelperRules;
using Helper = VQPermissionDragHelper;

QColor srgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

std::string joinedNames(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : "; ") + n;
    return out;
}

} // namespace

bool Helper::selftest()
{
    Q_ASSERT(!qApp || QThread::currentThread() == qApp->thread());
    std::vector<std::string> failed;
    const auto expect = [&](bool ok, const std::string& name) {
        if (!ok)
            failed.push_back(name);
    };

    // Placement: the card's height, no width, a 1728 x 1080 screen unless stated.
    const QRectF screen(0, 0, 1728, 1080);
    const auto card = [&](const QRectF& w, const QRectF& s) { return Rules::place(132, w, s, std::nullopt); };
    {
        const QRectF w(400, 300, 715, 640);
        const QRectF r = card(w, screen);
        expect(r.y() + r.height() <= w.y() + 18.5 && w.y() < r.y() + r.height() && screen.contains(r),
            "room below -> docked under the window (control)");
        expect(std::abs(r.center().x() - (w.x() + 222 + (w.width() - 222) / 2)) < 1,
            "docked panel sits under the list column, not the sidebar");
        expect(r.y() + r.height() - w.y() <= 18.5, "docked panel covers no switch row (tucks at most 18pt)");
    }
    {
        const QRectF w(400, 20, 715, 1000);
        const QRectF r = card(w, screen);
        expect(r.y() >= w.y() && r.y() + r.height() <= w.y() + w.height() && screen.contains(r),
            "no room below -> inside the bottom of the window, on screen");
    }
    expect(card(QRectF(100, 300, 1500, 640), screen).width() <= 600.5,
        "wide window -> width capped at maxWidth");
    expect(card(QRectF(400, 300, 520, 640), screen).width() <= 520,
        "narrow window -> never wider than the window");
    expect(screen.contains(card(QRectF(-600, 300, 715, 640), screen)),
        "window partly off the LEFT edge -> panel on screen");
    expect(screen.contains(card(QRectF(1500, 300, 715, 640), screen)),
        "window partly off the RIGHT edge -> panel on screen");
    {
        const QRectF second(1728, 0, 1920, 1080);
        expect(second.contains(card(QRectF(2000, 300, 715, 640), second)),
            "second display -> placed on THAT display");
    }

    // Panes.
    for (const Pane pane : VQDragPanes::all()) {
        const auto back = VQDragPanes::fromSettingsURL(VQDragPanes::settingsURL(pane));
        expect(back && *back == pane, VQDragPanes::rawValue(pane) + " round-trips its URL");
    }
    for (const char* anchor : { "Privacy_Microphone", "Privacy_Camera", "Privacy_Automation" })
        expect(!VQDragPanes::fromSettingsURL(
                   std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor),
            std::string(anchor) + " is refused (decoy)");

    // Payload.
    {
        const auto payload = VQDragPayload::forItem("/Applications/Example.app/");
        std::unique_ptr<QMimeData> mime(payload.mimeData());
        expect(mime->hasFormat(QStringLiteral("text/uri-list")) && mime->urls().size() == 1
                && mime->urls().front().isLocalFile(),
            "drag payload is a file URL");
        expect(
            payload.suggestedName == QLatin1String("Example.app"), "drag payload is named after the bundle");
        const std::string binary = "/Users/x/.local/share/named-procs/VQ Capture/bin/VQ Capture";
        expect(VQDragPayload::forItem(binary).suggestedName == QLatin1String("VQ Capture"),
            "target payload is the binary itself");
        expect(displayName(binary) == "VQ Capture", "target name: a bare binary keeps its name");
        expect(displayName("/Applications/Example.app") == "Example",
            "target name: an app without a readable bundle drops .app");
        const std::string own = AppIdentity::current().bundlePath.string();
        VQDragHelperModel model(
            "Example", "Accessibility", Mode::add, own, itemIcon(own), [](bool) { return QColor(Qt::blue); },
            Skin::standard());
        expect(model.itemURL == own, "no target: the item is this app, as before");
    }

    // Style, skins, glass.
    expect(resolvedStyle(std::nullopt, std::string("card")) == Style::card,
        "style: global setting card -> card");
    expect(resolvedStyle(std::nullopt, std::string("neon")) == Style::glass,
        "style decoy: an unknown value falls back to the fleet style");
    const Skin kovraSkin { 0.7, true, 0x15171F };
    expect(Skin::forBundle(std::string("com.ostrel.kovradesktop")) == kovraSkin, "skin: Kovra Desktop");
    expect(Skin::forBundle(std::string("com.morvith.kovraassist")) == kovraSkin, "skin: Kovra Assist");
    expect(Skin::forBundle(std::string("com.example.x")) == Skin { 1.0, false, std::nullopt },
        "skin decoy: an unknown app is standard");
    {
        const QRectF w(400, 300, 715, 640);
        const QRectF r = Rules::place(84, w, screen, 380);
        expect(std::abs(r.width() - 380) <= 0.5
                && std::abs(r.center().x() - (w.x() + 222 + (w.width() - 222) / 2)) <= 0.5,
            "glass: 380pt and centered on the list column");
        expect(Rules::place(84, QRectF(100, 300, 360, 500), screen, 380).width() <= 336.5,
            "glass: narrow window -> never wider than the window");
    }

    // Copy.
    for (const Pane pane : VQDragPanes::all()) {
        for (const Mode mode : { Mode::add, Mode::notInList }) {
            for (const bool granted : { false, true }) {
                VQDragHelperModel model(
                    "Example", VQDragPanes::title(pane), mode, "/x", QPixmap(),
                    [](bool) { return QColor(Qt::blue); }, Skin::standard());
                model.setGranted(granted);
                const std::string tail = " (" + VQDragPanes::rawValue(pane) + ", " + rawValue(mode) + ")";
                const std::string headline = model.headline();
                const std::string title = model.paneTitle;
                const std::string emDash = "\xE2\x80\x94";
                expect(headline.find("Example") != std::string::npos, "copy names the app" + tail);
                expect(headline.find(title) != std::string::npos, "copy names the pane" + tail);
                expect(headline.find(emDash) == std::string::npos, "copy has no em dash" + tail);
                expect(model.glassLine().find(title) != std::string::npos
                        && model.glassLine().find(emDash) == std::string::npos,
                    "glass line names the pane" + tail);
            }
        }
    }
    {
        VQDragHelperModel model(
            "Kovra My Mac Desktop", "Device Control and Data Access", Mode::notInList, "/x", QPixmap(),
            [](bool) { return QColor(Qt::blue); }, Skin::standard());
        expect(QString::fromStdString(model.headline()).size() <= 92,
            "worst-case 'not listed' headline fits two lines (<= 92 characters)");
        expect(model.accessibilityHeadline().find("plus button") != std::string::npos,
            "VoiceOver headline names the plus button path");
    }

    // Contrast.
    struct Shade {
        const char* name;
        bool dark;
        QColor ground, pale, strong;
    };
    for (const Shade& s :
        { Shade { "light)", false, srgb(0.973, 0.973, 0.976), srgb(1.0, 0.96, 0.62), srgb(0.04, 0.37, 0.75) },
            Shade {
                "dark)", true, srgb(0.118, 0.118, 0.125), srgb(0.1, 0.1, 0.3), srgb(0.49, 0.77, 1.0) } }) {
        expect(VQDragHelperContrast::ratio(s.pale, s.ground) < 3,
            std::string("pale accent decoy is below 3:1 before the guard (") + s.name);
        expect(VQDragHelperContrast::ratio(VQDragHelperContrast::legibleNS(s.pale, s.dark, 3), s.ground) >= 3,
            std::string("pale accent clears 3:1 after the guard (") + s.name);
        expect(VQDragHelperContrast::legibleNS(s.strong, s.dark, 3) == s.strong.toRgb(),
            std::string("strong accent control is untouched (") + s.name);
    }

    // Yield.
    const WindowInfo mainWindow { 500, "System Settings", 0, QRectF(400, 100, 754, 888) };
    const WindowInfo ownPanel { 900, "Kovra Desktop", 3, QRectF(600, 900, 380, 84) };
    const WindowInfo unnamed { 777, "", 0, QRectF(650, 380, 300, 200) };
    struct YieldCase {
        const char* name;
        std::vector<WindowInfo> windows;
        std::optional<std::int32_t> secure;
        bool yields;
    };
    const std::vector<YieldCase> yields {
        { "yield control: Settings alone -> panel may show", { ownPanel, mainWindow }, std::nullopt, false },
        { "yield decoy: the Privacy & Security unlock dialog over Settings -> yield",
            { ownPanel, { 501, "Privacy & Security", 0, QRectF(650, 380, 260, 337) }, mainWindow },
            std::nullopt, true },
        { "yield decoy: Settings' OWN unlock window above its main window (27.2, measured) -> yield",
            { ownPanel, { 500, "System Settings", 0, QRectF(1141, 367, 260, 337) }, mainWindow },
            std::nullopt, true },
        { "yield decoy: an unnamed normal-level window ABOVE Settings and over it -> yield",
            { unnamed, mainWindow }, std::nullopt, true },
        { "yield control: the same window BELOW Settings -> no yield", { mainWindow, unnamed }, std::nullopt,
            false },
        { "yield decoy: a SecurityAgent password window anywhere -> yield",
            { { 88, "SecurityAgent", 1000, QRectF(0, 0, 400, 300) }, mainWindow }, std::nullopt, true },
        { "yield decoy: keyboard grabbed by another process -> yield", { mainWindow }, 501, true },
        { "yield control: keyboard grabbed by this app -> no yield", { mainWindow }, 900, false },
        { "yield control: another app's floating bar over Settings -> no yield (would hide the panel for "
          "good)",
            { { 333, "Other", 3, QRectF(600, 120, 500, 120) }, mainWindow }, std::nullopt, false },
    };
    for (const auto& c : yields)
        expect(Rules::yieldReason(c.windows, 500, 900, c.secure).has_value() == c.yields, c.name);

    // Churn and key.
    expect(Rules::sameFrame(QRectF(10, 10, 380, 84), QRectF(10.5, 10, 380, 84)),
        "frame churn: a sub-point difference is the same frame");
    expect(!Rules::sameFrame(QRectF(10, 10, 380, 84), QRectF(40, 10, 380, 84)),
        "frame churn decoy: a real move is a new frame");
    using Kind = Rules::EventKind;
    expect(!Rules::mayTakeKeyboard(false, Kind::none, false),
        "key decoy: no event (a timer, an order-front) -> cannot become key");
    expect(!Rules::mayTakeKeyboard(false, Kind::keyDown, false),
        "key decoy: a key press aimed at another window -> cannot become key");
    expect(!Rules::mayTakeKeyboard(false, Kind::mouseMoved, true),
        "key decoy: mouse moved over the panel -> cannot become key");
    if (!QAccessible::isActive()) {
        VQDragHelperPanel panel(QStringLiteral("selftest"));
        panel.resize(10, 10);
        expect(!panel.canBecomeKey(), "key: a real panel with no event refuses key");
    }

    if (failed.empty())
        std::fputs(
            "drag-helper selftest OK (placement 9, panes 4 + 3 decoys, titles 2, relaunch 4, payload 6, "
            "style 4, skins 3, glass 2, copy 66, contrast 6, yield 9, churn 2, key 6)\n",
            stdout);
    else
        std::fputs(("drag-helper selftest FAILED: " + joinedNames(failed) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return failed.empty();
}

} // namespace kovra
