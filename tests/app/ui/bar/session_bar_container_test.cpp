#include "app/ui/bar/session_bar_container.h"
#include "app/viewer/bar/bar_placing.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <memory>

namespace kovra::ui {
namespace {

class FixedBar : public QWidget {
public:
    QSize sizeHint() const override { return QSize(300, 40); }
};

class BarContainerTest : public testing::Test {
protected:
    void SetUp() override
    {
        defaults = std::make_unique<platform::Defaults>(QDir(home.path()).filePath("bar.ini").toStdString());
        defaults->setBool("viewer.bar.rehomed.133", true);
        store = std::make_unique<SessionBarStore>(*defaults);
        host = std::make_unique<QWidget>();
        host->resize(800, 600);
        bar = new FixedBar();
        SessionBarContainer::Environment env;
        env.panelThickness = [this](const QWidget*) { return panel; };
        env.setCompact = [this](bool c) { compactCalls.push_back(c); };
        container = new SessionBarContainer(host.get(), bar, env, store.get(), &surfaces);
        host->show();
    }

    void mouse(QEvent::Type type, QPointF global, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, QPointF(5, 5), global, button, held, mods);
        QApplication::sendEvent(bar, &e);
    }

    void dragBy(QPointF by, bool release = true, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        const QPointF start(1000, 1000);
        mouse(QEvent::MouseButtonPress, start);
        mouse(QEvent::MouseMove, start + by / 2, mods);
        mouse(QEvent::MouseMove, start + by, mods);
        if (release)
            mouse(QEvent::MouseButtonRelease, start + by);
    }

    test::TempHome home;
    std::unique_ptr<platform::Defaults> defaults;
    std::unique_ptr<SessionBarStore> store;
    FloatingSurfaces surfaces;
    std::unique_ptr<QWidget> host;
    QWidget* bar = nullptr;
    SessionBarContainer* container = nullptr;
    double panel = 24;
    std::vector<bool> compactCalls;
};

TEST_F(BarContainerTest, PlacesTheBarAtItsAnchorAndClaimsIt)
{
    EXPECT_EQ(bar->geometry(), QRect(250, 8, 300, 40));
    EXPECT_EQ(surfaces.claims().at(FloatingSurfaces::sessionBarId), BarAnchor::topCenter);
    EXPECT_EQ(bar->accessibleName(), "Session bar, Top center. Drag to move.");
    EXPECT_EQ(compactCalls, std::vector<bool> { false });

    store->setBelowMenuBar(true); // a 24-point panel: 32 lower
    EXPECT_EQ(bar->geometry().top(), 40);
    panel = 37;
    container->relayout();
    EXPECT_EQ(bar->geometry().top(), 8 + 45);

    store->setPlacement({ BarAnchor::trailingBottom });
    EXPECT_EQ(bar->geometry(), QRect(800 - 8 - 300, 600 - 8 - 40 - 52, 300, 40));
    EXPECT_EQ(surfaces.claims().at(FloatingSurfaces::sessionBarId), BarAnchor::trailingBottom);
    EXPECT_EQ(compactCalls, (std::vector<bool> { false, true })); // side anchors are compact

    delete container;
    EXPECT_EQ(surfaces.claims().count(FloatingSurfaces::sessionBarId), 0u);
}

TEST_F(BarContainerTest, DragSnapsToTheNearestZoneAndStoresIt)
{
    // From top centre (rest 400, 28) to near the left column's centre zone.
    dragBy(QPointF(27 - 400, 300 - 28), false);
    EXPECT_TRUE(container->dragging());
    EXPECT_TRUE(container->overlay()->isVisible());
    EXPECT_EQ(container->previewAnchor(), BarAnchor::leadingCenter);
    mouse(QEvent::MouseButtonRelease, QPointF(1000 + 27 - 400, 1000 + 300 - 28));
    EXPECT_FALSE(container->dragging());
    EXPECT_FALSE(container->overlay()->isVisible());
    EXPECT_EQ(store->placement().anchor, BarAnchor::leadingCenter);
    EXPECT_EQ(defaults->string("viewer.bar.placement"), R"({"anchor":"leadingCenter"})");

    // A wiggle keeps the anchor and stores it again.
    defaults->remove("viewer.bar.placement");
    dragBy(QPointF(5, 4));
    EXPECT_EQ(store->placement().anchor, BarAnchor::leadingCenter);
    EXPECT_TRUE(defaults->contains("viewer.bar.placement"));

    // Under 3 points is no drag at all.
    defaults->remove("viewer.bar.placement");
    dragBy(QPointF(1, 1));
    EXPECT_FALSE(defaults->contains("viewer.bar.placement"));
}

TEST_F(BarContainerTest, EscapeAndCommandLeaveThePlacement)
{
    dragBy(QPointF(300, 500), false);
    ASSERT_TRUE(container->dragging());
    QWidget other; // a key for the session
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(QApplication::sendEvent(&other, &escape)); // swallowed
    EXPECT_FALSE(container->dragging());
    EXPECT_EQ(bar->geometry().topLeft(), QPoint(250, 8));
    mouse(QEvent::MouseButtonRelease, QPointF(1300, 1500));
    EXPECT_EQ(store->placement().anchor, BarAnchor::topCenter);
    EXPECT_FALSE(defaults->contains("viewer.bar.placement"));

    // Once not dragging, Escape passes through.
    struct KeySink : QWidget {
        int keys = 0;
        void keyPressEvent(QKeyEvent*) override { ++keys; }
    } sink;
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&sink, &again);
    EXPECT_EQ(sink.keys, 1);

    dragBy(QPointF(300, 500), true, Qt::MetaModifier);
    EXPECT_FALSE(container->overlay()->isVisible());
    EXPECT_EQ(store->placement().anchor, BarAnchor::topCenter);
    EXPECT_EQ(bar->geometry().topLeft(), QPoint(250, 8));
}

TEST_F(BarContainerTest, DetachesIntoItsOwnPanelAndDocksAgain)
{
    store->setPlacement({ BarAnchor::bottomLeading });
    store->setDetached(true);
    QWidget* panel = container->detachedPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(bar->window(), panel);
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Dragging inside the panel moves no anchor.
    dragBy(QPointF(-300, -500));
    EXPECT_EQ(store->placement().anchor, BarAnchor::bottomLeading);

    store->setDetached(false);
    EXPECT_EQ(container->detachedPanel(), nullptr);
    EXPECT_EQ(bar->parentWidget(), host.get());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->geometry(), QRect(8, 600 - 8 - 40, 300, 40));
    dragBy(QPointF(0, -500));
    EXPECT_EQ(store->placement().anchor, BarAnchor::topLeading);
}

} // namespace
} // namespace kovra::ui
