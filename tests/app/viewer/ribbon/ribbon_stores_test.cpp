// What the ribbon keeps in the settings, and its menus and launcher list built from the rules.
#include "app/settings/settings_ia.h"
#include "app/shell/ribbon_symbols.h"
#include "app/viewer/ribbon/launcher_model.h"
#include "app/viewer/ribbon/ribbon_menus.h"
#include "app/viewer/ribbon/ribbon_stores.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra::viewer {
namespace {

using Ids = std::vector<std::string>;

struct RibbonSettings {
    QTemporaryDir dir;
    platform::Defaults defaults { std::filesystem::path(
        QDir(dir.path()).filePath("ribbon.ini").toStdString()) };
};

TEST(RibbonStores, StripOrderStoreKeepsBothFormsApart)
{
    RibbonSettings s;
    {
        StripOrderStore store(s.defaults);
        EXPECT_FALSE(store.hasAny());
        store.setOrder({ "search" }, true);
        store.setOrder({ "keys", "search", "tray" }, false);
        EXPECT_TRUE(store.hasAny());
    }
    StripOrderStore reread(s.defaults);
    EXPECT_EQ(*reread.compact, (Ids { "search" })); // a one-item list survives the settings file
    EXPECT_EQ(*reread.full, (Ids { "keys", "search", "tray" }));
    reread.reset();
    EXPECT_FALSE(s.defaults.contains(StripOrderStore::kFull));
    EXPECT_FALSE(s.defaults.contains(StripOrderStore::kCompact));
    EXPECT_FALSE(reread.hasAny());
}

TEST(RibbonStores, FavouritesToggleSortedAndRefuseEmptyKeys)
{
    RibbonSettings s;
    LauncherFavorites favs(s.defaults);
    EXPECT_TRUE(favs.toggle("b", "dev"));
    EXPECT_TRUE(favs.toggle("a", "dev"));
    EXPECT_EQ(s.defaults.value(LauncherFavorites::key("dev"))->toStringList(), (QStringList { "a", "b" }));
    EXPECT_FALSE(favs.toggle("a", "dev"));
    EXPECT_FALSE(favs.toggle("b", "dev"));
    EXPECT_TRUE(favs.ids("dev").empty());
    EXPECT_FALSE(favs.toggle("", "dev"));
    EXPECT_FALSE(favs.toggle("a", ""));
    EXPECT_FALSE(s.defaults.contains(LauncherFavorites::key("")));
}

TEST(RibbonStores, UnreadableUsageIsKeptOnceAndForgotten)
{
    RibbonSettings s;
    LauncherUsage usage(s.defaults);
    const std::string key = LauncherUsage::key("dev");
    s.defaults.setData(key, QByteArray("{not json"));
    EXPECT_EQ(usage.log("dev"), UsageLog {});
    EXPECT_FALSE(s.defaults.contains(key));
    EXPECT_EQ(*s.defaults.data(key + "_unreadable"), QByteArray("{not json"));
    s.defaults.setData(key, QByteArray(R"({"items":{}})")); // no "choices": unreadable too
    EXPECT_EQ(usage.log("dev"), UsageLog {});
    EXPECT_EQ(*s.defaults.data(key + "_unreadable"), QByteArray("{not json"));

    UsageLog log;
    log.record("a", 1);
    ASSERT_TRUE(usage.store(log, "dev"));
    EXPECT_EQ(usage.log("dev"), log);
    EXPECT_EQ(usage.log(""), UsageLog {});
}

TEST(RibbonStores, TrimKeeps500ItemsAndDropsOrphanChoices)
{
    UsageLog log;
    const double now = 10'000'000;
    for (int i = 0; i < 499; ++i)
        log.record("id" + std::to_string(1000 + i), now);
    log.record("old-a", 0);
    log.record("old-b", 0); // equal lowest frecency: the greater id goes
    log.recordChoice("ol", "old-b", now);
    log.recordChoice("ol", "old-a", now);
    log.recordChoice("ob", "old-b", now);
    LauncherUsage::trim(log, now);
    EXPECT_EQ(log.items.size(), 500u);
    EXPECT_TRUE(log.items.contains("old-a"));
    EXPECT_FALSE(log.items.contains("old-b"));
    EXPECT_EQ(log.choices, (decltype(log.choices) { { "ol", { { "old-a", 1 } } } }));

    UsageLog noItems;
    noItems.recordChoice("ab", "x", 0);
    LauncherUsage::trim(noItems, now);
    EXPECT_TRUE(noItems.choices.empty());
}

TEST(RibbonStores, DockPresentationCornerAndHint)
{
    RibbonSettings s;
    using namespace RibbonDockStore;
    EXPECT_EQ(presentation(s.defaults), RibbonPresentation::ribbon);
    s.defaults.setString(presentationKey, "Dock");
    EXPECT_EQ(presentation(s.defaults), RibbonPresentation::ribbon);
    setPresentation(s.defaults, RibbonPresentation::dock);
    EXPECT_EQ(presentation(s.defaults), RibbonPresentation::dock);
    EXPECT_EQ(corner(s.defaults), Corner::topTrailing);
    s.defaults.setString(cornerKey, "middle");
    EXPECT_EQ(corner(s.defaults), Corner::topTrailing);
    setCorner(s.defaults, nearest(10, 90, 100, 100));
    EXPECT_EQ(s.defaults.string(cornerKey), "bottomLeading");
    EXPECT_EQ(nearest(50, 10, 100, 100), Corner::topTrailing); // the middle line goes trailing
    EXPECT_EQ(nearest(10, 50, 100, 100), Corner::bottomLeading);

    bool trusted = false;
    RibbonReco reco(s.defaults, [&] { return trusted; });
    reco.evaluate("Studio");
    EXPECT_FALSE(reco.hint->has_value()) << "no capture level stored";
    s.defaults.setString(RibbonReco::captureLevelKey, "shortcuts");
    reco.evaluate("Studio");
    EXPECT_FALSE(reco.hint->has_value()) << "not trusted";
    EXPECT_FALSE(s.defaults.contains(RibbonReco::memoryKey("Studio")));
    trusted = true;
    reco.evaluate("Studio");
    EXPECT_EQ(*reco.hint, (RibbonReco::Hint { RibbonReco::Kind::keysStale, "Studio" }));
    reco.evaluate("Attic"); // a hint is showing: nothing for the second host
    EXPECT_FALSE(s.defaults.contains(RibbonReco::memoryKey("Attic")));
    reco.hint.set(std::nullopt);
    reco.evaluate("Studio");
    EXPECT_FALSE(reco.hint->has_value()) << "offered once per host";
    reco.evaluate("Attic");
    EXPECT_TRUE(reco.hint->has_value());
}

// Titles of a menu, submenus as "title>[child, …]".
std::vector<std::string> titlesOf(const std::vector<RibbonMenuRow>& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (r.kind == RibbonMenuRow::Kind::divider) {
            out.push_back("--");
        } else if (r.kind == RibbonMenuRow::Kind::submenu) {
            std::string t = r.title + ">[";
            for (const auto& c : titlesOf(r.children))
                t += c + ",";
            out.push_back(t + "]");
        } else {
            out.push_back(r.title);
        }
    }
    return out;
}

