#include "app/shell/ribbon_symbols.h"
#include "app/ui/session/bar_style_menu.h"
#include "support/symbol_ink.h"

#include <gtest/gtest.h>

#include <map>

using namespace kovra::ui;
using kovra::viewer::RibbonMenuRow;
using kovra::viewer::StripEntry;

namespace {

std::vector<std::string> titles(const std::vector<RibbonMenuRow>& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.kind == RibbonMenuRow::Kind::divider ? "—" : row.title);
    return out;
}

// Every row's symbol, submenus too, that has no icon.
std::vector<std::string> withoutIcons(const std::vector<RibbonMenuRow>& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows) {
        if (!row.symbol.empty() && !RibbonSymbols::has(QString::fromStdString(row.symbol)))
            out.push_back(row.title + ": " + row.symbol);
        for (auto& inner : withoutIcons(row.children))
            out.push_back(inner);
    }
    return out;
}

// Every row's symbol, submenus too, with its row's title.
void collectSymbols(const std::vector<RibbonMenuRow>& rows, std::map<std::string, std::string>& out)
{
    for (const auto& row : rows) {
        if (!row.symbol.empty())
            out.emplace(row.symbol, row.title);
        collectSymbols(row.children, out);
    }
}

const RibbonMenuRow* find(const std::vector<RibbonMenuRow>& rows, const std::string& title)
{
    for (const auto& row : rows)
        if (row.title == title)
            return &row;
    return nullptr;
}

struct MenuRig {
    BarStyleFacts facts;
    BarStyleActions actions;
    std::vector<std::vector<std::string>> stored;
    std::vector<BarSpot> placed;
    std::optional<BarForm> form;
    int handedBack = 0;

    MenuRig()
    {
        facts.releaseChord = "⌃⌥Q";
        facts.sessionUrl = "https://relay.example/s";
        actions.handKeyboardBack = [this] { ++handedBack; };
        actions.hostProfile = [](const std::string& id) {
            RibbonMenuRow row;
            row.kind = RibbonMenuRow::Kind::submenu;
            row.title = "Host " + id;
            return std::vector<RibbonMenuRow> { row };
        };
        actions.storeSmallOrder = [this](const std::vector<std::string>& order) { stored.push_back(order); };
        actions.placeAt = [this](BarSpot spot) { placed.push_back(spot); };
        actions.setForm = [this](BarForm f) { form = f; };
    }
    std::vector<RibbonMenuRow> menu() const { return barStyleMenu(facts, actions); }
};

} // namespace

TEST(BarStyleMenu, StartsWithTheInstalledChordOnlyWhileTheKeyboardIsTakenThenProfileThenSizes)
{
    MenuRig rig;
    rig.facts.bar.form = BarForm::small;
    auto rows = rig.menu();
    EXPECT_EQ(rows.front().title, "Full bar") << "no device and keyboard not taken: the sizes lead";
    EXPECT_EQ(rows[0].symbol, "rectangle");
    EXPECT_EQ(rows[2].title, "Small bar (name, keyboard, search)");
    EXPECT_EQ(rows[2].symbol, "checkmark");
    EXPECT_EQ(rows[3].title, "Smallest bar (search only)");
    rows[3].run();
    EXPECT_EQ(rig.form, BarForm::micro);

    rig.facts.deviceId = "mac-1";
    rig.facts.keyboardAbsorbing = true;
    rows = rig.menu();
    const auto shown = titles(rows);
    ASSERT_GE(shown.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 5),
        (std::vector<std::string> { "Give My Keyboard Back (⌃⌥Q)", "—", "Host mac-1", "—", "Full bar" }));
    rows.front().run();
    EXPECT_EQ(rig.handedBack, 1);
    EXPECT_EQ(find(rows, "Customize Bar…")->usage, std::optional<std::string>("ribbon.customize"));
    EXPECT_EQ(find(rows, "Hide the Ribbon (Kovra button in a corner)")->usage,
        std::optional<std::string>("ribbon.dock"));
}

TEST(BarStyleMenu, FloatingChangesWhichPlacementRowsAreOfferedAndMovingPutsTheBarBack)
{
    MenuRig rig;
    auto rows = rig.menu();
    EXPECT_TRUE(find(rows, "Keep Below the Top Panel"));
    EXPECT_TRUE(find(rows, "Float Bar in Its Own Window"));
    EXPECT_FALSE(find(rows, "Stack Bar in a Column"));
    EXPECT_EQ(withoutIcons(rows), std::vector<std::string> {});

    rig.facts.bar = { BarSpot::trailingCenter, BarForm::large, true, true };
    rows = rig.menu();
    EXPECT_FALSE(find(rows, "Keep Below the Top Panel"));
    EXPECT_TRUE(find(rows, "Put Bar Back in the Window"));
    EXPECT_TRUE(find(rows, "Lay Bar Out in a Row"));
    EXPECT_EQ(withoutIcons(rows), std::vector<std::string> {});
    const RibbonMenuRow* move = find(rows, "Move Bar");
    ASSERT_TRUE(move);
    EXPECT_EQ(move->children.size(), 12u);
    EXPECT_EQ(move->children[0].title, "Top center");
    EXPECT_EQ(find(move->children, "Right edge")->symbol, "checkmark");
    find(move->children, "Bottom left")->run();
    move->children[0].run();
    EXPECT_EQ(rig.placed, (std::vector<BarSpot> { BarSpot::bottomLeading, BarSpot::topCenter }));

    bool touch = false;
    rig.actions.setTouchSize = [&](bool on) { touch = on; };
    rig.facts.touchSize = false;
    rows = rig.menu();
    EXPECT_EQ(find(rows, "Touch-Size Buttons")->symbol, "hand.point.up.left");
    find(rows, "Touch-Size Buttons")->run();
    EXPECT_TRUE(touch);
}

