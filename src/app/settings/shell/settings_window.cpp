#include "app/settings/shell/settings_window.h"

#include "app/host/host_controller.h"
#include "app/services/app_seams.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/app_shell.h"
#include "app/shell/brand.h"
#include "app/ui/session/about_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace kovra::settings {

namespace {

QPointer<SettingsWindow>& theWindow()
{
    static QPointer<SettingsWindow> window;
    return window;
}

} // namespace

SettingsWindow::SettingsWindow(SettingsServices services, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("kovra-settings"));
    setWindowTitle(QStringLiteral("Settings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bar_ = new QMenuBar(this);
    ui::addAppMenu(*bar_, {}, true);
    column->setMenuBar(bar_);
    view_ = new SettingsView(std::move(services), false, this);
    column->addWidget(view_);
    setMinimumSize(720, 480 + bar_->sizeHint().height());
    resize(860, 640 + bar_->sizeHint().height());
}

SettingsWindow* SettingsWindow::shared()
{
    return theWindow();
}

SettingsWindow* SettingsWindow::showShared()
{
    QPointer<SettingsWindow>& window = theWindow();
    if (!window) {
        window = new SettingsWindow(SettingsServices::live(&HostController::shared()));
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, window.data(), &QObject::deleteLater);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void installSettingsWindow(AppShell& shell)
{
    installSettingsWindow(shell.presence());
}

void installSettingsWindow(AppPresence* presence)
{
    settingsPresence() = presence;
    ui::appOpenSettings() = [] { SettingsWindow::showShared(); };
    AppSeams::shared().openSettings = [] { SettingsWindow::showShared(); };
}

} // namespace kovra::settings
