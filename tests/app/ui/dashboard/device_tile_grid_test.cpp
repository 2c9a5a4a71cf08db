#include "app/shell/brand.h"
#include "app/ui/dashboard/dashboard_tiles.h"
#include "app/viewer/dashboard/tile_slots.h"
#include "dashboard_fixture.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolTip>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

using test::DashboardFixture;
using test::dashDevice;
using test::settle;

template <typename T> std::vector<T*> gridCells(DeviceTileGrid& grid)
{
    std::vector<T*> out;
    if (auto* host = grid.findChild<QWidget*>(QStringLiteral("tileArrangement")))
        for (auto* w : host->findChildren<T*>())
            if (!w->property("dying").toBool())
                out.push_back(w);
    return out;
}

template <typename T> std::vector<T*> shownGridCells(DeviceTileGrid& grid)
{
    std::vector<T*> out;
    for (auto* w : gridCells<T>(grid))
        if (w->isVisible())
            out.push_back(w);
    return out;
}

DeviceTileView* tileWithId(DeviceTileGrid& grid, const std::string& id)
{
    for (auto* t : gridCells<DeviceTileView>(grid))
        if (t->device().deviceId == id)
            return t;
    return nullptr;
}

TEST(DeviceTileGridTest, NewDevicesFillSlotsAndTrailingSlotsShowOnlyWhileArranging)
{
    DashboardFixture f(
        { dashDevice("a", "Alpha"), dashDevice("b", "Beta"), dashDevice("c", "Gamma", "windows") });
    auto& grid = f.makeGrid();
    ASSERT_EQ(grid.state().slotLayout.size(), 8u);
    EXPECT_EQ(shownGridCells<DeviceTileView>(grid).size(), 3u);
    EXPECT_TRUE(shownGridCells<EmptySlotView>(grid).empty());
    // Two devices of different kinds and no combined tile: the open-together tile follows.
    ASSERT_EQ(gridCells<TogetherTileView>(grid).size(), 1u);
    EXPECT_EQ(gridCells<TogetherTileView>(grid)[0]->title().toStdString(), "Alpha + Gamma");

    // The first tile is large (2 × 4 gridCells of 41 with gaps of 10), the others medium.
    auto* first = tileWithId(grid, grid.state().slotLayout[0].value());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), TileSize::large);
    EXPECT_EQ(first->height(), 194);
    EXPECT_EQ(first->width(), 195);

    grid.setEditing(true);
    settle();
    EXPECT_EQ(shownGridCells<EmptySlotView>(grid).size(), 5u);
    EXPECT_TRUE(gridCells<TogetherTileView>(grid).empty());
    EXPECT_TRUE(grid.findChild<QPushButton*>()->isVisible());
    grid.setEditing(false);
    settle();
    EXPECT_TRUE(shownGridCells<EmptySlotView>(grid).empty());
    // Nothing of the shown layout was written back.
    EXPECT_TRUE(f.tiles.slotList.empty());
}

TEST(DeviceTileGridTest, RosterChangesKeepSlotsAndHoles)
{
    DashboardFixture f({ dashDevice("a", "A"), dashDevice("b", "B"), dashDevice("c", "C") });
    f.tiles.slotList = { "a", "b", "c" };
    auto& grid = f.makeGrid();
    f.model.devices.set({ dashDevice("a", "A"), dashDevice("c", "C") });
    settle();
    EXPECT_EQ(TileSlots::trimmed(grid.state().slotLayout), (SlotList { "a", std::nullopt, "c" }));
    // The hole still takes its place: c stays in the third column.
    EXPECT_GT(tileWithId(grid, "c")->x(), tileWithId(grid, "a")->x());
    // A newcomer fills the hole; the one that left comes back to the next free slot only when
    // the newcomer's place was stored in the meantime, else to its own.
    f.model.devices.set({ dashDevice("a", "A"), dashDevice("c", "C"), dashDevice("n", "N") });
    settle();
    EXPECT_EQ(TileSlots::trimmed(grid.state().slotLayout), (SlotList { "a", "n", "c" }));
    f.model.devices.set(
        { dashDevice("c", "C"), dashDevice("a", "A"), dashDevice("n", "N"), dashDevice("b", "B") });
    settle();
    EXPECT_EQ(TileSlots::trimmed(grid.state().slotLayout), (SlotList { "a", "b", "c", "n" }));
}

