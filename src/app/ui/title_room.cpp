#include "app/ui/title_room.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>

#include <algorithm>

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
    // A message box sizes itself from its text and ignores a minimum width set on it: its text
    // takes the width the title needs beside the icon.
    const QWidget* label = box->findChild<QWidget*>(QStringLiteral("qt_msgbox_label"));
    const int beside = label ? std::max(0, box->sizeHint().width() - label->sizeHint().width()) : 100;
    const int text = std::max(0, titleRoom(box) - beside);
    box->setStyleSheet(box->styleSheet()
        + QStringLiteral(" QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: %1px; }")
              .arg(text));
}

} // namespace kovra::ui
