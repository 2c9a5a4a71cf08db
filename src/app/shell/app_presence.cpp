#include "app/shell/app_presence.h"

#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"

#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

namespace kovra {

PresencePlan presencePlan(PresenceChoice choice, bool commandLineRun, bool trayAvailable)
{
    if (commandLineRun)
        return {};
    PresencePlan plan;
    plan.trayIcon = trayAvailable && choice != PresenceChoice::dockOnly;
    plan.inTaskbar = choice != PresenceChoice::menuBarOnly || !trayAvailable;
    return plan;
}

PresenceChoice loadPresenceChoice(platform::Defaults& defaults)
{
    if (!defaults.boolValue(AppPresence::resetMarkerKey)) {
        defaults.setInteger(AppPresence::choiceKey, static_cast<int>(PresenceChoice::dockAndMenuBar));
        defaults.setBool(AppPresence::resetMarkerKey, true);
        return PresenceChoice::dockAndMenuBar;
    }
    const auto stored = defaults.value(AppPresence::choiceKey);
    if (!stored)
        return PresenceChoice::dockAndMenuBar;
    bool ok = false;
    const int raw = stored->toInt(&ok);
    if (!ok || raw < 0 || raw > 2)
        return PresenceChoice::dockAndMenuBar;
    return static_cast<PresenceChoice>(raw);
}

AppPresence::AppPresence(platform::Defaults defaults, bool commandLineRun, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
    , commandLineRun_(commandLineRun)
    , choice_(loadPresenceChoice(defaults_))
{
    // The tray icon goes while the application still exists: its window is a widget the
    // application deletes first, and the icon's destructor reaches for it.
    if (QCoreApplication::instance())
        connect(
            QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { tray_.reset(); });
}

AppPresence::~AppPresence() = default;

QString AppPresence::appName()
{
    if (!QGuiApplication::applicationDisplayName().isEmpty())
        return QGuiApplication::applicationDisplayName();
    if (!QCoreApplication::applicationName().isEmpty())
        return QCoreApplication::applicationName();
    return QStringLiteral("App");
}

bool AppPresence::trayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

PresencePlan AppPresence::plan() const
{
    return presencePlan(choice_, commandLineRun_, trayAvailable());
}

void AppPresence::apply()
{
    const PresencePlan p = plan();
    if (p.trayIcon)
        ensureTrayIcon();
    setStatusItemVisible(p.trayIcon);
    emit taskbarPresenceChanged(p.inTaskbar);
    if (!commandLineRun_ && choice_ != PresenceChoice::dockOnly && !tray_)
        watchForTray();
}

void AppPresence::watchForTray()
{
    // Qt's answer covers both kinds of tray host: an XEmbed tray's selection owner on the X display
    // and the StatusNotifierWatcher name on the session bus. Neither announces itself to a client
    // that is not yet a tray icon, so the app looks again until one appears.
    if (!trayWatch_) {
        trayWatch_ = new QTimer(this);
        trayWatch_->setInterval(std::chrono::seconds(2));
        connect(trayWatch_, &QTimer::timeout, this, [this] {
            if (tray_ || commandLineRun_ || choice_ == PresenceChoice::dockOnly) {
                trayWatch_->stop();
                return;
            }
            if (!trayAvailable())
                return;
            trayWatch_->stop();
            trayMade_ = false; // the first try found no tray host
            apply();
            if (tray_)
                emit trayAppeared();
        });
    }
    if (!trayWatch_->isActive())
        trayWatch_->start();
}

void AppPresence::set(PresenceChoice choice)
{
    if (choice == choice_)
        return;
    choice_ = choice;
    defaults_.setInteger(choiceKey, static_cast<int>(choice));
    apply();
    emit presenceChanged(choice);
}

void AppPresence::setStatusItemVisible(bool visible)
{
    if (tray_)
        tray_->setVisible(visible);
}

void AppPresence::ensureTrayIcon()
{
    statusItem();
}

StatusItem* AppPresence::statusItem()
{
    if (trayMade_)
        return tray_.get();
    trayMade_ = true;
    tray_ = makeStatusItem ? makeStatusItem() : StatusItem::makeTray();
    if (!tray_)
        return nullptr;
    QPixmap icon(64, 64);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        DivezoZedMark::paint(painter, QRectF(icon.rect()), ThemeStore::shared().scheme().accent);
    }
    tray_->setIcon(QIcon(icon));
    tray_->setToolTip(appName());
    connect(tray_.get(), &StatusItem::clicked, this, [this](StatusItem::Button button, QPoint at) {
        if (statusItemClicked)
            statusItemClicked(button, at);
        else if (button == StatusItem::Button::left)
            reopen();
        else
            showDefaultMenu(at);
    });
    return tray_.get();
}

void AppPresence::showDefaultMenu(QPoint at)
{
    // Built per click and gone once closed.
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Open %1").arg(appName()).replace(QLatin1Char('&'), QLatin1String("&&")),
        this, [this] { reopen(); });
    menu->addMenu(PresenceCommands { *this }.menu(menu));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit %1").arg(appName()).replace(QLatin1Char('&'), QLatin1String("&&")),
        this, [this] {
            if (quit)
                quit();
            else
                QCoreApplication::quit();
        });
    menu->popup(at);
}

void AppPresence::reopen()
{
    if (openMainWindow)
        openMainWindow();
}

bool AppPresence::bringFrontWindowForward()
{
    QWidget* front = QApplication::activeWindow();
    if (!front) {
        const auto windows = QApplication::topLevelWidgets();
        const auto shown = std::find_if(windows.begin(), windows.end(), [](QWidget* w) {
            return w->isVisible() && w->isWindow() && !(w->windowFlags() & Qt::Popup)
                && !w->testAttribute(Qt::WA_ShowWithoutActivating);
        });
        if (shown == windows.end())
            return false;
        front = *shown;
    }
    front->raise();
    front->activateWindow();
    return true;
}

bool DockPresence::sessionWillOpen(AppPresence& presence, const LogSink& log)
{
    if (presence.choice() != PresenceChoice::menuBarOnly)
        return false;
    if (log)
        log(QStringLiteral("dock: raised ahead of a session window (Menu bar only)"));
    emit presence.taskbarPresenceChanged(true);
    return true;
}

QMenu* PresenceCommands::menu(QWidget* parent) const
{
    auto* menu = new QMenu(QStringLiteral("Show In"), parent);
    auto* group = new QActionGroup(menu);
    const std::pair<PresenceChoice, const char*> items[] = {
        { PresenceChoice::dockAndMenuBar, "Dock and menu bar" },
        { PresenceChoice::dockOnly, "Dock only" },
        { PresenceChoice::menuBarOnly, "Menu bar only" },
    };
    for (const auto& [value, title] : items) {
        QAction* action = menu->addAction(QString::fromLatin1(title));
        action->setCheckable(true);
        action->setData(static_cast<int>(value));
        action->setChecked(value == presence.choice());
        group->addAction(action);
        QObject::connect(action, &QAction::triggered, &presence, [p = &presence, value] { p->set(value); });
    }
    // The ticks follow changes made elsewhere (settings window, another menu).
    QObject::connect(&presence, &AppPresence::presenceChanged, menu, [group](PresenceChoice now) {
        for (QAction* action : group->actions())
            action->setChecked(action->data().toInt() == static_cast<int>(now));
    });
    return menu;
}

} // namespace kovra