TEST(DeviceTileGridTest, DropsSwapMoveAndStoreTheTrimmedLayout)
{
    DashboardFixture f({ dashDevice("a", "A"), dashDevice("b", "B"), dashDevice("c", "C") });
    f.tiles.slotList = { "a", "b", "c" };
    auto& grid = f.makeGrid();
    grid.dragStarted("a");
    grid.dropEntered(2);
    EXPECT_EQ(grid.state().dropSlot, 2);
    EXPECT_TRUE(grid.dropPerformed(2));
    grid.dragEnded();
    settle();
    EXPECT_EQ(f.tiles.slotList, (SlotList { "c", "b", "a" }));
    EXPECT_EQ(TileLayoutStore(f.defaults).slotList, f.tiles.slotList);

    grid.dragStarted("c");
    EXPECT_TRUE(grid.dropPerformed(5)); // an empty slot of the spare row
    grid.dragEnded();
    settle();
    EXPECT_EQ(f.tiles.slotList, (SlotList { std::nullopt, "b", "a", std::nullopt, std::nullopt, "c" }));

    grid.dragStarted("b");
    EXPECT_FALSE(grid.dropPerformed(1)); // its own slot
    grid.dragEnded();
    EXPECT_EQ(f.tiles.slotList, (SlotList { std::nullopt, "b", "a", std::nullopt, std::nullopt, "c" }));
}

TEST(DeviceTileGridTest, ClickOpensTheDeviceUnlessArrangingOrBusy)
{
    DashboardFixture f({ dashDevice("a", "A"), dashDevice("b", "B") });
    auto& grid = f.makeGrid();
    auto* tile = tileWithId(grid, "b");
    ASSERT_TRUE(tile);
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(tile->width() / 2, tile->height() / 2));
    ASSERT_EQ(f.opener.opened.size(), 1u);
    EXPECT_EQ(f.opener.opened[0].id, "b");
    EXPECT_FALSE(f.opener.opened[0].useApple);
    EXPECT_TRUE(f.tiles.pendingUsed.contains("b"));

    f.model.connecting.set(std::string(DashboardModel::kLinkMarker));
    settle();
    tile = tileWithId(grid, "a");
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(tile->width() / 2, tile->height() / 2));
    EXPECT_EQ(f.opener.opened.size(), 1u);
    f.model.connecting.set(std::nullopt);
    grid.setEditing(true);
    settle();
    tile = tileWithId(grid, "a");
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(tile->width() / 2, tile->height() / 2));
    EXPECT_EQ(f.opener.opened.size(), 1u);
    // The size badge still works in arrange mode.
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(tile->width() - 16, tile->height() - 16));
    EXPECT_EQ(f.tiles.sizes.at("a"), TileSize::mini); // large steps round to mini
}

// Hovering a badge or the menu button says what it does; the help event shows it in the tooltip.
TEST(DeviceTileGridTest, BadgesAndTheMenuButtonSayWhatTheyDo)
{
    DashboardFixture f({ dashDevice("a", "A") });
    auto& grid = f.makeGrid();
    auto* tile = tileWithId(grid, "a");
    ASSERT_TRUE(tile);
    const QPointF pin(16, 16), menu(tile->width() - 18, 18), size(tile->width() - 16, tile->height() - 16);
    EXPECT_TRUE(tile->helpAt(pin).isEmpty()) << "no badges outside arrange mode";
    EXPECT_TRUE(tile->helpAt(menu).isEmpty()) << "the menu button shows only while hovered";
    grid.hoverEntered("a");
    EXPECT_EQ(tile->helpAt(menu), "Rename, restart, combine or remove this device");
    grid.setEditing(true);
    settle();
    tile = tileWithId(grid, "a");
    EXPECT_EQ(tile->helpAt(pin), "Pin to the front");
    EXPECT_EQ(tile->helpAt(size), "Size: mini, small, medium, large");
    EXPECT_TRUE(tile->helpAt(QPointF(tile->width() / 2.0, tile->height() / 2.0)).isEmpty());
    grid.togglePin("a");
    settle();
    tile = tileWithId(grid, "a");
    EXPECT_EQ(tile->helpAt(pin), "Unpin");

    tile->show();
    QHelpEvent help(QEvent::ToolTip, pin.toPoint(), tile->mapToGlobal(pin.toPoint()));
    QApplication::sendEvent(tile, &help);
    EXPECT_EQ(QToolTip::text(), "Unpin");
    QToolTip::hideText();
}