struct MenuRecorder {
    std::vector<std::string> calls;
    RibbonMenus::Inputs inputs()
    {
        RibbonMenus::Inputs in;
        in.deviceName = "Studio";
        in.actions.toggleControl = [this] { calls.push_back("control"); };
        in.actions.setQuality = [this](const std::string& q) { calls.push_back("quality " + q); };
        in.actions.selectDisplay = [this](int id) { calls.push_back("display " + std::to_string(id)); };
        in.actions.setPresentation = [this](RibbonPresentation p) {
            calls.push_back(std::string("present ") + RibbonDockStore::rawValue(p));
        };
        in.services.recordUsage = [this](const std::string& id) { calls.push_back("usage " + id); };
        in.services.captureLevel = [] { return RibbonCaptureLevel::immersive; };
        in.services.toggleFaster
            = [](const std::string& q) { return q == "fast" ? std::string("full") : "fast"; };
        in.services.menuInject = [this](const std::string& m) { calls.push_back("inject " + m); };
        in.services.releaseFloor = [this] { calls.push_back("release"); };
        return in;
    }
};

TEST(RibbonMenuRows, TrayRowsAndChecks)
{
    MenuRecorder rec;
    auto in = rec.inputs();
    in.context.displayCount = 3;
    in.context.floorGoverned = in.context.holdsFloor = true;
    in.facts.displays = { { 0, 1, 1, true }, { 1, 1, 1, false }, { 2, 1, 1, false } };
    in.facts.currentDisplay = 1;
    in.facts.quality = "fast";
    const auto rows = RibbonMenus::tray(in, { "search" });
    EXPECT_EQ(titlesOf(rows),
        (Ids { "Control Studio", "Send Clipboard to Studio",
            "Scaling>[✓ Fit to Window,Fill Window,Actual Size,]", "✓ Zoom to Fit",
            "Hide Studio's Own Screens",
            "Stream Quality>[✓ Low Bandwidth (smaller picture),--,Sharpest (native),Balanced (1920),✓ Low "
            "Bandwidth "
            "(1280),]",
            "--", "Customize Ribbon…", "Hide the Ribbon (Kovra button in a corner)" }));
    chooseRibbonRow(rows[5].children[0], in.services);
    chooseRibbonRow(rows.back(), in.services);
    EXPECT_EQ(
        rec.calls, (Ids { "usage ribbon.lowLatency", "quality full", "usage ribbon.dock", "present dock" }));

    in.facts.quality = "auto";
    for (const auto& title : titlesOf(RibbonMenus::qualityRows(in)))
        EXPECT_EQ(title.rfind("✓", 0), std::string::npos) << title;
    EXPECT_EQ(
        titlesOf(RibbonMenus::displayRows(in, false)), (Ids { "Display 1", "✓ Display 2", "Display 3" }));
    EXPECT_EQ(
        RibbonMenus::displayTitle({ 1, 2560, 1440, false }, std::nullopt, true), "Display 2 (2560×1440)");
    EXPECT_EQ(titlesOf(RibbonMenus::keysSubmenu(in)),
        (Ids { "Typing only", "System keys", "✓ Immersive", "Locked" }));

    // Everything the tray could offer sits in the bar: only the tail remains.
    in.context.hasTarnwell = true;
    const Ids everything { "search", "permission", "tarnwell", "control", "clipboard", "keys", "displays",
        "scaling", "zoomToFit", "curtain", "lowLatency", "microphone", "appSwitcher", "missionControl" };
    EXPECT_EQ(titlesOf(RibbonMenus::tray(in, everything)),
        (Ids { "--", "Customize Ribbon…", "Hide the Ribbon (Kovra button in a corner)" }));
}

