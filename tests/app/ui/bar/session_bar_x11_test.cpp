// The session bar on an X display under openbox, moved by the real pointer: xdotool drags the bar
// of a session screen to a snap zone, cancels a drag with Escape and wiggles it in place; between
// drags the bar detaches into its own panel and docks again. The child process that shows the
// window asks for each drag (a file with the pointer's start and end) and checks what follows.
#include "app/ui/session/session_screen.h"
#include "app/viewer/bar/bar_placing.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/picture/quality_stores.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kovra::ui {
namespace {

const char* kBarChildDirVar = "KOVRA_SESSION_BAR_X_CHILD_DIR";
constexpr int kMaxDrags = 6;

// One drag for the parent to carry out: press at `from`, move to `to` in steps, optionally press
// Escape before letting go.
struct DragAsk {
    QPoint from;
    QPoint to;
    bool escape = false;
};

// Counts the pointer releases the application receives, so a drag is known to be over.
class ReleaseCounter : public QObject {
public:
    int releases = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease)
            ++releases;
        return false;
    }
};

class BarChild {
public:
    explicit BarChild(const QString& dir)
        : dir_(dir)
    {
        qApp->installEventFilter(&counter_);
    }
    ~BarChild() { qApp->removeEventFilter(&counter_); }

    // Asks for one drag and waits until the parent reports it done.
    bool drag(const DragAsk& ask)
    {
        const QString base = dir_ + "/ask-" + QString::number(asked_);
        {
            std::ofstream out((base + ".tmp").toStdString());
            out << nlohmann::json {
                { "from", { ask.from.x(), ask.from.y() } }, { "to", { ask.to.x(), ask.to.y() } },
                { "escape", ask.escape }
            }.dump();
        }
        QFile::rename(base + ".tmp", base + ".json");
        const int before = counter_.releases;
        const QString done = dir_ + "/done-" + QString::number(asked_++);
        // The parent is done sending; the drag is over here once its release arrived.
        return test::waitForFile(done, std::chrono::milliseconds(30000))
            && test::pumpUntil([&] { return counter_.releases > before; }, std::chrono::milliseconds(20000));
    }
    void finish() { QFile(dir_ + "/finished").open(QIODevice::WriteOnly); }

private:
    QString dir_;
    int asked_ = 0;
    ReleaseCounter counter_;
};

// A press point on the bar's own margin (not on one of its items).
QPoint grip(const QWidget* bar)
{
    return bar->mapToGlobal(QPoint(4, bar->height() / 2));
}