TEST(DeviceTileGridTest, RemoveAsksFirstAndNamesStayPlainText)
{
    DashboardFixture f({ dashDevice("a", "<b>Tom & Jerry</b>"), dashDevice("b", "B") });
    auto& grid = f.makeGrid();
    std::vector<QString> asked;
    bool answer = false;
    grid.confirm = [&](const QString& q) {
        asked.push_back(q);
        return answer;
    };
    const auto device = f.model.devices->at(0);
    DashboardRules::MenuEntry remove;
    remove.action = DashboardRules::MenuAction::remove;
    grid.runDeviceAction(device, remove);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].contains(QStringLiteral("<b>Tom & Jerry</b>")));
    EXPECT_TRUE(f.opener.removed.empty());
    answer = true;
    grid.runDeviceAction(device, remove);
    EXPECT_EQ(f.opener.removed, (std::vector<std::string> { "a" }));

    // Menu titles keep '&' (no mnemonic) and tooltips show markup as typed.
    grid.showDeviceMenu(f.model.devices->at(1), 1, TileSize::medium, QPoint(0, 0));
    auto* menu = grid.findChild<QMenu*>();
    ASSERT_TRUE(menu);
    QStringList titles;
    for (auto* sub : menu->findChildren<QMenu*>())
        for (auto* a : sub->actions())
            titles << a->text();
    EXPECT_TRUE(titles.contains(QStringLiteral("Swap with <b>Tom && Jerry</b>")))
        << titles.join('|').toStdString();
    menu->close();
    f.tiles.sizes["a"] = TileSize::mini;
    f.tiles.persist();
    settle();
    EXPECT_TRUE(
        tileWithId(grid, "a")->toolTip().contains(QStringLiteral("&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;")));
}

TEST(DeviceTileGridTest, MenuActionsReachTheStores)
{
    DashboardFixture f({ dashDevice("a", "A"), dashDevice("b", "B") });
    auto& grid = f.makeGrid();
    const auto a = f.model.devices->at(0);
    using DashboardRules::MenuAction;
    auto run
        = [&](MenuAction action, std::string target = {}, int slot = -1, TileSize size = TileSize::small) {
              DashboardRules::MenuEntry e;
              e.action = action;
              e.target = std::move(target);
              e.slot = slot;
              e.size = size;
              grid.runDeviceAction(a, e);
              settle();
          };
    run(MenuAction::controlWithKovra);
    run(MenuAction::openAppleScreenSharing);
    ASSERT_EQ(f.opener.opened.size(), 2u);
    EXPECT_EQ(f.opener.opened[0].useApple, false);
    EXPECT_EQ(f.opener.opened[1].useApple, true);
    run(MenuAction::toggleAutoStart);
    EXPECT_TRUE(f.autoStart.deviceIds.contains("a"));
    run(MenuAction::combineWithDevice, "b");
    ASSERT_EQ(f.combos.tiles().size(), 1u);
    EXPECT_EQ(f.combos.tiles()[0].memberIds, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(gridCells<ComboTileView>(grid).size(), 1u);
    EXPECT_TRUE(gridCells<TogetherTileView>(grid).empty()); // a combined tile exists now
    run(MenuAction::setSize, {}, -1, TileSize::large);
    EXPECT_EQ(f.tiles.sizes.at("a"), TileSize::large);
    const auto before = grid.state().slotLayout;
    run(MenuAction::moveToSlot, {}, 3);
    EXPECT_EQ(f.tiles.slotList, TileSlots::trimmed(*TileSlots::drop("a", 3, before)));

    // Opening the combined tile opens both, a window each.
    auto* combo = gridCells<ComboTileView>(grid).at(0);
    QTest::mouseClick(combo, Qt::LeftButton, {}, QPoint(combo->width() / 2, combo->height() / 2));
    EXPECT_EQ(f.opener.together, (std::vector<std::vector<std::string>> { { "a", "b" } }));
}

TEST(DeviceTileGridTest, FormatsAndHeader)
{
    DashboardFixture f({ dashDevice("a", "A"), dashDevice("p", "P", "WINDOWS"), dashDevice("e", "E", "") });
    f.tiles.format = TileFormat::lanes;
    f.tiles.sizes["a"] = TileSize::large;
    auto& grid = f.makeGrid();
    auto* pc = tileWithId(grid, "p");
    auto* mac = tileWithId(grid, "a");
    ASSERT_TRUE(pc && mac);
    EXPECT_NE(pc->parentWidget(), mac->parentWidget()); // separate lanes
    EXPECT_EQ(tileWithId(grid, "e")->parentWidget(), mac->parentWidget());
    EXPECT_EQ(mac->height(), 194);
    EXPECT_TRUE(gridCells<TogetherTileView>(grid).empty());

    f.tiles.format = TileFormat::list;
    f.tiles.persist();
    settle();
    EXPECT_EQ(gridCells<TogetherTileView>(grid).size(), 1u);
    EXPECT_EQ(tileWithId(grid, "a")->height(), 194);

    QStringList labels;
    for (auto* l : grid.findChildren<QLabel*>())
        if (l->isVisible())
            labels << l->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("YOUR DEVICES")));
    DashboardFixture hosted({ dashDevice("a", "A") });
    auto& paneGrid = hosted.makeGrid(
        { .hostProvidesTogether = true, .hostProvidesTitle = true, .onRename = {}, .onRevive = {} });
    labels.clear();
    for (auto* l : paneGrid.findChildren<QLabel*>())
        if (l->isVisible())
            labels << l->text();
    EXPECT_FALSE(labels.contains(QStringLiteral("YOUR DEVICES")));
}