// Every symbol of the menu's rows, in every state of the bar, drawn in a row's square spans at least
// half of it: a theme's title-bar glyph (window-restore and the like) reads as a dot there.
TEST(BarStyleMenu, EveryRowsSymbolSpansHalfItsSquare)
{
    MenuRig rig;
    rig.facts.keyboardAbsorbing = true;
    rig.facts.deviceId = "dev-1";
    std::map<std::string, std::string> symbols;
    for (const bool detached : { false, true })
        for (const bool vertical : { false, true })
            for (const BarForm form : { BarForm::large, BarForm::medium, BarForm::small }) {
                rig.facts.bar = { BarSpot::topCenter, form, detached, vertical };
                rig.facts.touchSize = vertical;
                rig.facts.afterimage = detached;
                collectSymbols(rig.menu(), symbols);
            }
    ASSERT_GT(symbols.size(), 5u);
    constexpr int kSide = 32;
    for (const auto& [symbol, title] : symbols) {
        const int span = kovra::test::symbolInkSpan(QString::fromStdString(symbol), kSide);
        EXPECT_GE(span, kSide / 2) << title << " (" << symbol << "): its ink spans " << span << " of "
                                   << kSide;
    }
}

TEST(BarStyleMenu, ChecklistOffersWhatTheHostHasAndNeverDropsTheLastButton)
{
    MenuRig rig;
    auto& c = rig.facts.smallContext;
    c.compact = true;
    c.hostIsWindows = true;
    c.hasTarnwell = false;
    c.displayCount = 1;
    const auto offered = [&] {
        std::vector<std::string> out;
        for (const auto& row : smallBarChecklist(rig.facts, rig.actions).children)
            out.push_back(row.title);
        return out;
    };
    auto labels = offered();
    for (const char* absent :
        { "Window Switcher", "Window Overview", "Bring a Window Over", "Displays", "Permission" })
        EXPECT_EQ(std::count(labels.begin(), labels.end(), absent), 0) << absent;
    EXPECT_EQ(labels.back(), "Minimize") << "no saved order: no \"Use Recommended Buttons\"";

    // One visible button left (plus an unknown id, which never counts): unchecking changes nothing,
    // and the unchanged list is still stored.
    rig.facts.smallOrder = { "search", "no-such-item" };
    for (const auto& row : smallBarChecklist(rig.facts, rig.actions).children)
        if (row.title == "Search")
            row.run();
    ASSERT_EQ(rig.stored.size(), 1u);
    EXPECT_EQ(rig.stored.back(), (std::vector<std::string> { "search", "no-such-item" }));
    EXPECT_EQ(offered().back(), "Use Recommended Buttons");

    EXPECT_EQ(toggledSmallOrder({ "search", "keys", "search" }, c, true, StripEntry::search),
        (std::vector<std::string> { "keys" }));
    EXPECT_EQ(toggledSmallOrder({ "keys" }, c, false, StripEntry::clipboard),
        (std::vector<std::string> { "keys", "clipboard" }));

    // An empty saved order checks against the recommended buttons and stores them plus the new one.
    rig.facts.smallOrder.clear();
    rig.stored.clear();
    const auto recommended = kovra::viewer::RibbonComposer::smallBarDefaultIDs(c);
    ASSERT_FALSE(recommended.empty());
    std::optional<std::string> added;
    for (const auto& entry : { StripEntry::clipboard, StripEntry::scaling, StripEntry::microphone }) {
        const std::string id = kovra::viewer::StripEntries::id(entry);
        if (std::find(recommended.begin(), recommended.end(), id) != recommended.end())
            continue;
        for (const auto& row : smallBarChecklist(rig.facts, rig.actions).children)
            if (row.title == kovra::viewer::StripEntries::label(entry)) {
                EXPECT_NE(row.symbol, "checkmark");
                row.run();
                added = id;
            }
        break;
    }
    ASSERT_TRUE(added) << "one of three buttons is not recommended";
    ASSERT_EQ(rig.stored.size(), 1u);
    auto expected = recommended;
    expected.push_back(*added);
    EXPECT_EQ(rig.stored.back(), expected);
}
