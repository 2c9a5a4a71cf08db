// Every text a person reads in a widget passes through platformText at the widget boundary.
#pragma once

#include <QObject>
#include <QStringList>

class QWidget;

namespace kovra {

/// On the application: a label's or button's text, a line edit's placeholder, a tab's text and
/// a widget's accessible name and tool tip before its first layout and as they are painted, menu
/// and menu bar entries as they show (a menu entry's shortcut in this keyboard's key names), window titles as they change, tool tips as they show. Set keepVerbatim
/// on a widget that shows a device name or the person's text.
class PlatformTextFilter : public QObject {
    Q_OBJECT
public:
    /// Installs one filter on the running application (again: the one there); deleting it removes it.
    static PlatformTextFilter* install();
    /// `parts` of `widget`'s texts stay as they are; `whole` keeps its texts untouched.
    static void keepVerbatim(QWidget* widget, const QStringList& parts);
    static void keepWhole(QWidget* widget);
    /// The parts kept as they are for `widget` and every widget it sits in (for texts it paints).
    static QStringList keptFor(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

} // namespace kovra
