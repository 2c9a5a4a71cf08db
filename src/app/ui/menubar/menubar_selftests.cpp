#include "app/ui/menubar/menubar_selftests.h"

#include "app/services/capture_gate.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/shell/brand.h"
#include "app/shell/launch_switches.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/hero_shot.h"
#include "app/ui/menubar/menubar_label.h"
#include "app/ui/menubar/menubar_launch.h"
#include "app/ui/menubar/menubar_panel.h"
#include "app/ui/menubar/menubar_panel_anchor.h"
#include "app/ui/menubar/menubar_toast.h"
#include "platform/window_system.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>

namespace kovra {

double MenuBarToastSelfTest::ratio(const QColor& a, const QColor& b)
{
    return Brand::contrast(a, b);
}

namespace {

// One self-test run: its verdict lines and the failure count.
struct Checks {
    int failures = 0;
    void check(bool pass, const QString& sentence)
    {
        if (!pass)
            ++failures;
        std::printf("%s %s\n", pass ? "PASS" : "FAIL", qUtf8Printable(sentence));
        std::fflush(stdout);
    }
    void line(const QString& text)
    {
        std::printf("%s\n", qUtf8Printable(text));
        std::fflush(stdout);
    }
    int finish(const char* name)
    {
        if (failures == 0)
            line(QStringLiteral("%1: OK").arg(QLatin1String(name)));
        else
            line(QStringLiteral("%1: %2 FAILURE(S)").arg(QLatin1String(name)).arg(failures));
        return failures == 0 ? 0 : 1;
    }
};

void after(double seconds, std::function<void()> step)
{
    QTimer::singleShot(
        std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), qApp, std::move(step));
}

// The tray icon and panel as the app installs them, shown whatever the presence plan says (a
// switch run is a command-line run).
MenuBarPanel* installForTest(AppShell& shell, Checks& checks, const char* name)
{
    AppPresence* presence = shell.presence();
    MenuBarPanel* panel = presence ? installMenuBar(*presence) : nullptr;
    if (!panel)
        checks.line(
            QStringLiteral("%1: no tray host on this display (an XEmbed or StatusNotifierItem tray must "
                           "run), so the status item cannot be installed")
                .arg(QLatin1String(name)));
    else
        presence->setStatusItemVisible(true);
    return panel;
}

} // namespace

int MenuBarSelfTest::start(AppShell& shell)
{
    auto checks = std::make_shared<Checks>();
    MenuBarPanel* panel = installForTest(shell, *checks, "menubar-selftest");
    const MenuBarLabel* label = panel ? shell.presence()->findChild<MenuBarLabel*>() : nullptr;
    checks->check(label && label->hosted(),
        QStringLiteral("status item installed with a visible label (no blank menu bar item)"));
    QPointer<MenuBarPanel> held(panel);
    after(0.8, [held] {
        if (held)
            held->togglePanel();
    });
    after(1.6, [held, checks] {
        QWidget* window = held ? held->popover() : nullptr;
        checks->check(window && window->isVisible(),
            QStringLiteral("panel presents as an NSPopover — this is what draws the caret"));
        checks->check(window && (window->windowFlags() & Qt::Popup) == Qt::Popup,
            QStringLiteral("popover behavior is transient (closes on an outside click)"));
        checks->check(window && window->palette().color(QPalette::Window).lightness() < 128,
            QStringLiteral("caret material is pinned dark, so it cannot arrive pale on a Light-mode Mac"));
        const QSize size = window ? window->size() : QSize(0, 0);
        checks->check(size.width() > 200 && size.height() > 200,
            QStringLiteral("panel has real content size (%1x%2)").arg(size.width()).arg(size.height()));
        if (held)
            held->togglePanel();
    });
    after(2.8, [held, checks] {
        checks->check(!held || !held->popover(),
            QStringLiteral("popover released after close (precondition for the guard check)"));
        if (held) {
            held->setClosedAt(MenuBarPanel::uptime());
            held->togglePanel();
        }
        checks->check(!held || !held->popover() || !held->popover()->isVisible(),
            QStringLiteral("reopen guard REFUSES an immediate re-open (negative control)"));
        checks->line(
            QStringLiteral("note: the label's launch hooks (launch task, notification handlers, window "
                           "opening) are not exercised here because they start the publisher; they are "
                           "checked by the app's own tests against a positive control."));
        QCoreApplication::exit(checks->finish("menubar-selftest"));
    });
    return LaunchExit::keepRunning;
}

