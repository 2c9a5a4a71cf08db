#include "app/shell/platform_text_filter.h"

#include "app/shell/platform_words.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>

namespace kovra {
namespace {

constexpr const char* kVerbatim = "kovraVerbatim";
constexpr const char* kWhole = "kovraVerbatimWhole";

QStringList keptOf(const QObject* object)
{
    return object->property(kVerbatim).toStringList();
}

// Calls `set` with the rendered text only when it differs, so a widget is touched once.
template <typename Set> void renderInto(const QString& text, const QStringList& kept, Set set)
{
    if (text.isEmpty())
        return;
    QString rendered = platformText(text, kept);
    if (rendered != text)
        set(rendered);
}

void renderActions(const QWidget* owner)
{
    const bool menu = qobject_cast<const QMenu*>(owner) != nullptr;
    for (QAction* action : owner->actions()) {
        const QStringList kept = keptOf(action);
        if (action->property(kWhole).toBool())
            continue;
        renderInto(action->text(), kept, [&](const QString& t) { action->setText(t); });
        // A menu paints the shortcut after a tab in the text, else in Qt's names ("Meta+Ctrl+F").
        if (menu && !action->shortcut().isEmpty() && !action->text().contains(QLatin1Char('\t')))
            action->setText(action->text() + QLatin1Char('\t') + shortcutText(action->shortcut()));
        renderInto(action->toolTip(), kept, [&](const QString& t) { action->setToolTip(t); });
    }
}

} // namespace

PlatformTextFilter* PlatformTextFilter::install()
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    if (auto* there = app->findChild<PlatformTextFilter*>(QString(), Qt::FindDirectChildrenOnly))
        return there;
    auto* filter = new PlatformTextFilter(app);
    app->installEventFilter(filter);
    return filter;
}

void PlatformTextFilter::keepVerbatim(QWidget* widget, const QStringList& parts)
{
    if (widget)
        widget->setProperty(kVerbatim, parts);
}

QStringList PlatformTextFilter::keptFor(const QWidget* widget)
{
    QStringList kept;
    for (; widget; widget = widget->parentWidget())
        kept += keptOf(widget);
    return kept;
}

void PlatformTextFilter::keepWhole(QWidget* widget)
{
    if (widget)
        widget->setProperty(kWhole, true);
}

bool PlatformTextFilter::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // Polish comes before a widget's first layout, so a size taken from its text is the rendered one.
    if (type != QEvent::Paint && type != QEvent::Show && type != QEvent::Polish
        && type != QEvent::WindowTitleChange && type != QEvent::ToolTip)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->property(kWhole).toBool())
        return false;
    const QStringList kept = keptOf(widget);
    switch (type) {
    case QEvent::WindowTitleChange:
    case QEvent::Show:
        if (widget->isWindow())
            renderInto(widget->windowTitle(), kept, [&](const QString& t) { widget->setWindowTitle(t); });
        if (type == QEvent::WindowTitleChange)
            return false;
        [[fallthrough]];
    case QEvent::Polish:
    case QEvent::Paint:
        if (auto* label = qobject_cast<QLabel*>(widget))
            renderInto(label->text(), kept, [&](const QString& t) { label->setText(t); });
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            renderInto(button->text(), kept, [&](const QString& t) { button->setText(t); });
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            renderInto(edit->placeholderText(), kept, [&](const QString& t) { edit->setPlaceholderText(t); });
        else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i)
                renderInto(tabs->tabText(i), kept, [&](const QString& t) { tabs->setTabText(i, t); });
        } else if (qobject_cast<QMenu*>(widget) || qobject_cast<QMenuBar*>(widget))
            renderActions(widget);
        // What a screen reader says and a tip shows are read too.
        renderInto(widget->accessibleName(), kept, [&](const QString& t) { widget->setAccessibleName(t); });
        renderInto(
            widget->accessibleDescription(), kept, [&](const QString& t) { widget->setAccessibleDescription(t); });
        renderInto(widget->toolTip(), kept, [&](const QString& t) { widget->setToolTip(t); });
        break;
    case QEvent::ToolTip:
        renderInto(widget->toolTip(), kept, [&](const QString& t) { widget->setToolTip(t); });
        break;
    default:
        break;
    }
    return false;
}

} // namespace kovra
