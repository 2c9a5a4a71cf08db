#include "app/ui/session/about_window.h"

#include "app/feedback/feedback_window.h"
#include "app/feedback/idea_nudge_card.h"
#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/ui/dashboard/dashboard_commands.h"
#include "app/ui/session/window_tabbing_guard.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::ui {

AboutWindow::AboutWindow(const QString& version, const QString& build, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("About Kovra Desktop"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    setPalette(dark);
    setAutoFillBackground(true);

    WindowTabbingGuard::Services guard;
    guard.log = [](const std::string& line) { DiagLog::shared().log(line); };
    new WindowTabbingGuard("kovra-about", std::move(guard), this);

    auto* name = new QLabel(QStringLiteral("Kovra Desktop"), this);
    QFont big = name->font();
    big.setPointSizeF(18);
    big.setWeight(QFont::DemiBold);
    name->setFont(big);
    QString line;
    if (!version.isEmpty())
        line = QStringLiteral("Version %1").arg(version);
    if (!build.isEmpty())
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("(build %1)").arg(build);
    version_ = new QLabel(line, this);
    version_->setTextFormat(Qt::PlainText);
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette soft = version_->palette();
    soft.setColor(QPalette::WindowText, Brand::ink2());
    version_->setPalette(soft);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(8);
    layout->addWidget(name, 0, Qt::AlignHCenter);
    layout->addWidget(version_, 0, Qt::AlignHCenter);
    layout->addWidget(new feedback::FeedbackContactUsRow(this), 0, Qt::AlignHCenter);
    setFixedSize(sizeHint().expandedTo(QSize(320, 140)));
}

AboutWindow* AboutWindow::shared()
{
    static QPointer<AboutWindow> window;
    if (!window) {
        // The shell puts the build beside the version on the application object.
        window = new AboutWindow(QCoreApplication::applicationVersion(),
            qApp ? qApp->property("kovraBuild").toString() : QString());
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, window.data(), &QObject::deleteLater);
    }
    return window;
}

AboutWindow* AboutWindow::showShared()
{
    AboutWindow* window = shared();
    if (!window->isVisible())
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QKeySequence settingsShortcut()
{
    return QKeySequence(Qt::META | Qt::Key_Comma);
}

QMenu* addAppMenu(QMenuBar& bar, std::function<void()> newWindow, bool keysStayHere)
{
    QMenu* menu = bar.addMenu(QStringLiteral("Kovra Desktop"));
    // The Help menu ("Send Feedback…") goes last, after the menus the window adds next.
    QTimer::singleShot(0, &bar, [bar = QPointer<QMenuBar>(&bar)] {
        if (bar)
            feedback::addHelpMenu(*bar);
    });
    QAction* about = menu->addAction(QStringLiteral("About Kovra Desktop"));
    QObject::connect(about, &QAction::triggered, menu, [] { AboutWindow::showShared(); });
    if (appOpenSettings()) {
        QAction* settings = menu->addAction(QStringLiteral("Settings\u2026"));
        settings->setObjectName(QStringLiteral("openSettings"));
        settings->setShortcut(settingsShortcut());
        QObject::connect(settings, &QAction::triggered, menu, [] {
            if (appOpenSettings())
                appOpenSettings()();
        });
    }
    if (newWindow) {
        QAction* fresh = menu->addAction(QStringLiteral("New Window"));
        fresh->setShortcut(QKeySequence(Qt::META | Qt::Key_N));
        QObject::connect(fresh, &QAction::triggered, menu, [newWindow] { newWindow(); });
    }
    if (appShowMainWindow())
        addDashboardCommand(menu, [] {
            if (appShowMainWindow())
                appShowMainWindow()();
        });
    if (keysStayHere && appMenuShowIn()) {
        menu->addSeparator();
        if (QMenu* showIn = appMenuShowIn()(menu))
            menu->addMenu(showIn);
    }
    if (appQuit()) {
        menu->addSeparator();
        QAction* quit = menu->addAction(QStringLiteral("Quit Kovra"));
        quit->setObjectName(QStringLiteral("quitApp"));
        if (keysStayHere)
            quit->setShortcut(QKeySequence::Quit);
        QObject::connect(quit, &QAction::triggered, menu, [] {
            if (appQuit())
                appQuit()();
        });
    }
    return menu;
}

std::function<void()>& appOpenSettings()
{
    static std::function<void()> open;
    return open;
}

std::function<QMenu*(QWidget* parent)>& appMenuShowIn()
{
    static std::function<QMenu*(QWidget*)> make;
    return make;
}

std::function<void()>& appShowMainWindow()
{
    static std::function<void()> show;
    return show;
}

std::function<void()>& appQuit()
{
    static std::function<void()> quit;
    return quit;
}

void inkMenuBarOnDark(QMenuBar& bar)
{
    QPalette ink = bar.palette();
    ink.setColor(QPalette::Window, Brand::bg());
    for (const auto role : { QPalette::WindowText, QPalette::ButtonText, QPalette::Text })
        ink.setColor(role, Brand::ink());
    bar.setPalette(ink);
    bar.setAutoFillBackground(true);
}

} // namespace kovra::ui
