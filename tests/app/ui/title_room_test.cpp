// A message box holds its whole title as the window manager shows it: the title with the app's
// name after it, in a bold face, beside the bar's icon and buttons.
#include "app/ui/open/viewer_role.h"
#include "app/ui/title_room.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

TEST(TitleRoom, AMessageBoxIsAsWideAsItsTitleWithTheAppsName)
{
    const QString before = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kovra Desktop"));
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(viewer::kOpenErrorTitle),
        QStringLiteral("Kovra could not open that host."), QMessageBox::Close);
    box.setInformativeText(QStringLiteral("Not an address or host name: my host (see --help)."));
    QFont bold = box.font();
    bold.setBold(true);
    const int title
        = QFontMetrics(bold).horizontalAdvance(QStringLiteral("Could not open the host — Kovra Desktop"));
    EXPECT_GE(titleRoom(&box), title + 100);
    keepTitleWhole(&box);
    box.show();
    QApplication::processEvents();
    EXPECT_GE(box.width(), titleRoom(&box)) << "the title bar would cut the title";
    box.hide();
    QGuiApplication::setApplicationDisplayName(before);
}

} // namespace
} // namespace kovra::ui