TEST(RibbonMenuRows, HiddenRibbonMenuHandsOverControl)
{
    MenuRecorder rec;
    auto in = rec.inputs();
    EXPECT_EQ(titlesOf(RibbonMenus::dockMenu(in)),
        (Ids { "Control Studio", "Send Clipboard to Studio", "--",
            "Keyboard: Immersive>[Typing only,System keys,✓ Immersive,Locked,]",
            "Scaling>[✓ Fit to Window,Fill Window,Actual Size,]", "Full Screen", "--", "Show the Ribbon" }));
    in.context.floorGoverned = true;
    in.context.hasTarnwell = true;
    in.context.displayCount = 2;
    in.facts.displays = { { 0, 1, 1, true }, { 1, 1, 1, false } };
    auto rows = RibbonMenus::dockMenu(in);
    EXPECT_EQ(rows[1].title, "Tarnwell: Bring a Window Over…");
    EXPECT_EQ(rows[3].title, "Take Control of Studio");
    EXPECT_EQ(titlesOf({ rows[7] }), (Ids { "Displays>[Display 1,Display 2,]" }));
    chooseRibbonRow(rows[3], in.services);
    chooseRibbonRow(rows.back(), in.services);
    in.facts.holdsFloor = true;
    rows = RibbonMenus::dockMenu(in);
    EXPECT_EQ(rows[3].title, "Give Up Control of Studio");
    chooseRibbonRow(rows[3], in.services);
    EXPECT_EQ(rec.calls, (Ids { R"(inject {"t":"floor","a":"take"})", "present ribbon", "release" }));
}

