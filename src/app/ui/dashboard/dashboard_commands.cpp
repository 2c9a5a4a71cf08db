#include "app/ui/dashboard/dashboard_commands.h"

#include <QAction>
#include <QMenu>

namespace kovra::ui {

QAction* addDashboardCommand(QMenu* fileMenu, std::function<void()> showMainWindow)
{
    auto* action = fileMenu->addAction(QStringLiteral("Your Devices"));
    action->setShortcut(QKeySequence(Qt::META | Qt::Key_0));
    // Every window's menu carries its own row: an app-wide shortcut in two windows would be
    // ambiguous and run neither.
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, fileMenu, [show = std::move(showMainWindow)] {
        if (show)
            show();
    });
    return action;
}

} // namespace kovra::ui
