// The ribbon's widgets: the bar in its forms, its tray menu and the launcher, grabbed to PNG files
// (beside the test program, in "ribbon-grabs") and checked; the launcher's keys, hover reveals,
// ⌘-drag, the customise sheet, the corner button and the hint bar.
#include "app/shell/ribbon_symbols.h"
#include "app/shell/screen_faults.h"
#include "app/shell/theme_store.h"
#include "app/ui/ribbon/customize_sheet.h"
#include "app/ui/ribbon/glyph_reveal.h"
#include "app/ui/ribbon/launcher_popover.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/ribbon/ribbon_dock.h"
#include "app/ui/ribbon/ribbon_hint_bar.h"
#include "app/ui/ribbon/ribbon_menu_widget.h"
#include "app/ui/ribbon/system_shortcut.h"
#include "support/symbol_ink.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

using viewer::StripEntry;
using Ids = std::vector<std::string>;

QString ribbonGrabsFolder()
{
    const QString dir = QCoreApplication::applicationDirPath() + "/ribbon-grabs";
    QDir().mkpath(dir);
    return dir;
}

// Waits (bounded) until `done` holds, processing events.
bool ribbonWaitFor(const std::function<bool()>& done, int ms = 3000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QTest::qWait(10);
    return done();
}

// Pixels whose colour differs from the image's top-left pixel (the background).
int ribbonPaintedPixels(const QImage& image)
{
    const QRgb ground = image.pixel(0, 0);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) != ground;
    return n;
}

struct RibbonRig {
    QTemporaryDir dir;
    platform::Defaults defaults { std::filesystem::path(
        QDir(dir.path()).filePath("ribbon.ini").toStdString()) };
    ThemeStore theme { defaults };
    viewer::NotificationCenter notices;
    viewer::PictureFit fit { defaults, notices };
    viewer::StripOrderStore order { defaults };
    viewer::LauncherFavorites favorites { defaults };
    viewer::LauncherUsage usage { defaults };
    std::set<std::string> iconRequested;
    viewer::RibbonFacts facts;
    Ids calls;

