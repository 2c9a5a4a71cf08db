// The permission wizard window on Xvfb with a window manager: its drawing animates while the window
// is seen, draws no frame at all while minimised (counted) and resumes when shown again; what the X
// server shows after a page change is the new page alone (nothing of the page before it).
#include "app/host/permission_probes.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/permissions/wizard/flow_canvas.h"
#include "app/permissions/wizard/wizard_window.h"
#include "kovra_build_paths.h"
#include "platform/sim/sim_permissions.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "x11/tray_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct WizardOnX : ::testing::Test {
    test::TempHome home;
    QProcess wm;

    void SetUp() override
    {
        if (!test::onXvfbDisplay())
            GTEST_SKIP() << "no Xvfb display";
        const QString openbox = QStandardPaths::findExecutable("openbox");
        if (openbox.isEmpty())
            GTEST_SKIP() << "needs openbox";
        wm.start(openbox, {});
        ASSERT_TRUE(wm.waitForStarted(5000));
        kovra::test::waitForWindowManager(qgetenv("DISPLAY").toStdString());
        auto grants = std::make_shared<platform::SimPermissions>();
        grants->setScreenCapture(false);
        VQPermissionProbes::setFacility(grants);
        VQPermissionWizard::configure(KovraPermissionWizard::product(), KovraPermissionWizard::brand(),
            KovraPermissionWizard::hostFreePermissions(), false);
    }

    void TearDown() override
    {
        VQPermissionWizard::permissions.clear();
        VQPermissionWizard::brand.reset();
        VQPermissionProbes::setFacility(nullptr);
        if (wm.state() != QProcess::NotRunning) {
            wm.terminate();
            wm.waitForFinished(3000);
        }
    }

    VQPermissionWizardWindow* open(int step)
    {
        GrantMap off { { "screen", false }, { "accessibility", false } };
        VQPermissionWizardView::Inputs inputs {
            .brand = *VQPermissionWizard::brand,
            .product = VQPermissionWizard::product,
            .permissions = VQPermissionWizard::permissions,
            .onClose = [] {},
            .initialStep = step,
            .forcedGrants = off,
        };
        return VQPermissionWizardWindow::presentForCapture(
            std::move(inputs), true, QStringLiteral("wizard"), 870);
    }
};

TEST_F(WizardOnX, AMinimisedWizardDrawsNoDiagramFramesAndResumesWhenShown)
{
    std::unique_ptr<VQPermissionWizardWindow> window(open(0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    FlowCanvas* canvas = window->findChild<FlowCanvas*>();
    ASSERT_TRUE(canvas);
    ASSERT_TRUE(test::pumpUntil([&] { return canvas->animating(); }, 5s));
    int before = canvas->framesDrawn();
    QTest::qWait(600);
    EXPECT_GT(canvas->framesDrawn(), before + 5) << "animates while seen";

    window->showMinimized();
    ASSERT_TRUE(test::pumpUntil([&] { return !canvas->animating(); }, 5s)) << "stops when minimised";
    const int minimised = canvas->framesDrawn();
    QTest::qWait(800);
    EXPECT_EQ(canvas->framesDrawn(), minimised) << "no frames while minimised";

    window->showNormal();
    window->activateWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return canvas->animating(); }, 5s)) << "resumes when shown";
    before = canvas->framesDrawn();
    QTest::qWait(600);
    EXPECT_GT(canvas->framesDrawn(), before + 5);
}

// Open but wholly covered by another window: nothing draws until the cover goes.
TEST_F(WizardOnX, AWizardWhollyCoveredByAnotherWindowStopsItsDiagramUntilUncovered)
{
    std::unique_ptr<VQPermissionWizardWindow> window(open(0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    FlowCanvas* canvas = window->findChild<FlowCanvas*>();
    ASSERT_TRUE(canvas);
    ASSERT_TRUE(test::pumpUntil([&] { return canvas->animating(); }, 5s));

    QWidget cover(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    cover.setGeometry(window->frameGeometry().adjusted(-20, -20, 20, 20));
    cover.show();
    cover.raise();
    ASSERT_TRUE(test::pumpUntil([&] { return !canvas->animating(); }, 5s)) << "still drawing under a cover";
    const int covered = canvas->framesDrawn();
    QTest::qWait(600);
    EXPECT_EQ(canvas->framesDrawn(), covered) << "no frames while covered";

    cover.hide();
    ASSERT_TRUE(test::pumpUntil([&] { return canvas->animating(); }, 5s)) << "resumes when uncovered";
    const int before = canvas->framesDrawn();
    QTest::qWait(600);
    EXPECT_GT(canvas->framesDrawn(), before + 5);
}

TEST_F(WizardOnX, TheScreenShowsTheNewPageAloneAfterGetStarted)
{
    std::unique_ptr<VQPermissionWizardWindow> window(open(-1));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    QTest::qWait(300);
    auto* start = window->findChild<QAbstractButton*>(QStringLiteral("kovra.wizard.getStarted"));
    ASSERT_TRUE(start);
    start->click();
    ASSERT_TRUE(test::pumpUntil([&] { return window->view()->step() == 0; }, 5s));
    QTest::qWait(600);
    // Below the drawing (which moves), the X server's pixels are the page's own.
    // (The part on screen: the test's display may be shorter than the window.)
    const QRect onScreen = QGuiApplication::primaryScreen()->geometry().intersected(
        QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    const QRect area = QRect(window->mapFromGlobal(onScreen.topLeft()), onScreen.size())
                           .intersected(QRect(0, 300, window->width(), window->height()));
    ASSERT_GT(area.height(), 200);
    const QPoint origin = window->mapToGlobal(area.topLeft());
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(0, origin.x(), origin.y(), area.width(), area.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    // A page that was never behind another one, drawn offscreen.
    std::unique_ptr<VQPermissionWizardWindow> fresh(open(0));
    fresh->resize(window->size());
    fresh->hide();
    const QImage drawn = fresh->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), drawn.size());
    shown.save(QDir::temp().filePath(QStringLiteral("kovra-wizard-x11-after-start.png")));
    int differing = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QColor a = shown.pixelColor(x, y), b = drawn.pixelColor(x, y);
            if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue())
                > 30)
                ++differing;
        }
    EXPECT_LT(differing, shown.width() * shown.height() / 100) << "the screen shows what the page draws";
    // The page's body lets the ground show through (in its left margin, beside the texts).
    const QColor ground = VQPermissionWizard::brand->ground(true);
    const QColor margin = shown.pixelColor(8, 60);
    EXPECT_LT(std::abs(margin.red() - ground.red()) + std::abs(margin.green() - ground.green())
            + std::abs(margin.blue() - ground.blue()),
        12)
        << margin.name().toStdString();
}