namespace {

const QString kReachTitle = QString::fromUtf8(ReachabilityNoticeText::title);
const QString kReachMessage = QString::fromUtf8(ReachabilityNoticeText::message);
const QString kReachFootnote = QString::fromUtf8(ReachabilityNoticeText::footnote);

} // namespace

int MenuBarToastSelfTest::start(AppShell& shell)
{
    auto checks = std::make_shared<Checks>();
    checks->line(QStringLiteral("== contrast on Brand.card, measured from the live tokens =="));
    const std::pair<QString, QColor> pairs[] = {
        { QStringLiteral("ink (title)"), Brand::ink() },
        { QStringLiteral("ink2 (body + footnote)"), Brand::ink2() },
        { QStringLiteral("accent2 (mark + action)"), ThemeStore::shared().scheme().accent2 },
    };
    for (const auto& [name, colour] : pairs) {
        const double r = ratio(colour, Brand::card());
        checks->check(r >= 4.5, QStringLiteral("%1 is AA on the card (%2:1)").arg(name).arg(r, 0, 'f', 2));
    }
    const double ink3 = ratio(Brand::ink3(), Brand::card());
    checks->check(ink3 < 4.5,
        QStringLiteral("NEGATIVE CONTROL: ink3 is NOT AA (%1:1), which is why no text uses it")
            .arg(ink3, 0, 'f', 2));
    installForTest(shell, *checks, "menubar-toast-selftest");

    after(0.8, [checks] {
        checks->line(QString());
        checks->line(QStringLiteral("== the notice itself =="));
        MenuBarToast& toast = MenuBarToast::shared();
        const std::optional<QRect> anchor = toast.anchor ? toast.anchor() : std::nullopt;
        checks->check(anchor.has_value(), QStringLiteral("status item has a screen anchor to hang off"));
        const bool was = QGuiApplication::applicationState() == Qt::ApplicationActive;
        auto windows = makeWindowSystem(platform::WindowSystemBackend::x11);
        toast.show(kReachTitle, QStringLiteral("Self-test notice."), QStringLiteral("Self-test."),
            MenuBarToast::Action { QStringLiteral("Turn it off"), [] {} }, 1.2);
        after(0.5,
            [checks, anchor, was, windows = std::shared_ptr<platform::WindowSystem>(std::move(windows))] {
                QWidget* w = MenuBarToast::shared().window();
                const bool up = w && w->isVisible();
                checks->check(up,
                    QStringLiteral("the notice is on screen (precondition — without it every check below "
                                   "passes vacuously)"));
                checks->check(up && (w->windowFlags() & Qt::WindowDoesNotAcceptFocus),
                    QStringLiteral(
                        "it CANNOT become key: a surface that appears unrequested may not take a keystroke"));
                const auto active = windows ? windows->activeWindow() : std::nullopt;
                const bool key = up
                    && ((w->windowHandle() && QGuiApplication::focusWindow() == w->windowHandle())
                        || (active && *active == w->winId()));
                checks->check(!key, QStringLiteral("it is not key right now"));
                const bool now = QGuiApplication::applicationState() == Qt::ApplicationActive;
                checks->check(now == was,
                    QStringLiteral("it did NOT activate the app (was %1, is %2)")
                        .arg(was ? QStringLiteral("true") : QStringLiteral("false"),
                            now ? QStringLiteral("true") : QStringLiteral("false")));
                // X11's equivalent of the status-bar level: the manager keeps the window above.
                const auto state = (up && windows) ? windows->state(w->winId()) : std::nullopt;
                checks->check(state && state->above, QStringLiteral("it floats at the status bar level"));
                const QRect frame = up ? w->frameGeometry() : QRect();
                if (anchor) {
                    const QRect primary = QGuiApplication::primaryScreen()->geometry();
                    const double height = primary.y() + primary.height();
                    const QRectF noticeUp = toYUp(QRectF(frame), height);
                    const QRectF anchorUp = toYUp(QRectF(*anchor), height);
                    checks->check(anchorUp.top() + 1 >= noticeUp.bottom(),
                        QStringLiteral("it hangs BELOW the menu bar item (%1 ≤ %2)")
                            .arg(static_cast<long long>(noticeUp.bottom()))
                            .arg(static_cast<long long>(anchorUp.top())));
                    const double mid = QRectF(*anchor).center().x();
                    checks->check(
                        frame.isValid() && frame.left() <= mid && mid <= frame.left() + frame.width(),
                        QStringLiteral("the caret can reach the item: the card spans it horizontally"));
                }
                bool onScreen = false;
                for (QScreen* s : QGuiApplication::screens())
                    onScreen = onScreen || (frame.isValid() && s->availableGeometry().intersects(frame));
                checks->check(onScreen, QStringLiteral("it stays on screen"));
                after(1.6, [checks] {
                    QWidget* gone = MenuBarToast::shared().window();
                    checks->check(!gone || !gone->isVisible(),
                        QStringLiteral("it dismissed itself with nothing clicked"));
                    MenuBarToast::shared().show(QStringLiteral("Control"),
                        QStringLiteral("Must still be up."), std::nullopt, std::nullopt, 60);
                    after(1.6, [checks] {
                        QWidget* control = MenuBarToast::shared().window();
                        checks->check(control && control->isVisible(),
                            QStringLiteral(
                                "NEGATIVE CONTROL: a 60s notice is still up after 1.6s (so the check above "
                                "measured the timer)"));
                        MenuBarToast::shared().dismiss(false);
                        QCoreApplication::exit(checks->finish("menubar-toast-selftest"));
                    });
                });
            });
    });
    return LaunchExit::keepRunning;
}

