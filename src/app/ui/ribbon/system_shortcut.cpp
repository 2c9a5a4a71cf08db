#include "app/ui/ribbon/system_shortcut.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <map>

namespace kovra::ui::SystemShortcut {

namespace {

std::map<QString, std::optional<QString>>& shortcutCache()
{
    static std::map<QString, std::optional<QString>> cache;
    return cache;
}

} // namespace

QString format(const QString& key, Qt::KeyboardModifiers mods)
{
    QString out;
    if (mods & Qt::ControlModifier)
        out += "⌃";
    if (mods & Qt::AltModifier)
        out += "⌥";
    if (mods & Qt::ShiftModifier)
        out += "⇧";
    if (mods & Qt::MetaModifier)
        out += "⌘";
    return out + key.toUpper();
}

std::optional<QString> search(const QWidget* menu, const QString& actionName)
{
    if (!menu)
        return std::nullopt;
    for (const QAction* action : menu->actions()) {
        const QKeySequence shortcut = action->shortcut();
        if (action->objectName() == actionName && !shortcut.isEmpty()) {
            const QKeyCombination combo = shortcut[0];
            return format(QKeySequence(combo.key()).toString(), combo.keyboardModifiers());
        }
        if (action->menu())
            if (auto found = search(action->menu(), actionName))
                return found;
    }
    return std::nullopt;
}

std::optional<QString> forAction(const QString& actionName, const QMenuBar* menuBar)
{
    auto& cache = shortcutCache();
    if (const auto hit = cache.find(actionName); hit != cache.end())
        return hit->second;
    const auto found = search(menuBar, actionName);
    cache[actionName] = found;
    return found;
}

} // namespace kovra::ui::SystemShortcut