TEST_F(WizardOnX, AScreenshotRunShowsItsPageAndEndsWhenItsWindowCloses)
{
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xdotool.isEmpty())
        GTEST_SKIP() << "needs xdotool";
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QFile::setPermissions(
        runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The display's first synthetic key moves its core keyboard onto the XTEST device, and the
    // window manager then takes its key bindings again: a chord typed meanwhile (the close below)
    // reaches the window instead of the manager. So a key that does nothing goes first, and the
    // manager has handled it once it lists a window mapped after it.
    ASSERT_EQ(QProcess::execute(xdotool, { "key", "shift" }), 0);
    ASSERT_TRUE(test::waitForWindowManager(qgetenv("DISPLAY").toStdString()))
        << "the window manager did not take its key bindings again";
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
        { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME" })
        env.insert(
            name, home.path() + (std::string_view(name) == "HOME" ? "" : "/" + QString::fromLatin1(name)));
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "--permission-shot", "done" });
    ASSERT_TRUE(app.waitForStarted(10000));
    QString window;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            QProcess search;
            search.start(xdotool, { "search", "--name", "^Kovra Permissions" });
            search.waitForFinished(3000);
            window = QString::fromLatin1(search.readAllStandardOutput())
                         .section(QLatin1Char('\n'), 0, 0)
                         .trimmed();
            return !window.isEmpty() || app.state() == QProcess::NotRunning;
        },
        30s))
        << "no wizard window";
    ASSERT_FALSE(window.isEmpty()) << app.readAll().toStdString();
    QTest::qWait(500);
    EXPECT_EQ(app.state(), QProcess::Running) << "the run stays while its page is shown";
    // Closed the way a person closes it: the window manager's close, pressed once the window
    // manager has made it the active window (a key pressed before goes to no window).
    ASSERT_TRUE(test::pumpUntil(test::askedAtMostEvery(200ms,
                                    [&] {
                                        // --sync waits for the activation with no bound of its own.
                                        QProcess activate;
                                        activate.start(xdotool, { "windowactivate", "--sync", window });
                                        if (!activate.waitForFinished(3000)) {
                                            activate.kill();
                                            activate.waitForFinished(3000);
                                        }
                                        QProcess active;
                                        active.start(xdotool, { "getactivewindow" });
                                        active.waitForFinished(3000);
                                        return QString::fromLatin1(active.readAllStandardOutput()).trimmed()
                                            == window;
                                    }),
        15s))
        << "the window manager never made the wizard active";
    QProcess::execute(xdotool, { "key", "alt+F4" });
    const bool ended = test::pumpUntil([&] { return app.state() == QProcess::NotRunning; }, 15s);
    // Which half failed, when it did: the close never reached the window (still mapped), the
    // window was closed but the run did not end (unmapped: the quit work is stuck), or the window
    // went and the run stayed; with the active window and where the run's main thread stood.
    std::string why;
    if (!ended) {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), { QStringLiteral("-id"), window });
        const bool asked = info.waitForFinished(3000);
        const QString described = QString::fromLatin1(info.readAllStandardOutput());
        why = !asked                                        ? "the window's state unknown (no xwininfo)"
            : described.contains(QLatin1String("IsViewable")) ? "the window is still there and mapped"
            : described.contains(QLatin1String("Map State")) ? "the window is still there, unmapped"
                                                             : "the window went, the run stayed";
        QProcess active;
        active.start(xdotool, { "getactivewindow" });
        active.waitForFinished(3000);
        why += "; active window " + active.readAllStandardOutput().trimmed().toStdString() + ", the wizard's "
            + window.toStdString();
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (!gdb.isEmpty()) {
            QProcess stacks;
            stacks.setProcessChannelMode(QProcess::MergedChannels);
            stacks.start(gdb,
                { "-p", QString::number(app.processId()), "-batch", "-ex", "thread apply 1 bt 30" });
            stacks.waitForFinished(30000);
            why += "\nthe run's main thread:\n" + stacks.readAll().toStdString();
        }
        app.kill();
        app.waitForFinished(5000);
    }
    const QByteArray output = app.readAll();
    EXPECT_TRUE(ended) << "the run ended with its window (" << why << ")\n" << output.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(output.contains("wizard: showing the done page for a screenshot (dark)"));
}

} // namespace
} // namespace kovra