    viewer::RibbonServices services()
    {
        viewer::RibbonServices s;
        s.recordUsage = [this](const std::string& id) { calls.push_back("usage " + id); };
        s.captureLevel = [] { return viewer::RibbonCaptureLevel::shortcut; };
        s.toggleFaster = [](const std::string& q) { return q == "fast" ? std::string("full") : "fast"; };
        s.menuInject = [this](const std::string& json) { calls.push_back("inject " + json); };
        return s;
    }
    viewer::RibbonActions actions()
    {
        viewer::RibbonActions a;
        a.launchApp = [this](const std::string& name) { calls.push_back("launch " + name); };
        a.focusApp = [this](const viewer::HostApp& app) { calls.push_back("focus " + app.bundle); };
        a.toggleControl = [this] { calls.push_back("control"); };
        a.setCurtain = [this](bool on) { calls.push_back(on ? "curtain on" : "curtain off"); };
        a.requestIcons
            = [this](const Ids& names) { calls.push_back("icons " + std::to_string(names.size())); };
        return a;
    }
    RibbonBar::Shared shared()
    {
        return RibbonBar::Shared { order, theme, fit, notices, services(), [this] { return facts; },
            &favorites, &usage, defaults, &iconRequested, nullptr, [] { return 1'800'000'000.0; } };
    }
    viewer::LauncherModel::Setup launcherSetup(std::function<void()> onRun = {})
    {
        return { "Studio", actions(), services(), [this] { return facts; }, std::move(onRun),
            [] { return 1'800'000'000.0; }, defaults, &favorites, &usage, &iconRequested };
    }
};

void keyToField(RibbonSearchPopover& popover, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QTest::keyClick(popover.field(), key, mods);
}

TEST(RibbonLauncher, KeysMoveRunFavouriteAndShowOnlyAnApp)
{
    RibbonRig rig;
    rig.facts.quality = "auto";
    rig.facts.activeDeviceId = "dev-1";
    rig.facts.launcherApps = { { "Safari", "com.apple.Safari", 3, false }, { "Notes", "", 1, true } };
    int closedByRun = 0;
    {
        RibbonSearchPopover popover(rig.launcherSetup([&] { ++closedByRun; }), rig.theme);
        popover.show();
        const Ids all { "app-Notes", "app-Safari", "control", "clipboard", "fullscreen", "faster",
            "quality-full", "quality-balanced", "quality-fast", "health" };
        EXPECT_EQ(popover.shownIds(), all) << "running app first at equal rank";
        EXPECT_EQ(rig.calls, (Ids { "icons 2" })); // both apps lack icons, asked once
        keyToField(popover, Qt::Key_Up);
        EXPECT_EQ(popover.model().selection(), 0);
        keyToField(popover, Qt::Key_Down);
        keyToField(popover, Qt::Key_Down);
        EXPECT_EQ(popover.model().selection(), 2);
        for (int i = 0; i < 20; ++i)
            keyToField(popover, Qt::Key_Down);
        EXPECT_EQ(popover.model().selection(), static_cast<int>(all.size()) - 1) << "stays on the last row";

        // ⌘D on Safari: it becomes a favourite, moves to the top, and stays highlighted.
        keyToField(popover, Qt::Key_Up);
        for (int i = 0; i < 20; ++i)
            keyToField(popover, Qt::Key_Up);
        keyToField(popover, Qt::Key_Down);
        keyToField(popover, Qt::Key_D, Qt::MetaModifier);
        EXPECT_EQ(popover.shownIds().front(), "app-Safari");
        EXPECT_EQ(popover.model().selection(), 0);
        EXPECT_EQ(rig.favorites.ids("dev-1"), (std::set<std::string> { "app-Safari" }));
        EXPECT_TRUE(popover.field()->text().isEmpty()) << "⌘D was not typed";

        // ⌘↩ on an app without a bundle does nothing and is not consumed.
        keyToField(popover, Qt::Key_Down);
        ASSERT_EQ(popover.shownIds()[1], "app-Notes");
        rig.calls.clear();
        keyToField(popover, Qt::Key_Return, Qt::MetaModifier);
        EXPECT_TRUE(rig.calls.empty());
        EXPECT_TRUE(popover.isVisible());

        // Typing resets the highlight; ↩ runs the row, records it and closes.
        keyToField(popover, Qt::Key_Down);
        QTest::keyClicks(popover.field(), "safa");
        EXPECT_EQ(popover.model().selection(), 0);
        EXPECT_EQ(popover.shownIds(), (Ids { "app-Safari" }));
        keyToField(popover, Qt::Key_Return);
        EXPECT_EQ(rig.calls, (Ids { "launch Safari" }));
        EXPECT_EQ(closedByRun, 1);
        EXPECT_FALSE(popover.isVisible());
        const auto log = rig.usage.log("dev-1");
        EXPECT_EQ(log.items.at("app-Safari").total, 1);
        EXPECT_EQ(log.choices.at("safa").at("app-Safari"), 1);
    }
    {
        // ⌘↩ on Safari shows only that app, records no usage, and closes.
        RibbonSearchPopover popover(rig.launcherSetup([&] { ++closedByRun; }), rig.theme);
        popover.show();
        ASSERT_EQ(popover.shownIds().front(), "app-Safari"); // the favourite
        rig.calls.clear();
        keyToField(popover, Qt::Key_Return, Qt::MetaModifier);
        EXPECT_EQ(rig.calls, (Ids { "focus com.apple.Safari" }));
        EXPECT_EQ(closedByRun, 2);
        EXPECT_EQ(rig.usage.log("dev-1").items.at("app-Safari").total, 1);
    }
}

// Typing part of a name that starts inside a run of capitals finds the app ("term" → XTerm).
TEST(RibbonLauncher, TypingFindsAWordInsideACapitalsRun)
{
    RibbonRig rig;
    rig.facts.launcherApps = { { "XTerm", "", 1, true }, { "Safari", "com.apple.Safari", 3, false } };
    RibbonSearchPopover popover(rig.launcherSetup(), rig.theme);
    popover.show();
    QTest::keyClicks(popover.field(), "term");
    EXPECT_EQ(popover.shownIds(), (Ids { "app-XTerm" }));
}

TEST(RibbonLauncher, CommandRowsFollowTheSession)
{
    RibbonRig rig;
    rig.facts.quality = "fast";
    rig.facts.displays = { { 0, 2560, 1440, true }, { 1, 1920, 1080, false }, { 2, 1280, 800, false } };
    rig.facts.currentDisplay = 1;
    rig.facts.focusedAppBundle = "com.apple.Notes";
    rig.facts.launcherApps = { { "Notes", "com.apple.Notes", 1, true } };
    viewer::LauncherModel model(rig.launcherSetup());
    std::map<std::string, viewer::LauncherRow> rows;
    for (auto& row : model.results()) {
        EXPECT_TRUE(row.symbol.empty() || ui::RibbonSymbols::has(QString::fromStdString(row.symbol)))
            << row.id << " names the symbol " << row.symbol << ", which has no icon";
        rows[row.id] = row;
    }
    EXPECT_EQ(rows.at("app-Notes").detail, "showing only this");
    EXPECT_EQ(rows.at("faster").label, "Faster mode: on");
    EXPECT_TRUE(rows.at("quality-fast").running);
    EXPECT_TRUE(rows.contains("wholescreen"));
    EXPECT_EQ(rows.at("display-0").detail, "2560×1440 (main)");
    EXPECT_FALSE(rows.contains("display-1")) << "the shown display is left out";
    EXPECT_TRUE(rows.contains("display-2"));
    rows.at("health").run();
    EXPECT_EQ(viewer::LauncherModel(rig.launcherSetup()).commands()[7].label, "Session health: on");
    model.resizeTo(0, 0);
    EXPECT_EQ(std::make_pair(model.launcherWidth(), model.launcherHeight()), std::make_pair(300.0, 160.0));
    model.resizeTo(5000, 5000);
    EXPECT_EQ(std::make_pair(model.launcherWidth(), model.launcherHeight()), std::make_pair(900.0, 900.0));
    model.resetSize();
    EXPECT_EQ(std::make_pair(model.launcherWidth(), model.launcherHeight()), std::make_pair(340.0, 320.0));
}

// "lock" typed into the field finds Kovra Lock while the host said it is not locked and this
// viewer has control, its release once the host says it is locked, and neither while another
// device drives the host or before the host said.
TEST(RibbonLauncher, TypingLockFindsKovraLockAndItsRelease)
{
    RibbonRig rig;
    const auto found = [&] {
        RibbonSearchPopover popover(rig.launcherSetup(), rig.theme);
        popover.show();
        QTest::keyClicks(popover.field(), "lock");
        return popover.shownIds();
    };
    rig.facts.holdsFloor = true;
    EXPECT_EQ(found(), Ids {}) << "offered before the host said whether it is locked";
    rig.facts.hostKovraLocked = false;
    rig.facts.holdsFloor = false;
    rig.facts.floorHeldBySomeone = true;
    EXPECT_EQ(found(), Ids {}) << "offered while another device drives the host";
    rig.facts.holdsFloor = true;
    ASSERT_EQ(found(), (Ids { "kovraLock" }));
    {
        RibbonSearchPopover popover(rig.launcherSetup(), rig.theme);
        popover.show();
        QTest::keyClicks(popover.field(), "lock");
        keyToField(popover, Qt::Key_Return);
        EXPECT_NE(std::find(rig.calls.begin(), rig.calls.end(), R"(inject {"t":"kovraLock","on":true})"),
            rig.calls.end());
    }
    rig.facts.hostKovraLocked = true;
    viewer::LauncherModel model(rig.launcherSetup());
    model.setQuery("lock");
    ASSERT_EQ(model.results().size(), 1u);
    EXPECT_EQ(model.results().front().label, "Release Kovra Lock on Studio");
    EXPECT_TRUE(ui::RibbonSymbols::has(QString::fromStdString(model.results().front().symbol)));
    rig.calls.clear();
    model.runSelected();
    EXPECT_NE(std::find(rig.calls.begin(), rig.calls.end(), R"(inject {"t":"kovraLock","on":false})"),
        rig.calls.end());
}

TEST(RibbonLauncher, GrabShowsTheHighlightedRow)
{
    RibbonRig rig;
    RibbonSearchPopover popover(rig.launcherSetup(), rig.theme);
    popover.show();
    QTest::keyClick(popover.field(), Qt::Key_Down);
    const QImage image = popover.grab().toImage();
    image.save(ribbonGrabsFolder() + "/launcher.png");
    EXPECT_EQ(image.width() / image.devicePixelRatio(), 340);
    EXPECT_TRUE(popover.windowFlags().testFlag(Qt::Popup));
    // Without the app list the commands show, with the line saying the apps are on their way.
    EXPECT_EQ(popover.shownIds().front(), "control");
    EXPECT_GT(ribbonPaintedPixels(image), 500);
}

RibbonBar::Inputs ribbonInputs(RibbonRig& rig, viewer::RibbonContext context)
{
    RibbonBar::Inputs in;
    in.context = std::move(context);
    in.deviceName = "Studio";
    in.sessionURL = "https://kovra.test/s/room-1";
    in.actions = rig.actions();
    return in;
}

// The bar's items are found by their own words in the bar's command field ("bring", which Settings
// names, finds Bring a Window Over, and ↩ opens the window picker); never while the session does not
// offer the item.
TEST(RibbonLauncher, TheBarsItemsAreFoundByTheirWords)
{
    struct Case {
        const char* typed;
        bool offered;
        Ids shown;
    } cases[] = {
        { "bring", true, { "tarnwell" } },
        { "Bring a Window", true, { "tarnwell" } },
        { "window over", true, { "tarnwell" } },
        { "bring", false, {} },
    };
    for (const Case& c : cases) {
        RibbonRig rig;
        viewer::RibbonContext context;
        context.hasTarnwell = c.offered;
        RibbonBar::Inputs inputs = ribbonInputs(rig, context);
        inputs.actions.openTarnwell = [&rig] { rig.calls.push_back("window picker"); };
        RibbonBar bar(rig.shared(), inputs);
        bar.show();
        bar.openSearch();
        ASSERT_TRUE(bar.launcher()) << c.typed;
        QTest::keyClicks(bar.launcher()->field(), c.typed);
        EXPECT_EQ(bar.launcher()->shownIds(), c.shown) << c.typed << (c.offered ? "" : " (not offered)");
        if (c.shown.empty())
            continue;
        keyToField(*bar.launcher(), Qt::Key_Return);
        EXPECT_NE(std::find(rig.calls.begin(), rig.calls.end(), "window picker"), rig.calls.end()) << c.typed;
    }
}

// Every bar item's symbol, drawn in the bar's square, spans at least half of it: a theme's title-bar
// glyph (a 6-pixel square in a 16-pixel icon) reads as a dot in the bar, not as the item.
TEST(RibbonBarWidget, EveryItemsSymbolSpansHalfItsSquare)
{
    constexpr int kSide = 32;
    for (const StripEntry entry : viewer::StripEntries::allCases()) {
        const QString name = QString::fromLatin1(viewer::StripEntries::symbol(entry));
        const int span = test::symbolInkSpan(name, kSide);
        EXPECT_GE(span, kSide / 2) << viewer::StripEntries::label(entry) << " (" << qPrintable(name)
                                   << "): its ink spans " << span << " of " << kSide;
    }
}

TEST(RibbonBarWidget, FormsLayOutTheirItemsInOrder)
{
    RibbonRig rig;
    struct Case {
        const char* name;
        viewer::RibbonContext context;
    };
    viewer::RibbonContext full, compact, column, micro;
    compact.compact = true;
    column.compact = column.vertical = true;
    micro.micro = true;
    const Case cases[]
        = { { "full", full }, { "compact", compact }, { "column", column }, { "micro", micro } };
    std::map<std::string, QSize> sizes;
    for (const auto& c : cases) {
        RibbonBar bar(rig.shared(), ribbonInputs(rig, c.context));
        bar.show();
        QApplication::processEvents();
        const QImage image = bar.grab().toImage();
        image.save(ribbonGrabsFolder() + "/bar-" + c.name + ".png");
        sizes[c.name] = bar.size();
        EXPECT_GT(ribbonPaintedPixels(image), 50) << c.name;
        // Items follow the composed order along the bar's axis.
        int last = -1;
        const auto slotList = bar.slotWidgets();
        ASSERT_EQ(slotList.size(), bar.entries().size());
        for (QWidget* w : slotList) {
            const int at = c.context.vertical ? w->geometry().center().y() : w->geometry().center().x();
            EXPECT_GT(at, last) << c.name << " " << w->objectName().toStdString();
            last = at;
        }
    }
    EXPECT_GT(sizes["full"].width(), sizes["compact"].width());
    EXPECT_GT(sizes["compact"].width(), sizes["micro"].width());
    EXPECT_GT(sizes["column"].height(), sizes["column"].width());
    EXPECT_GE(sizes["full"].width(), 210) << "the full bar's search field is 210 wide";
}

TEST(RibbonBarWidget, TrayMenuGrabAndRows)
{
    RibbonRig rig;
    viewer::RibbonContext context;
    context.floorGoverned = context.holdsFloor = true;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, context));
    QMenu menu;
    fillRibbonMenu(menu, bar.trayRows(), bar.services());
    QStringList titles;
    for (QAction* a : menu.actions())
        titles << (a->isSeparator() ? "--" : a->text());
    EXPECT_EQ(titles,
        (QStringList { "Control Studio", "Send Clipboard to Studio", "Scaling", "✓ Zoom to Fit",
            "Hide Studio's Own Screens", "Stream Quality", "--", "Customize Ribbon…",
            "Hide the Ribbon (Kovra button in a corner)" }));
    EXPECT_TRUE(menu.windowFlags().testFlag(Qt::Popup));
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(ribbonWaitFor([&] { return menu.isVisible(); }));
    const QImage image = menu.grab().toImage();
    image.save(ribbonGrabsFolder() + "/tray.png");
    EXPECT_GT(image.height(), image.width() / 4);
    EXPECT_GT(ribbonPaintedPixels(image), 200);
    menu.close();

    // The curtain row hides and then shows the host's screens, telling the host each time.
    for (int i = 0; i < 2; ++i) {
        const auto rows = bar.trayRows();
        viewer::chooseRibbonRow(rows[4], bar.services());
    }
    EXPECT_EQ(
        rig.calls, (Ids { "usage ribbon.curtain", "curtain on", "usage ribbon.curtain", "curtain off" }));
    EXPECT_EQ(bar.trayRows()[4].title, "Hide Studio's Own Screens");

    // "Customize Ribbon…" opens the sheet.
    viewer::chooseRibbonRow(bar.trayRows()[7], bar.services());
    EXPECT_TRUE(bar.showCustomize());
}

// The host's person lifts the curtain at the host (and later a second viewer raises it): the
// switch follows the host's word, so the next choice asks for what the person sees offered.
TEST(RibbonBarWidget, TheCurtainSwitchFollowsTheHostsWord)
{
    RibbonRig rig;
    viewer::RibbonContext context;
    context.floorGoverned = context.holdsFloor = true;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, context));
    const auto choose = [&] { viewer::chooseRibbonRow(bar.trayRows()[4], bar.services()); };
    choose();
    rig.facts.hostCurtain = true; // the host confirms
    EXPECT_TRUE(bar.curtainOn());
    rig.facts.hostCurtain = false; // lifted at the host
    bar.factsChanged();
    EXPECT_FALSE(bar.curtainOn());
    EXPECT_EQ(bar.trayRows()[4].title, "Hide Studio's Own Screens");
    choose();
    EXPECT_EQ(rig.calls.back(), "curtain on") << "the first choice after the lift asked for nothing new";
    // Until the host's word changes again, the switch shows what this bar asked for.
    EXPECT_TRUE(bar.curtainOn());
    rig.facts.hostCurtain = true;
    choose();
    EXPECT_EQ(rig.calls.back(), "curtain off");
    EXPECT_FALSE(bar.curtainOn());
}