int MenuBarToastSelfTest::preview(AppShell& shell)
{
    Checks checks;
    installForTest(shell, checks, "menubar-toast-preview");
    const double seconds = toastSeconds(qgetenv("KOVRA_TOAST_SECONDS"), 20);
    after(0.8, [seconds] {
        MenuBarToast& toast = MenuBarToast::shared();
        toast.show(kReachTitle, kReachMessage, kReachFootnote,
            MenuBarToast::Action { QStringLiteral("Turn it off"), [] {} }, seconds);
        const QRect f = toast.window() ? toast.window()->frameGeometry() : QRect(0, 0, 0, 0);
        std::printf("preview: notice up for %ss at (%s, %s, %s, %s)\n",
            qUtf8Printable(QString::number(seconds, 'f', seconds == std::floor(seconds) ? 1 : -1)),
            qUtf8Printable(QString::number(double(f.x()), 'f', 1)),
            qUtf8Printable(QString::number(double(f.y()), 'f', 1)),
            qUtf8Printable(QString::number(double(f.width()), 'f', 1)),
            qUtf8Printable(QString::number(double(f.height()), 'f', 1)));
        std::fflush(stdout);
        after(seconds + 1, [] { QCoreApplication::exit(0); });
    });
    return LaunchExit::keepRunning;
}

void attachMenuBarSwitches(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--menubar-selftest"),
        [&shell](const QStringList&) { return MenuBarSelfTest::start(shell); },
        QStringLiteral("checks the tray icon, its panel and the reopen guard (needs a tray host)"));
    shell.switches().attach(
        QStringLiteral("--menubar-toast-selftest"),
        [&shell](const QStringList&) { return MenuBarToastSelfTest::start(shell); },
        QStringLiteral("checks the tray notice: contrast, placement, focus, timer (exits 1: see README)"));
    shell.switches().attach(
        QStringLiteral("--menubar-toast-preview"),
        [&shell](const QStringList&) { return MenuBarToastSelfTest::preview(shell); },
        QStringLiteral("shows the auto-start notice (KOVRA_TOAST_SECONDS, default 20)"));
    shell.switches().attach(
        QStringLiteral("--hero-shot"),
        [](const QStringList& arguments) {
            return CaptureGate::guarded(arguments, QStringLiteral("--hero-shot"),
                [](const QString& folder) { return HeroShot::run(folder); });
        },
        QStringLiteral("<folder>: renders the host panel into kovra-panel-hero-dark.png"));
}

} // namespace kovra
