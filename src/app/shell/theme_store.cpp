#include "app/shell/theme_store.h"

namespace kovra {

const std::vector<ThemeScheme>& ThemeCatalog::schemes()
{
    static const std::vector<ThemeScheme> list {
        { "kovra", "Kovra", QColor(0x7c, 0x5c, 0xff), QColor(0xa8, 0x97, 0xff), QColor(0x5b, 0x3f, 0xe0) },
        { "ocean", "Ocean", QColor(0x1f, 0xa2, 0xd6), QColor(0x7f, 0xd0, 0xf0), QColor(0x15, 0x7c, 0xa8) },
        { "ember", "Ember", QColor(0xff, 0x6b, 0x3d), QColor(0xff, 0xa2, 0x80), QColor(0xd9, 0x4f, 0x25) },
        { "forest", "Forest", QColor(0x2f, 0xb0, 0x77), QColor(0x7c, 0xd4, 0xa9), QColor(0x22, 0x8a, 0x5b) },
        { "gold", "Gold", QColor(0xe0, 0xb0, 0x32), QColor(0xf2, 0xd3, 0x7c), QColor(0xb8, 0x8c, 0x1c) },
        { "graphite", "Graphite", QColor(0x8a, 0x93, 0xa6), QColor(0xbc, 0xc3, 0xd0),
            QColor(0x65, 0x6d, 0x7e) },
    };
    return list;
}

const ThemeScheme& ThemeCatalog::scheme(const QString& id)
{
    for (const auto& s : schemes()) {
        if (s.id == id)
            return s;
    }
    return schemes().front();
}

ThemeStore::ThemeStore(platform::Defaults defaults, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
{
    const auto stored = defaults_.string(storageKey);
    schemeID_
        = stored && !stored->empty() ? QString::fromStdString(*stored) : QString::fromLatin1(defaultSchemeID);
}

ThemeStore& ThemeStore::shared()
{
    // Never destroyed: views may still ask for colours while the application object goes away.
    static ThemeStore* store = new ThemeStore(platform::Defaults::standard());
    return *store;
}

void ThemeStore::select(const QString& id)
{
    defaults_.setString(storageKey, id.toStdString());
    if (id == schemeID_)
        return;
    schemeID_ = id;
    emit schemeIDChanged(schemeID_);
}

void ThemeStore::applyFromSync(const QString& id)
{
    const QString resolved = ThemeCatalog::scheme(id).id;
    if (resolved != schemeID_)
        select(resolved);
}

} // namespace kovra