TEST(RibbonBarWidget, HoverRevealWaitsAndFollowsThePointer)
{
    RibbonRig rig;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, {}));
    bar.show();
    bar.hoverChanged(StripEntry::keys, true);
    EXPECT_EQ(bar.hotEntry(), StripEntry::keys);
    QTest::qWait(100);
    bar.hoverChanged(StripEntry::keys, false);
    bar.hoverChanged(StripEntry::search, true); // moved on within the delay
    EXPECT_EQ(bar.hotEntry(), StripEntry::search);
    EXPECT_FALSE(bar.openEntry());
    ASSERT_TRUE(ribbonWaitFor([&] { return bar.openEntry().has_value(); }));
    EXPECT_EQ(bar.openEntry(), StripEntry::search);
    bar.hoverChanged(StripEntry::keys, false); // leaving an item that is no longer hot
    EXPECT_EQ(bar.openEntry(), StripEntry::search);
    EXPECT_EQ(bar.hotEntry(), StripEntry::search);
    EXPECT_TRUE(bar.revealLabel()->isVisible());
    // As a person here reads it ("Mac", another of the person's computers, in this platform's word).
    EXPECT_EQ(bar.revealLabel()->detail(),
        "Search Studio: apps on that computer, ready to open, and every command in this bar");
    bar.hoverChanged(StripEntry::search, false);
    EXPECT_FALSE(bar.openEntry());
    EXPECT_FALSE(bar.revealLabel()->isVisible());

    // With the launcher open nothing grows or reveals; closing it tells the session screen.
    std::vector<std::optional<std::string>> closed;
    auto watch = rig.notices.observe(RibbonBar::searchClosedNotice, std::nullopt,
        [&](const viewer::Notification& n) { closed.push_back(n.object); });
    bar.openSearch();
    ASSERT_TRUE(bar.showSearch());
    bar.hoverChanged(StripEntry::keys, true);
    EXPECT_FALSE(bar.hotEntry());
    bar.launcher()->close();
    EXPECT_FALSE(bar.showSearch());
    EXPECT_EQ(
        closed, (std::vector<std::optional<std::string>> { std::string("https://kovra.test/s/room-1") }));
}

