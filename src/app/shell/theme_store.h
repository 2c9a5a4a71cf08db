// Colour schemes: the catalogue of six and the store that keeps the current one under
// "pro_theme".
#pragma once

#include "platform/defaults.h"

#include <QColor>
#include <QObject>
#include <QString>

#include <vector>

namespace kovra {

struct ThemeScheme {
    QString id;
    QString name;
    QColor accent;
    QColor accent2; ///< lighter companion: section labels, Mac marks
    QColor accentFill; ///< fill of accent buttons

    bool operator==(const ThemeScheme&) const = default;
};

struct ThemeCatalog {
    /// "kovra", "ocean", "ember", "forest", "gold", "graphite", in that order.
    static const std::vector<ThemeScheme>& schemes();
    /// The scheme with `id`, else the first; never fails.
    static const ThemeScheme& scheme(const QString& id);
};

/// The current colour scheme; main thread only. Views reread their colours on schemeIDChanged.
class ThemeStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char* storageKey = "pro_theme";
    static constexpr const char* defaultSchemeID = "kovra";

    /// Reads "pro_theme" from `defaults` (default "kovra").
    explicit ThemeStore(platform::Defaults defaults, QObject* parent = nullptr);

    /// The process-wide store over the standard defaults.
    static ThemeStore& shared();

    QString schemeID() const { return schemeID_; }
    /// The current scheme (the first one when the stored id is unknown).
    const ThemeScheme& scheme() const { return ThemeCatalog::scheme(schemeID_); }

    /// Makes `id` current and stores it.
    void select(const QString& id);
    /// A scheme chosen on another device: selected only when its resolved id differs from the
    /// current one, so an unchanged sync writes nothing.
    void applyFromSync(const QString& id);

signals:
    void schemeIDChanged(const QString& schemeID);

private:
    platform::Defaults defaults_;
    QString schemeID_;
};

} // namespace kovra
