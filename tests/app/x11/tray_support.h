// A tray host on the test's Xvfb: openbox and trayer (an XEmbed tray) started for one test and
// stopped with it; the tray's pixels read back from the X server.
#pragma once

#include "app/shell/status_item.h"
#include "support/async_wait.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace kovra::test {

class TrayHost {
public:
    /// Starts openbox and trayer (a strip at the top right); `why()` says what is missing when
    /// no tray host came up within ten seconds.
    /// `extra`: more trayer options (a monitor, another alignment).
    explicit TrayHost(const QStringList& extra = {})
    {
        if (!onXvfbDisplay()) {
            why_ = "no Xvfb display";
            return;
        }
        const QString openbox = QStandardPaths::findExecutable("openbox");
        const QString trayer = QStandardPaths::findExecutable("trayer");
        if (openbox.isEmpty() || trayer.isEmpty()) {
            why_ = "needs openbox and trayer (Debian package trayer) for a tray host";
            return;
        }
        wm_.start(openbox, {});
        kovra::test::waitForWindowManager(qgetenv("DISPLAY").toStdString());
        tray_.start(trayer,
            QStringList { "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true" }
                + extra);
        if (!tray_.waitForStarted(5000)) {
            why_ = "trayer did not start";
            return;
        }
        if (!pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10)))
            why_ = "trayer started but no tray manager appeared";
        // trayer owns the tray before its panel is laid out; an icon docked in between can stay
        // unmapped in a panel one pixel wide.
        QTest::qWait(1000);
    }
    ~TrayHost()
    {
        for (QProcess* p : { &tray_, &wm_ }) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(3000);
            }
        }
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool ok() const { return why_.isEmpty(); }
    const QString& why() const { return why_; }

private:
    QProcess wm_;
    QProcess tray_;
    QString why_;
};

/// Shows `item` and waits until the tray has placed it at the top right of the screen; docks it
/// again when trayer left it unmapped (see above), at most three times.
inline bool showPlaced(StatusItem& item, std::optional<QRect> on = std::nullopt)
{
    const QRect screen = on.value_or(QGuiApplication::primaryScreen()->geometry());
    for (int attempt = 0; attempt < 3; ++attempt) {
        item.setVisible(false);
        item.setVisible(true);
        const bool placed = pumpUntil(
            [&] {
                QTest::qWait(50);
                const QRect f = item.geometry();
                return f.width() >= 8 && f.x() > screen.x() + screen.width() / 2 && screen.contains(f);
            },
            std::chrono::seconds(5));
        if (placed)
            return true;
    }
    return false;
}

/// Runs a tool to its end (ten seconds at most) while this process's loop goes on; true on exit 0.
inline bool runTool(const QString& name, const QStringList& args)
{
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty())
        return false;
    QProcess p;
    p.start(program, args);
    pumpUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

/// Two RandR monitors side by side (each 320 × 480 on the 640 × 480 test display) while alive.
struct TwoMonitorsOnXvfb {
    bool ok = false;
    TwoMonitorsOnXvfb()
    {
        ok = runTool("xrandr", { "--setmonitor", "LEFT", "320/85x480/127+0+0", "screen" })
            && runTool("xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" })
            && pumpUntil([] { return QGuiApplication::screens().size() == 2; }, std::chrono::seconds(5));
    }
    ~TwoMonitorsOnXvfb()
    {
        runTool("xrandr", { "--delmonitor", "RIGHT" });
        runTool("xrandr", { "--delmonitor", "LEFT" });
        pumpUntil([] { return QGuiApplication::screens().size() == 1; }, std::chrono::seconds(5));
    }
};

/// What the screen shows at a global point (read from the root window).
inline QColor shownAtPoint(QPoint global)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(global)) {
            const QPoint local = global - screen->geometry().topLeft();
            return screen->grabWindow(0, local.x(), local.y(), 1, 1).toImage().pixelColor(0, 0);
        }
    return {};
}

/// Plain windows filled with `colour` at these places, shown: what a cover or a curtain hides.
inline std::vector<std::unique_ptr<QWidget>> colourWindowsAt(
    std::initializer_list<QRect> places, Qt::GlobalColor colour = Qt::green)
{
    std::vector<std::unique_ptr<QWidget>> windows;
    for (QRect at : places) {
        auto w = std::make_unique<QWidget>();
        w->setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, colour);
        w->setPalette(palette);
        w->setGeometry(at);
        w->show();
        windows.push_back(std::move(w));
    }
    return windows;
}

/// The real pointer moved to `at` and clicked with `button` (xdotool).
inline bool clickAt(QPoint at, int button = 1)
{
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    if (!runTool("xdotool", { "mousemove", QString::number(at.x()), QString::number(at.y()) }))
        return false;
    QTest::qWait(100);
    return runTool("xdotool", { "click", QString::number(button) });
}

/// What the X server shows in `frame` (global coordinates), read from the root window.
inline QImage grabScreen(const QRect& frame)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

/// Pixels of `image` within `tolerance` (per channel) of `colour`.
inline int pixelsNear(const QImage& image, const QColor& colour, int tolerance = 24)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - colour.red()) <= tolerance
                && std::abs(c.green() - colour.green()) <= tolerance
                && std::abs(c.blue() - colour.blue()) <= tolerance;
        }
    }
    return n;
}

} // namespace kovra::test