// An item's label would cover the menu that opens under it: the menu hides it, and hovering while
// the menu shows brings no label back; once it closes, hovering labels again.
TEST(RibbonBarWidget, AnOpenMenuIsNotCoveredByItsItemsLabel)
{
    RibbonRig rig;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, {}));
    bar.show();
    bar.hoverChanged(StripEntry::keys, true);
    ASSERT_TRUE(ribbonWaitFor([&] { return bar.revealLabel()->isVisible(); }));
    bar.activate(StripEntry::keys);
    ASSERT_TRUE(ribbonWaitFor([&] { return bar.shownMenu() != nullptr; }));
    EXPECT_FALSE(bar.revealLabel()->isVisible());
    bar.hoverChanged(StripEntry::keys, false);
    bar.hoverChanged(StripEntry::keys, true);
    QTest::qWait(RibbonBar::revealDelayMs + 100);
    EXPECT_FALSE(bar.revealLabel()->isVisible()) << "a label came back over the open menu";
    bar.shownMenu()->close();
    ASSERT_TRUE(ribbonWaitFor([&] { return bar.shownMenu() == nullptr; }));
    bar.hoverChanged(StripEntry::keys, false);
    bar.hoverChanged(StripEntry::keys, true);
    EXPECT_TRUE(ribbonWaitFor([&] { return bar.revealLabel()->isVisible(); }));
}

