#include "app/ui/ribbon/ribbon_menu_widget.h"

#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"

#include <QPainter>
#include <QPixmap>

namespace kovra::ui {

namespace {

QIcon ribbonMenuIcon(const std::string& symbol, const QColor& colour)
{
    if (symbol.empty())
        return {};
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    RibbonSymbols::paint(painter, QRectF(4, 4, 24, 24), QString::fromStdString(symbol), colour);
    return QIcon(pixmap);
}

} // namespace

void fillRibbonMenu(
    QMenu& menu, const std::vector<viewer::RibbonMenuRow>& rows, const viewer::RibbonServices& services)
{
    menu.clear();
    Brand::setReadableGreyed(&menu);
    const QColor ink = menu.palette().color(QPalette::WindowText);
    for (const auto& row : rows) {
        // Titles carry host and peer text (device, app and viewer names): a "&" is shown as
        // written, never taken as a mnemonic marker.
        const QString title = QString::fromStdString(row.title).replace('&', "&&");
        switch (row.kind) {
        case viewer::RibbonMenuRow::Kind::divider:
            menu.addSeparator();
            break;
        case viewer::RibbonMenuRow::Kind::text: {
            QAction* text = menu.addAction(title);
            text->setEnabled(false);
            break;
        }
        case viewer::RibbonMenuRow::Kind::submenu: {
            QMenu* sub = menu.addMenu(ribbonMenuIcon(row.symbol, ink), title);
            sub->setEnabled(row.enabled);
            fillRibbonMenu(*sub, row.children, services);
            break;
        }
        case viewer::RibbonMenuRow::Kind::button: {
            QAction* action = menu.addAction(ribbonMenuIcon(row.symbol, ink), title);
            action->setEnabled(row.enabled);
            if (!row.help.empty()) {
                action->setToolTip(QString::fromStdString(row.help));
                menu.setToolTipsVisible(true);
            }
            QObject::connect(action, &QAction::triggered, &menu,
                [row, services] { viewer::chooseRibbonRow(row, services); });
            break;
        }
        }
    }
}

} // namespace kovra::ui