TEST(RibbonMenuRows, ItemMenuOffersOnlyWhatChangesTheBar)
{
    std::vector<std::pair<Ids, std::string>> applied;
    auto apply = [&](const Ids& order, const std::string& how) { applied.emplace_back(order, how); };
    RibbonContext full;
    EXPECT_EQ(titlesOf(RibbonMenus::entryMenu(StripEntry::search, full, {}, apply)),
        (Ids { "Search", "Move Right", "Remove from Bar",
            "Add Button After>[Control,Clipboard,Scaling,Zoom to Fit,Microphone,]",
            "Tip: ⌘-drag a button to move it", "--" }));
    EXPECT_EQ(titlesOf(RibbonMenus::entryMenu(StripEntry::keys, full, {}, apply))[1], "Move Left");
    RibbonContext column = full;
    column.compact = column.vertical = true;
    const auto rows = RibbonMenus::entryMenu(StripEntry::keys, column, {}, apply);
    EXPECT_EQ(rows[1].title, "Move Up");
    EXPECT_EQ(rows[2].title, "Move Down");
    EXPECT_EQ(rows[4].title, "Add Button Below");
    chooseRibbonRow(rows[4].children[0], {});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].second, "add-menu");
    EXPECT_EQ(applied[0].first,
        (Ids { "identity", "keys", "control", "search", "fullscreen", "formToggle" }));
    RibbonContext micro = full;
    micro.micro = true;
    EXPECT_TRUE(RibbonMenus::entryMenu(StripEntry::search, micro, {}, apply).empty());
}

// Every symbol a bar item, a menu row or a settings pane names is drawn (the icon theme's or ours),
// never a gap: menus are walked whole, every item off the bar and every item's own menu.
TEST(RibbonMenuRows, EverySymbolTheMenusNameHasAnIcon)
{
    std::vector<std::string> missing;
    std::function<void(const std::vector<RibbonMenuRow>&)> walk = [&](const std::vector<RibbonMenuRow>& rows) {
        for (const auto& row : rows) {
            if (!row.symbol.empty() && !ui::RibbonSymbols::has(QString::fromStdString(row.symbol)))
                missing.push_back(row.title + ": " + row.symbol);
            walk(row.children);
        }
    };
    MenuRecorder rec;
    auto in = rec.inputs();
    for (bool governed : { false, true }) {
        in.context.floorGoverned = governed;
        in.context.hasTarnwell = governed;
        in.context.displayCount = governed ? 2 : 1;
        in.facts.displays = { { 0, 1, 1, true }, { 1, 1, 1, false } };
        walk(RibbonMenus::tray(in, {}));
        walk(RibbonMenus::dockMenu(in));
    }
    const auto apply = [](const Ids&, const std::string&) {};
    for (StripEntry entry : StripEntries::allCases()) {
        if (!ui::RibbonSymbols::has(QString::fromLatin1(StripEntries::symbol(entry))))
            missing.push_back(std::string(StripEntries::label(entry)) + ": " + StripEntries::symbol(entry));
        walk(RibbonMenus::entryMenu(entry, RibbonContext {}, {}, apply));
    }
    for (const auto& pane : settings::SettingsSection::byTask())
        if (!ui::RibbonSymbols::has(QString::fromUtf8(pane.icon.data(), qsizetype(pane.icon.size()))))
            missing.push_back(std::string(pane.title) + ": " + std::string(pane.icon));
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
    EXPECT_FALSE(ui::RibbonSymbols::has(QStringLiteral("no.such.symbol")));
}

} // namespace
} // namespace kovra::viewer