// The keyboard menu's full-screen row says what choosing it does now.
TEST(RibbonBarWidget, TheKeyboardMenuNamesTheFullScreenStepItTakes)
{
    RibbonRig rig;
    QWidget window;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, {}));
    bar.setParent(&window);
    const auto rowTitles = [&] {
        bar.activate(StripEntry::keys);
        std::vector<std::string> titles;
        if (ribbonWaitFor([&] { return bar.shownMenu() != nullptr; }))
            for (QAction* action : bar.shownMenu()->actions())
                titles.push_back(action->text().toStdString());
        if (bar.shownMenu())
            bar.shownMenu()->close();
        ribbonWaitFor([&] { return bar.shownMenu() == nullptr; });
        return titles;
    };
    const auto has = [](const std::vector<std::string>& titles, const char* title) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    };
    window.show();
    auto titles = rowTitles();
    EXPECT_TRUE(has(titles, "Enter Full Screen"));
    EXPECT_FALSE(has(titles, "Exit Full Screen"));
    window.showFullScreen();
    ASSERT_TRUE(ribbonWaitFor([&] { return window.isFullScreen(); }));
    titles = rowTitles();
    EXPECT_TRUE(has(titles, "Exit Full Screen"));
    EXPECT_FALSE(has(titles, "Enter Full Screen"));
}

