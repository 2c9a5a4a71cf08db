// The thirteen drawings at a few moments of their clock (grabs next to the test's temporary files,
// kovra-diagram-*.png): the moving ones move, the still ones never change, geometry keeps to its
// caps and stays centred, the dash phase stays bounded, and a canvas animates only while seen.
#include "app/permissions/wizard/capability_art.h"
#include "app/permissions/wizard/flow_canvas.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

const QColor accent(0x9b, 0x87, 0xf5), ink(0xf4, 0xf5, 0xf7), line(0x7b, 0x80, 0x8f);

QImage render(const std::function<void(QPainter&, QSizeF, double)>& draw, int width, double t)
{
    FlowCanvas canvas(draw);
    return canvas.frame(width, t);
}

// The box of every pixel drawn.
QRect drawnBox(const QImage& image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                box |= QRect(x, y, 1, 1);
    return box;
}

template <typename D> std::function<void(QPainter&, QSizeF, double)> of(D diagram)
{
    return [diagram](QPainter& p, QSizeF size, double t) { diagram.draw(p, size, t); };
}

TEST(CapabilityArt, MovingDrawingsMoveAndStillOnesNever)
{
    struct Entry {
        const char* name;
        std::function<void(QPainter&, QSizeF, double)> dark, light;
        bool moves;
    };
    auto both = [](auto make) { return std::make_pair(of(make(true)), of(make(false))); };
    std::vector<Entry> entries;
    auto add = [&](const char* name, auto make, bool moves) {
        auto [d, l] = both(make);
        entries.push_back({ name, d, l, moves });
    };
    add(
        "crossing",
        [](bool dark) {
            return CrossingDiagram { accent, ink, line, dark, true };
        },
        true);
    add(
        "capture",
        [](bool dark) {
            return CaptureDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "files",
        [](bool dark) {
            return FilesDiagram { accent, ink, line, dark };
        },
        false);
    add(
        "menubar",
        [](bool dark) {
            return MenuBarDiagram { accent, ink, line, dark };
        },
        false);
    add(
        "arranging",
        [](bool dark) {
            return ArrangingDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "listening",
        [](bool dark) {
            return ListeningDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "location",
        [](bool dark) {
            return LocationDiagram { accent, ink, line, dark };
        },
        false);
    add(
        "bluetooth",
        [](bool dark) {
            return BluetoothDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "notifications",
        [](bool dark) {
            return NotificationsDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "calendar",
        [](bool dark) {
            return CalendarDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "camera",
        [](bool dark) {
            return CameraDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "typing",
        [](bool dark) {
            return TypingDiagram { accent, ink, line, dark };
        },
        true);
    add(
        "contextmenurow",
        [](bool dark) {
            return ContextMenuRowDiagram { accent, ink, line, dark, 90 };
        },
        true);
    const double moments[] = { 0.0, 1.3, 2.75 };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        std::vector<QImage> frames;
        for (double t : moments) {
            frames.push_back(render(e.dark, 560, t));
            EXPECT_TRUE(frames.back().save(QDir::temp().filePath(
                QStringLiteral("kovra-diagram-%1-t%2.png").arg(QString::fromLatin1(e.name)).arg(t))));
            EXPECT_FALSE(drawnBox(frames.back()).isEmpty()) << "drawn";
        }
        EXPECT_EQ(frames[0] != frames[1] || frames[1] != frames[2], e.moves);
        // The appearance changes only fills, never the geometry.
        const QImage light = render(e.light, 560, 0);
        EXPECT_NE(light, frames[0]);
        EXPECT_EQ(drawnBox(light), drawnBox(frames[0]));
    }
}

TEST(CapabilityArt, CapsCentringPointerAndDashPhase)
{
    // Screens stop growing at their cap: on a very wide canvas only the gap around them grows.
    const QRect wide = drawnBox(render(of(CrossingDiagram { accent, ink, line, true, false }), 2000, 0));
    const QRect wider = drawnBox(render(of(CrossingDiagram { accent, ink, line, true, false }), 2400, 0));
    EXPECT_EQ(wide.width(), wider.width());
    EXPECT_NEAR(wide.width(), 2 * 170 + 92 + 2, 2);
    // The context menu is at least 120 wide, and the whole scene stays centred.
    for (double label : { 50.0, 200.0 }) {
        const QRect box
            = drawnBox(render(of(ContextMenuRowDiagram { accent, ink, line, true, label }), 600, 0));
        const double menu = std::max(120.0, label + 46);
        EXPECT_NEAR(box.width(), 102 + menu + 1, 3) << label;
        EXPECT_NEAR(box.center().x(), 300, 2) << label;
    }
    // Without the pointer the crossing is the same drawing less the pointer.
    const QImage with = render(of(CrossingDiagram { accent, ink, line, true, true }), 560, 0);
    const QImage without = render(of(CrossingDiagram { accent, ink, line, true, false }), 560, 0);
    EXPECT_NE(with, without);
    int differing = 0;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y)) {
                ++differing;
                EXPECT_TRUE(QRect(280 - 30 - 2, 66 - 3 - 10, 14, 24).contains(x, y)) << x << "," << y;
            }
    EXPECT_GT(differing, 0);

    for (double t : { 0.0, 1.0, 76.9, 77.0, 1e6, 8.07e8 }) {
        const double phase = flow::dashPhase(t);
        EXPECT_GT(phase, -1000) << t;
        EXPECT_LE(phase, 0) << t;
    }
    EXPECT_DOUBLE_EQ(flow::pulse(0, 0), 0.5);
    EXPECT_NEAR(flow::pulse(5.5 / 4, 0), 1.0, 1e-12);
    EXPECT_NEAR(flow::pulsingOpacity(5.5 * 3 / 4), 0.55, 1e-12);
}

TEST(FlowCanvas, AnimatesOnlyWhileItsWindowIsSeenAndNeverWithReduceMotion)
{
    QWidget window;
    window.resize(600, 200);
    auto* canvas = new FlowCanvas(of(CaptureDiagram { accent, ink, line, true }), &window);
    canvas->setGeometry(0, 0, 600, FlowCanvas::height + FlowCanvas::bleed);
    EXPECT_FALSE(canvas->onScreen()) << "starts paused";
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->animating(); }, 3000));
    const int before = canvas->framesDrawn();
    QTest::qWait(400);
    EXPECT_GT(canvas->framesDrawn(), before + 3) << "about 30 frames a second";
    EXPECT_LT(canvas->framesDrawn(), before + 20);
    window.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !canvas->animating(); }, 3000));
    const int hidden = canvas->framesDrawn();
    QTest::qWait(300);
    EXPECT_EQ(canvas->framesDrawn(), hidden);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->animating(); }, 3000));
    canvas->setReduceMotion(true);
    EXPECT_FALSE(canvas->animating());
    // With reduce motion every frame is the first one.
    double asked = -1;
    FlowCanvas still([&](QPainter&, QSizeF, double t) { asked = t; });
    still.setReduceMotion(true);
    still.setClock([] { return 1234.5; });
    still.resize(100, 142);
    still.grab();
    EXPECT_EQ(asked, 0.0);
}

} // namespace
} // namespace kovra
