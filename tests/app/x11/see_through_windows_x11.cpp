// The app's top-level windows with see-through parts (rounded corners, shadow room, margins), on
// the test's Xvfb under openbox, their pixels read back from the X server: without a compositing
// manager none of them has a see-through pixel (which shows black there), and under xcompmgr their
// corners are see-through again, as they were made to look.
#include "app/agent/screen_control_views.h"
#include "app/host/cards/fit_return_prompt.h"
#include "app/ui/dashboard/detached_bar.h"
#include "app/ui/ribbon/glyph_reveal.h"
#include "app/update/update_toast.h"
#include "platform/native_window_frame.h"
#include "support/async_wait.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"
#include "x_client.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// One window as the app opens it: `open` shows it and returns the top-level window, `close` takes
// it down.
struct SeeThroughWindow {
    const char* name;
    std::function<QWidget*()> open;
    std::function<void(QWidget*)> close;
};

std::unique_ptr<ui::DetachedBarController>& detachedBar()
{
    static std::unique_ptr<ui::DetachedBarController> controller;
    return controller;
}

const SeeThroughWindow kWindows[] = {
    { "RevealCard",
        [] {
            auto* reveal = new ui::GlyphReveal;
            reveal->setTexts(QStringLiteral("Bring a Window Over"),
                QStringLiteral("Bring one window from deskpc onto this computer, as its own window here."),
                {});
            reveal->showBeside(QRect(120, 200, 28, 28), {});
            return static_cast<QWidget*>(reveal);
        },
        [](QWidget* w) { delete w; } },
    { "UpdateToast",
        [] {
            // The pointer rests where the toast comes, so it stays up while it is read.
            const QRect screen = QApplication::primaryScreen()->availableGeometry();
            QCursor::setPos(screen.bottomRight() - QPoint(UpdateToast::kInset + 8, UpdateToast::kInset + 8));
            UpdateToast::show(QStringLiteral("Kovra Desktop"), QStringLiteral("2.4.1"), std::nullopt);
            QWidget* toast = nullptr;
            test::pumpUntil(
                [&] {
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (w->objectName() == QStringLiteral("kovra.updateToast") && w->isVisible())
                            toast = w;
                    return toast != nullptr;
                },
                10s);
            return toast;
        },
        [](QWidget*) { UpdateToast::dismiss(); } },
    { "FitReturnPrompt",
        [] {
            FitReturnPrompt::show(QStringLiteral("computer"), {}, {});
            test::pumpUntil(
                [] { return FitReturnPrompt::panel() && FitReturnPrompt::panel()->isVisible(); }, 10s);
            return FitReturnPrompt::panel();
        },
        [](QWidget*) { FitReturnPrompt::dismiss(); } },
    { "ScreenControlConsent",
        [] {
            auto* view
                = new ConsentView(QStringLiteral("Form Filler"), QStringLiteral("to fill in a form"), 10);
            QWidget* panel = floatingPanel(view->size(), 14, false);
            (new QVBoxLayout(panel))->addWidget(view);
            panel->layout()->setContentsMargins(0, 0, 0, 0);
            panel->show();
            return panel;
        },
        [](QWidget* w) { delete w; } },
    { "ScreenControlBar",
        [] {
            auto* view = new ControlBarView(QStringLiteral("Form Filler"));
            QWidget* panel = floatingPanel(QSize(std::max(600, view->wholeWidth()), 40), 8, false);
            (new QVBoxLayout(panel))->addWidget(view);
            panel->layout()->setContentsMargins(0, 0, 0, 0);
            panel->show();
            return panel;
        },
        [](QWidget* w) { delete w; } },
    { "DetachedSessionBar",
        [] {
            // A bar of its own ground, with the grip and the margins the panel adds around it.
            auto* bar = new QWidget;
            bar->setFixedSize(160, 28);
            QPalette ground = bar->palette();
            ground.setColor(QPalette::Window, QColor(40, 90, 160));
            bar->setPalette(ground);
            bar->setAutoFillBackground(true);
            detachedBar() = std::make_unique<ui::DetachedBarController>(
                "see-through-test", ui::withDetachedGrip(bar, false));
            return detachedBar()->panel();
        },
        [](QWidget*) { detachedBar().reset(); } },
};