TEST(RibbonBarWidget, ForcedPreviewLabelsWithoutAPointer)
{
    RibbonRig rig;
    auto inputs = ribbonInputs(rig, {});
    inputs.previewReveal = StripEntry::keys;
    RibbonBar bar(rig.shared(), inputs);
    bar.show();
    ASSERT_TRUE(ribbonWaitFor([&] { return bar.revealLabel()->isVisible(); }));
    EXPECT_EQ(bar.revealLabel()->name(), "Keys");
    bar.hoverChanged(StripEntry::search, true);
    QTest::qWait(RibbonBar::revealDelayMs + 100);
    EXPECT_EQ(bar.hotEntry(), StripEntry::keys);
    EXPECT_EQ(bar.openEntry(), StripEntry::keys);
    EXPECT_EQ(bar.revealLabel()->name(), "Keys");
}

TEST(RibbonBarWidget, CustomizeNoticeOpensOnlyItsOwnSessionsSheet)
{
    RibbonRig rig;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, {}));
    auto noURL = ribbonInputs(rig, {});
    noURL.sessionURL.reset();
    RibbonBar bare(rig.shared(), noURL);
    rig.notices.post(RibbonBar::customizeNotice, std::string("https://kovra.test/s/other"));
    EXPECT_FALSE(bar.showCustomize());
    EXPECT_FALSE(bare.showCustomize());
    rig.notices.post(RibbonBar::customizeNotice, std::nullopt);
    EXPECT_FALSE(bar.showCustomize());
    EXPECT_TRUE(bare.showCustomize());
    rig.notices.post(RibbonBar::customizeNotice, std::string("https://kovra.test/s/room-1"));
    ASSERT_TRUE(bar.showCustomize());
    bar.customizeSheet()->accept(); // "Done"
    EXPECT_TRUE(ribbonWaitFor([&] { return !bar.showCustomize(); }));
}

void sendRibbonMouse(
    QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    const QPointF global = w->mapToGlobal(QPointF(local));
    QMouseEvent event(type, QPointF(local), global, Qt::LeftButton, buttons, mods);
    QApplication::sendEvent(w, &event);
}

void dragRibbonItem(QWidget* item, QPoint by, Qt::KeyboardModifiers mods)
{
    const QPoint start = item->rect().center();
    sendRibbonMouse(item, QEvent::MouseButtonPress, start, Qt::LeftButton, mods);
    for (int step = 1; step <= 4; ++step)
        sendRibbonMouse(item, QEvent::MouseMove, start + by * step / 4, Qt::LeftButton, mods);
    sendRibbonMouse(item, QEvent::MouseButtonRelease, start + by, Qt::NoButton, mods);
    QApplication::processEvents();
}

