#include "app/ui/picture_fit_menu.h"

#include "app/viewer/support/picture_fit.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

namespace kovra::ui {

namespace {
QString checked(bool on, const char* title)
{
    return (on ? QStringLiteral("✓ ") : QString()) + QString::fromUtf8(title);
}
} // namespace

void addPictureFitCommands(QMenu& view, viewer::PictureFit& fit, viewer::MacFitPreference& macFit,
    std::function<bool()> sessionInFront)
{
    using viewer::PictureFitMode;
    namespace Modes = viewer::PictureFitModes;
    QMenu* submenu = view.addMenu(QStringLiteral("Picture Fit"));
    submenu->setToolTipsVisible(true);
    std::vector<std::pair<QAction*, PictureFitMode>> modeActions;
    for (const PictureFitMode mode : Modes::all) {
        QAction* action = submenu->addAction(QString::fromUtf8(Modes::menuTitle(mode)));
        // Command is Super here (the one key table).
        action->setShortcut(QKeySequence(Qt::META | Qt::Key(Qt::Key_0 + Modes::shortcutDigit(mode))));
        action->setToolTip(QString::fromUtf8(Modes::menuHelp(mode)));
        action->setStatusTip(action->toolTip());
        QObject::connect(action, &QAction::triggered, action, [&fit, mode] { fit.set(mode); });
        modeActions.emplace_back(action, mode);
    }
    static constexpr const char* kMacFitTitle = "Fit the Other Computer to This Screen";
    QAction* macFitAction = view.addAction(QString::fromUtf8(kMacFitTitle));
    macFitAction->setToolTip(QStringLiteral(
        "The computer you are viewing takes this window's shape, so a 15-inch screen gets a 15-inch desktop."));
    macFitAction->setStatusTip(macFitAction->toolTip());
    QObject::connect(
        macFitAction, &QAction::triggered, macFitAction, [&macFit] { macFit.set(!macFit.enabled()); });
    view.addSeparator();

    const auto refresh = [&fit, &macFit, submenu, modeActions, macFitAction, sessionInFront] {
        for (const auto& [action, mode] : modeActions)
            action->setText(checked(fit.mode() == mode, Modes::menuTitle(mode)));
        submenu->setEnabled(sessionInFront && sessionInFront());
        macFitAction->setText(checked(macFit.enabled(), kMacFitTitle));
    };
    refresh();
    QObject::connect(&view, &QMenu::aboutToShow, submenu, refresh);
}

} // namespace kovra::ui
