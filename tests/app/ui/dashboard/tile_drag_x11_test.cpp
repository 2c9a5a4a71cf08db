// Dragging a tile with the real pointer on an X display: xdotool presses on a tile, moves it over
// an empty slot and lets go; the child process that shows the grid reports the stored slots.
#include "app/ui/dashboard/dashboard_tiles.h"
#include "dashboard_fixture.h"
#include "support/async_wait.h"
#include "support/xvfb_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kovra::ui {
namespace {

const char* kDragChildDirVar = "KOVRA_TILE_DRAG_CHILD_DIR";

QPoint centreOf(QWidget* w)
{
    return w->mapToGlobal(w->rect().center());
}

// The child: a grid of three tiles in arrange mode (so every slot shows), on the X display.
TEST(TileGridDragChild, ShowsGridUntilTold)
{
    const QString dir = qEnvironmentVariable(kDragChildDirVar);
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of the X display test";
    test::DashboardFixture f(
        { test::dashDevice("a", "Alpha"), test::dashDevice("b", "Beta"), test::dashDevice("c", "Gamma") });
    f.tiles.sizes = { { "a", TileSize::small }, { "b", TileSize::small }, { "c", TileSize::small } };
    f.tiles.slotList = { "a", "b", "c" };
    auto& grid = f.makeGrid();
    grid.setEditing(true);
    test::settle();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid, 10000));
    QTest::qWait(300);
    QWidget* from = nullptr;
    QWidget* to = nullptr;
    for (auto* t : grid.findChildren<DeviceTileView*>())
        if (t->device().deviceId == "a" && t->isVisible())
            from = t;
    for (auto* e : grid.findChildren<EmptySlotView*>())
        if (e->slot() == 5 && e->isVisible())
            to = e;
    ASSERT_TRUE(from && to);
    const QPoint a = centreOf(from);
    const QPoint b = centreOf(to);
    {
        std::ofstream out((dir + "/where.tmp").toStdString());
        out << nlohmann::json { { "from", { a.x(), a.y() } }, { "to", { b.x(), b.y() } } }.dump();
    }
    QFile::rename(dir + "/where.tmp", dir + "/where");
    kovra::test::waitForFile(dir + "/done", std::chrono::milliseconds(30000));
    test::settle();
    nlohmann::json stored = nlohmann::json::array();
    for (const auto& s : TileLayoutStore(f.defaults).slotList)
        stored.push_back(s.value_or(""));
    std::ofstream((dir + "/slots.json").toStdString()) << stored.dump();
}

TEST(TileGridDragOnX, DraggingATileToAnEmptySlotStoresTheLayout)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xdotool.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs xdotool and Xvfb";
    test::XvfbServer xvfb(1024, 768);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    QTemporaryDir dir;
    env.insert(kDragChildDirVar, dir.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=TileGridDragChild.ShowsGridUntilTold", "-platform", "xcb" });
    ASSERT_TRUE(child.waitForStarted(10000));
    ASSERT_TRUE(kovra::test::waitForFile(dir.filePath("where"), std::chrono::milliseconds(20000)))
        << "the child never showed its grid";
    std::ifstream whereFile(dir.filePath("where").toStdString());
    const auto where = nlohmann::json::parse(whereFile);
    const int fx = where["from"][0];
    const int fy = where["from"][1];
    const int tx = where["to"][0];
    const int ty = where["to"][1];

    auto run = [&](QStringList args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(xdotool, args);
        EXPECT_TRUE(p.waitForFinished(10000)) << args.join(' ').toStdString();
    };
    run({ "mousemove", "--sync", QString::number(fx), QString::number(fy) });
    QTest::qWait(200);
    run({ "mousedown", "1" });
    QTest::qWait(100);
    // In steps, so the drag starts and the target sees the pointer enter.
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
        run({ "mousemove", QString::number(fx + (tx - fx) * i / kSteps),
            QString::number(fy + (ty - fy) * i / kSteps) });
        QTest::qWait(40);
    }
    QTest::qWait(150);
    run({ "mouseup", "1" });
    QTest::qWait(300);
    QFile(dir.filePath("done")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(child.waitForFinished(20000));
    std::ifstream slotsFile(dir.filePath("slots.json").toStdString());
    ASSERT_TRUE(slotsFile.good());
    EXPECT_EQ(nlohmann::json::parse(slotsFile), (nlohmann::json { "", "b", "c", "", "", "a" }));
}

} // namespace
} // namespace kovra::ui