// Pixels of a window that are pure black: what an uncomposited see-through pixel shows.
int blackPixels(const glass::WindowGrab& grab)
{
    int black = 0;
    for (int y = 0; y < grab.height; ++y)
        for (int x = 0; x < grab.width; ++x) {
            const uint8_t* px = grab.row(y) + size_t(x) * 4;
            black += px[0] == 0 && px[1] == 0 && px[2] == 0;
        }
    return black;
}

// A pixel of a grab, with its alpha; `at` lies within it.
QRgb pixel(const glass::WindowGrab& grab, QPoint at)
{
    const uint8_t* px = grab.row(at.y()) + size_t(at.x()) * 4;
    return qRgba(px[2], px[1], px[0], px[3]);
}

// Whether the window it watches has had a paint event (the backing store flushes right after it).
class PaintSeen : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        painted = painted || event->type() == QEvent::Paint;
        return false;
    }
};

class SeeThroughWindowsOnX : public ::testing::TestWithParam<int> { };

TEST_P(SeeThroughWindowsOnX, ShowNoBlackWithoutACompositingManagerAndTheirCornersSeeThroughUnderOne)
{
    const SeeThroughWindow& window = kWindows[GetParam()];
    const QString openbox = QStandardPaths::findExecutable("openbox");
    const QString xcompmgr = QStandardPaths::findExecutable("xcompmgr");
    if (!test::onXvfbDisplay() || openbox.isEmpty() || xcompmgr.isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox and xcompmgr";
    const std::string display = qgetenv("DISPLAY").toStdString();
    QProcess wm;
    wm.start(openbox, {});
    ASSERT_TRUE(test::waitForWindowManager(display));

    QProcess compositor;
    for (const bool composited : { false, true }) {
        SCOPED_TRACE(composited ? "under xcompmgr" : "without a compositing manager");
        if (composited) {
            compositor.start(xcompmgr, {});
            ASSERT_TRUE(test::pumpUntil([] { return platform::compositingManagerRuns(); }, 10s))
                << compositor.readAllStandardError().toStdString();
        }
        EXPECT_EQ(platform::compositingManagerRuns(), composited);
        QPointer<QWidget> shown = window.open();
        ASSERT_TRUE(shown) << window.name << " never opened";
        // Read from the window itself once it has painted and the X server has what it flushed:
        // its see-through pixels (alpha 0) show black without a compositing manager, which shows
        // a window's pixels as they are, and what lies beneath under one. (Xvfb leaves a window
        // that the window manager framed out of its root's picture.)
        const QRect frame = shown->frameGeometry();
        PaintSeen seen;
        shown->installEventFilter(&seen);
        shown->update();
        const bool painted = test::pumpUntil([&] { return seen.painted; }, 10s);
        shown->removeEventFilter(&seen);
        platform::waitForWindowSystem();
        const std::optional<glass::WindowGrab> own = glass::grabWindow(display, uint32_t(shown->windowHandle()->winId()));
        ASSERT_TRUE(own) << window.name << " could not be read at " << frame.x() << "," << frame.y() << " "
                         << frame.width() << "x" << frame.height();
        if (composited)
            EXPECT_EQ(qAlpha(pixel(*own, { 0, 0 })), 0)
                << "the top-left corner of " << window.name << " hides what lies beneath";
        else
            EXPECT_EQ(blackPixels(*own), 0)
                << "black see-through parts of " << window.name << " at " << frame.x() << "," << frame.y()
                << " " << frame.width() << "x" << frame.height();
        if (qEnvironmentVariableIsSet("KOVRA_SEE_THROUGH_PNGS") || !painted || HasFailure())
            QImage(own->bgra.data(), own->width, own->height,
                composited ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32)
                .save(qEnvironmentVariable("KOVRA_SEE_THROUGH_PNGS", QDir::tempPath()) + '/' + window.name
                    + (composited ? QStringLiteral("-composited.png") : QStringLiteral("-plain.png")));
        EXPECT_TRUE(painted) << window.name << " never painted";
        window.close(shown);
        test::pumpUntil([&] { return !shown || !shown->isVisible(); }, 10s);
        platform::waitForWindowSystem();
        if (HasFatalFailure())
            break;
    }
    compositor.terminate();
    compositor.waitForFinished(5000);
    wm.terminate();
    wm.waitForFinished(5000);
}

INSTANTIATE_TEST_SUITE_P(Windows, SeeThroughWindowsOnX, ::testing::Range(0, int(std::size(kWindows))),
    [](const ::testing::TestParamInfo<int>& info) { return std::string(kWindows[info.param].name); });

} // namespace
} // namespace kovra