TEST(RibbonBarWidget, CommandDragMovesAnItemAndPlainDragDoesNot)
{
    RibbonRig rig;
    RibbonBar bar(rig.shared(), ribbonInputs(rig, {}));
    bar.show();
    QApplication::processEvents();
    QWidget* keys = bar.itemWidget(StripEntry::keys);
    QWidget* search = bar.itemWidget(StripEntry::search);
    const int toSearch = search->geometry().left() - keys->geometry().center().x();
    dragRibbonItem(keys, QPoint(toSearch, 0), Qt::NoModifier);
    EXPECT_TRUE(rig.order.full->empty());
    dragRibbonItem(keys, QPoint(toSearch, 500), Qt::MetaModifier); // far off the bar
    EXPECT_TRUE(rig.order.full->empty());
    EXPECT_TRUE(rig.calls.empty());
    dragRibbonItem(keys, QPoint(toSearch, 0), Qt::MetaModifier);
    EXPECT_EQ(*rig.order.full, (Ids { "keys", "search" })) << "a full order stored on the first drag";
    EXPECT_EQ(rig.calls, (Ids { "usage ribbon.reorder-drag" }));
    QApplication::processEvents();
    EXPECT_LT(bar.itemWidget(StripEntry::keys)->x(), bar.itemWidget(StripEntry::search)->x());
}

TEST(RibbonCustomize, SheetListsAddsAndResets)
{
    RibbonRig rig;
    viewer::RibbonContext context;
    RibbonCustomizeSheet sheet(context, rig.order, rig.theme);
    sheet.show();
    auto ids = [](QListWidget* list) {
        Ids out;
        for (int i = 0; i < list->count(); ++i)
            out.push_back(list->item(i)->data(Qt::UserRole).toString().toStdString());
        return out;
    };
    EXPECT_EQ(ids(sheet.barList()), (Ids { "search", "keys", "tray" }));
    EXPECT_FALSE(sheet.recommendedButton()->isVisible());
    sheet.model().move("clipboard", true);
    EXPECT_EQ(*rig.order.full, (Ids { "search", "keys", "clipboard", "tray" }))
        << "added just before the tray";
    sheet.showForm(true);
    EXPECT_EQ(sheet.model().barIDs(), (Ids { "identity", "keys", "search", "fullscreen", "formToggle" }));
    sheet.model().move("control", true);
    EXPECT_EQ(rig.order.compact->back(), "control") << "added after minimize";
    sheet.model().reorder(5, 0);
    EXPECT_EQ(rig.order.compact->front(), "control");
    sheet.showForm(false);
    EXPECT_EQ(sheet.model().rowButton("keys", true), std::nullopt) << "the full bar always shows Keys";
    EXPECT_EQ(sheet.model().rowButton("tray", true), std::nullopt);
    ASSERT_TRUE(sheet.recommendedButton()->isVisible());
    sheet.recommendedButton()->click();
    EXPECT_FALSE(rig.defaults.contains(viewer::StripOrderStore::kFull));
    EXPECT_FALSE(rig.defaults.contains(viewer::StripOrderStore::kCompact));
    EXPECT_FALSE(sheet.recommendedButton()->isVisible());
    const QImage image = sheet.grab().toImage();
    image.save(ribbonGrabsFolder() + "/customize.png");
    EXPECT_GT(ribbonPaintedPixels(image), 500);
}

TEST(RibbonDockWidget, DragPicksTheNearestCorner)
{
    RibbonRig rig;
    Ids calls;
    viewer::RibbonMenus::Inputs in;
    in.deviceName = "Studio";
    RibbonDock dock("Studio", rig.defaults, [in] { return viewer::RibbonMenus::dockMenu(in); }, {});
    dock.resize(400, 300);
    dock.show();
    EXPECT_EQ(dock.corner(), viewer::RibbonDockStore::Corner::topTrailing);
    const QRect topRight = dock.puck()->geometry();
    EXPECT_GT(topRight.left(), 300);
    dock.dragEndedAt(QPointF(20, 280));
    EXPECT_EQ(dock.corner(), viewer::RibbonDockStore::Corner::bottomLeading);
    EXPECT_EQ(rig.defaults.string(viewer::RibbonDockStore::cornerKey), "bottomLeading");
    EXPECT_LT(dock.puck()->geometry().left(), 40);
    EXPECT_GT(dock.puck()->geometry().top(), 200);
    EXPECT_EQ(dock.menuRows().back().title, "Show the Ribbon");
    RibbonDock again("Studio", rig.defaults, [] { return std::vector<viewer::RibbonMenuRow> {}; }, {});
    EXPECT_EQ(again.corner(), viewer::RibbonDockStore::Corner::bottomLeading);
}