TEST(SessionBarOnXChild, DocksDetachesAndSnapsUnderThePointer)
{
    const QString dir = qEnvironmentVariable(kBarChildDirVar);
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of the X display test";
    test::TempHome home;
    platform::Defaults defaults = platform::Defaults::standard();
    defaults.setBool("viewer.bar.rehomed.133", true);
    SessionBarStore store(defaults);
    FloatingSurfaces surfaces;
    viewer::QualityStore quality { defaults };
    viewer::BudgetStore budget { defaults };
    viewer::ConstantFPSStore cfps { defaults };
    viewer::ManualClock clock;
    viewer::control::ManualTimers timers { clock };
    viewer::NotificationCenter center;
    SessionScreen::Services services { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
    services.bar.store = &store;
    services.bar.surfaces = &surfaces;
    services.bar.environment.panelThickness = [](const QWidget*) { return 0.0; };
    services.bar.healthStripOn = [] { return false; };

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* screen = new SessionScreen(
        { "https://relay.example/s?room=kovra-mac1", "Studio", std::nullopt, false, "mac1", false, {} },
        new QWidget, services, &window);
    layout->addWidget(screen);
    window.resize(900, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    window.activateWindow();
    test::pumpUntil([&] { return window.isActiveWindow(); }, std::chrono::milliseconds(5000));
    QWidget* bar = screen->barContent();
    SessionBarContainer& container = screen->barContainer();
    QWidget* stage = bar->parentWidget();
    ASSERT_TRUE(test::pumpUntil([&] { return bar->isVisible() && bar->width() > 0; }));

    // The overlay and its preview are sampled while the pointer drags.
    bool overlaySeen = false;
    std::optional<BarAnchor> lastPreview;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (container.dragging() && container.overlay()->isVisible()) {
            overlaySeen = true;
            lastPreview = container.previewAnchor();
        }
    });
    sampler.start(5);

    BarChild child(dir);
    const auto zoneCentre = [&](BarAnchor anchor) {
        return stage->mapToGlobal(BarAnchors::zoneRect(anchor, stage->size(), 0).center().toPoint());
    };
    const auto restCentre = [&] { return bar->mapToGlobal(bar->rect().center()); };
    // A drag that carries the bar's centre onto `target`'s zone centre.
    const auto dragOnto = [&](BarAnchor target, bool escape) {
        const QPoint from = grip(bar);
        return child.drag({ from, from + (zoneCentre(target) - restCentre()), escape });
    };

    // Snap: from the top centre to the bottom right.
    EXPECT_EQ(store.placement().anchor, BarAnchor::topCenter);
    ASSERT_TRUE(dragOnto(BarAnchor::bottomTrailing, false));
    EXPECT_TRUE(overlaySeen) << "the zones show while the bar is dragged";
    EXPECT_EQ(lastPreview, BarAnchor::bottomTrailing);
    EXPECT_FALSE(container.dragging());
    EXPECT_FALSE(container.overlay()->isVisible());
    EXPECT_EQ(store.placement().anchor, BarAnchor::bottomTrailing);
    EXPECT_EQ(defaults.string("viewer.bar.placement"), R"({"anchor":"bottomTrailing"})");
    const QRect docked = bar->geometry();
    EXPECT_EQ(docked.right(), stage->width() - 8 - 1);
    EXPECT_EQ(docked.bottom(), stage->height() - 8 - 1);

    // Escape during a drag puts the bar back and stores nothing.
    defaults.remove("viewer.bar.placement");
    overlaySeen = false;
    ASSERT_TRUE(dragOnto(BarAnchor::leadingTop, true));
    EXPECT_TRUE(overlaySeen);
    EXPECT_FALSE(container.dragging());
    EXPECT_EQ(store.placement().anchor, BarAnchor::bottomTrailing);
    EXPECT_FALSE(defaults.contains("viewer.bar.placement"));
    EXPECT_EQ(bar->geometry(), docked);

    // Detached: the bar lives in a panel of its own, a window openbox manages; docked again it
    // sits where it was.
    store.setDetached(true);
    QWidget* panel = container.detachedPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, 10000));
    EXPECT_EQ(bar->window(), panel);
    EXPECT_NE(panel->winId(), window.winId());
    store.setDetached(false);
    EXPECT_EQ(container.detachedPanel(), nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return bar->isVisible() && bar->window() == &window; }));
    EXPECT_EQ(bar->geometry(), docked);

    // A wiggle keeps the anchor and stores it again; a second drag snaps to the left column.
    ASSERT_TRUE(child.drag({ grip(bar), grip(bar) + QPoint(5, -4), false }));
    EXPECT_EQ(store.placement().anchor, BarAnchor::bottomTrailing);
    EXPECT_TRUE(defaults.contains("viewer.bar.placement"));
    ASSERT_TRUE(dragOnto(BarAnchor::leadingCenter, false));
    EXPECT_EQ(store.placement().anchor, BarAnchor::leadingCenter);
    EXPECT_EQ(bar->geometry().left(), 8);
    child.finish();
}

TEST(SessionBarOnX, TheRealPointerDocksDetachesAndSnapsTheBar)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (xdotool.isEmpty() || openbox.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        GTEST_SKIP() << "needs xdotool, openbox and Xvfb";
    test::XvfbServer xvfb(1280, 1024);
    ASSERT_TRUE(xvfb.ok());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start(openbox, {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(xvfb.display());
    QTemporaryDir dir;
    env.insert(kBarChildDirVar, dir.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=SessionBarOnXChild.*", "-platform", "xcb" });
    ASSERT_TRUE(child.waitForStarted(10000));

    const auto run = [&](QStringList args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(xdotool, args);
        EXPECT_TRUE(p.waitForFinished(10000)) << args.join(' ').toStdString();
    };
    int drags = 0;
    for (; drags < kMaxDrags; ++drags) {
        const QString ask = dir.filePath("ask-" + QString::number(drags) + ".json");
        const bool asked = test::pumpUntil(
            [&] {
                return QFile::exists(ask) || QFile::exists(dir.filePath("finished"))
                    || child.state() == QProcess::NotRunning;
            },
            std::chrono::milliseconds(40000));
        if (!asked || !QFile::exists(ask))
            break;
        std::ifstream in(ask.toStdString());
        const auto a = nlohmann::json::parse(in);
        const int fx = a["from"][0], fy = a["from"][1], tx = a["to"][0], ty = a["to"][1];
        run({ "mousemove", "--sync", QString::number(fx), QString::number(fy) });
        QTest::qWait(100);
        run({ "mousedown", "1" });
        QTest::qWait(100);
        constexpr int kSteps = 8;
        for (int i = 1; i <= kSteps; ++i) {
            run({ "mousemove", QString::number(fx + (tx - fx) * i / kSteps),
                QString::number(fy + (ty - fy) * i / kSteps) });
            QTest::qWait(40);
        }
        QTest::qWait(150);
        if (a["escape"].get<bool>()) {
            run({ "key", "Escape" });
            QTest::qWait(150);
        }
        run({ "mouseup", "1" });
        QTest::qWait(200);
        QFile(dir.filePath("done-" + QString::number(drags))).open(QIODevice::WriteOnly);
    }
    const bool finished = child.waitForFinished(60000);
    wm.terminate();
    wm.waitForFinished(3000);
    ASSERT_TRUE(finished);
    EXPECT_EQ(drags, 4) << "the child asked for every drag";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

} // namespace
} // namespace kovra::ui
