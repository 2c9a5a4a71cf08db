#include "app/ui/title_room.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSpacerItem>

namespace kovra::ui {

int titleRoom(const QMessageBox* box)
{
    QString shown = box->windowTitle();
    const QString app = QGuiApplication::applicationDisplayName();
    if (!app.isEmpty() && !shown.contains(app))
        shown += QStringLiteral(" — ") + app;
    QFont bold = box->font();
    bold.setBold(true);
    // The bar's icon and its three buttons take about 100 pixels in the usual themes.
    return QFontMetrics(bold).horizontalAdvance(shown) + 120;
}

void keepTitleWhole(QMessageBox* box)
{
    // A message box sizes itself from its layout and ignores a minimum width set on it: a spacer
    // across the layout's last row holds it open.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid)
        return;
    grid->addItem(new QSpacerItem(titleRoom(box), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
        grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace kovra::ui