TEST(RibbonHint, BarNamesTheHostAndCallsBack)
{
    RibbonRig rig;
    int actions = 0, dismissals = 0;
    RibbonHintBar hint(
        rig.theme, { viewer::RibbonReco::Kind::keysStale, "Studio" }, [&] { ++actions; },
        [&] { ++dismissals; });
    EXPECT_EQ(
        hint.text(), "Your hotkeys and trackpad gestures are staying on this computer. Send them to Studio?");
    hint.actionButton()->click();
    hint.dismissButton()->click();
    EXPECT_EQ(std::make_pair(actions, dismissals), std::make_pair(1, 1));
}

// In the room a session window gives it, the hint shows all its words: its wrapped label is not
// clipped to two lines of a width the label guessed.
TEST(RibbonHint, TheWholeHintShowsInTheRoomItIsGiven)
{
    RibbonRig rig;
    for (const int room : { 1568, 700, 360 }) {
        SCOPED_TRACE(room);
        RibbonHintBar hint(
            rig.theme, { viewer::RibbonReco::Kind::keysStale, "Studio in the Garden" }, {}, {});
        const QSize size = hint.sizeFor(room);
        EXPECT_LE(size.width(), room);
        hint.resize(size);
        hint.show();
        QCoreApplication::processEvents();
        const auto* label = hint.findChildren<QLabel*>().back();
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << "the words need " << label->heightForWidth(label->width()) << " px at " << label->width()
            << " px wide";
        for (const auto& fault : screenFaults(&hint))
            EXPECT_NE(fault.kind, QStringLiteral("cut")) << fault.line().toStdString();
    }
}

TEST(RibbonMenuWidget, PeerTextShowsAsWritten)
{
    viewer::RibbonMenuRow row;
    row.title = "Control R&D <b>Mac</b>";
    QMenu menu;
    fillRibbonMenu(menu, { row }, {});
    EXPECT_EQ(menu.actions().front()->text(), "Control R&&D <b>Mac</b>"); // no mnemonic; menus show no markup
    RibbonRig rig;
    RibbonHintBar hint(rig.theme, { viewer::RibbonReco::Kind::keysStale, "<b>Lab</b>" }, {}, {});
    EXPECT_EQ(hint.findChildren<QLabel*>().back()->textFormat(), Qt::PlainText);
}

TEST(RibbonShortcut, FindsTheWindowsOwnMenuCommandOnce)
{
    QMenuBar bar;
    QMenu* view = bar.addMenu("View");
    QAction* plain = view->addAction("Enter Full Screen (no key)");
    plain->setObjectName("ribbonTestFullScreen");
    QMenu* nested = view->addMenu("More");
    QAction* keyed = nested->addAction("Enter Full Screen");
    keyed->setObjectName("ribbonTestFullScreen");
    keyed->setShortcut(QKeySequence(Qt::ControlModifier | Qt::MetaModifier | Qt::Key_F));
    EXPECT_EQ(SystemShortcut::forAction("ribbonTestFullScreen", &bar), QString("⌃⌘F"));
    EXPECT_EQ(SystemShortcut::forAction("ribbonTestMissing", &bar), std::nullopt);
    view->addAction("late")->setObjectName("ribbonTestMissing");
    view->actions().back()->setShortcut(QKeySequence(Qt::Key_L));
    EXPECT_EQ(SystemShortcut::forAction("ribbonTestMissing", &bar), std::nullopt) << "a miss is remembered";
    EXPECT_EQ(SystemShortcut::format("f", Qt::NoModifier), "F");
}

TEST(RibbonReveal, LabelPlacementAndDetailRule)
{
    using P = viewer::RevealPlacement;
    const auto leftEdge = revealAnchor(P(P::Side::below, P::Align::leading, true));
    EXPECT_EQ(leftEdge.gapEdge, Qt::LeftEdge);
    const auto bottom = revealAnchor(P(P::Side::above, P::Align::center, false));
    EXPECT_EQ(bottom.anchor, Qt::AlignHCenter | Qt::AlignTop);
    EXPECT_EQ(bottom.gapEdge, Qt::BottomEdge);
    GlyphReveal label;
    label.setTexts("Keys", "Keys", {});
    EXPECT_FALSE(label.showsDetail());
    label.setTexts("Zoom to Fit", "Scale it.", "⌘9");
    EXPECT_TRUE(label.showsDetail());
    EXPECT_EQ(label.accessibleName(), "Zoom to Fit, ⌘9");
    // A bar at the bottom opens its labels above the item.
    label.showBeside(QRect(100, 500, 22, 22), P(P::Side::above, P::Align::center, false));
    EXPECT_LT(label.geometry().center().y(), 500);
}

} // namespace
} // namespace kovra::ui