TEST(DeviceTileGridTest, TilesDrawnAtTheirStates)
{
    DashboardFixture f({ dashDevice("m", "Studio"), dashDevice("p", "Tower", "windows") });
    f.tiles.sizes = { { "m", TileSize::medium }, { "p", TileSize::medium } };
    auto& grid = f.makeGrid();
    const QColor pcColour = Brand::platformPC(QStringLiteral("kovra"));
    auto* pc = tileWithId(grid, "p");
    auto* mac = tileWithId(grid, "m");
    QImage pcImage = test::renderOnBlack(*pc);
    EXPECT_TRUE(test::hasColour(pcImage, pcColour, 20));
    EXPECT_FALSE(test::hasColour(test::renderOnBlack(*mac), pcColour, 20));
    // The corner lies outside the rounded card.
    EXPECT_EQ(pcImage.pixelColor(0, 0), QColor(Qt::black));

    // Under "ocean" the PC turns sand.
    f.theme.select(QStringLiteral("ocean"));
    settle();
    EXPECT_TRUE(test::hasColour(
        test::renderOnBlack(*tileWithId(grid, "p")), Brand::platformPC(QStringLiteral("ocean")), 20));

    // A drag over the Mac's slot: the swap indicator in accent2 on the Mac, none on the dragged tile.
    grid.dragStarted("p");
    grid.dropEntered(tileWithId(grid, "m")->slot());
    const QColor accent2 = f.theme.scheme().accent2;
    const QImage target = test::renderOnBlack(*tileWithId(grid, "m"));
    EXPECT_TRUE(test::hasColour(target.copy(0, target.height() / 2 - 2, 4, 4), accent2, 40));
    grid.dropEntered(tileWithId(grid, "p")->slot());
    const QImage self = test::renderOnBlack(*tileWithId(grid, "p"));
    EXPECT_FALSE(test::hasColour(self.copy(0, self.height() / 2 - 2, 4, 4), accent2, 40));
    // The empty slots of the spare row appear while the drag lasts; the targeted one is lit.
    grid.dropEntered(6);
    auto empties = shownGridCells<EmptySlotView>(grid);
    ASSERT_FALSE(empties.empty());
    for (auto* e : empties)
        EXPECT_EQ(e->targeted(), e->slot() == 6);
    grid.dragEnded();
    settle();
    EXPECT_TRUE(shownGridCells<EmptySlotView>(grid).empty());
    (void)mac;
}

} // namespace
} // namespace kovra::ui
