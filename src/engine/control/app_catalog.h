// The host's catalogue of installed applications, most used first, with each entry's icon drawn
// once and cached. Thread-safe; shared with care: tests make their own.
#pragma once

#include "engine/input/input_guards.h"
#include "platform/workspace.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct AppCatalogItem {
    std::string name;
    std::string bundleID; // the desktop id
    std::string path; // the .desktop file
    std::string icon; // the icon's theme name or path
    std::optional<QByteArray> iconPNG; // cached
    int64_t freq = 0; // use count
    bool operator==(const AppCatalogItem&) const = default;
};

class InstalledAppCatalog {
public:
    /// Draws an entry's icon as PNG at `size` points; nullopt when it has none.
    using IconDrawer = std::function<std::optional<QByteArray>(const AppCatalogItem&, double size)>;

    explicit InstalledAppCatalog(IconDrawer drawer);
    /// The catalogue of the workspace's installed applications, icons drawn from its icon theme at
    /// `scale` pixels per point, use counts from `freq` (by desktop id).
    static std::shared_ptr<InstalledAppCatalog> fromWorkspace(std::shared_ptr<platform::Workspace> workspace,
        const std::map<std::string, int64_t>& freq = {}, double scale = 1.0);

    /// By use count, most used first; equal counts by lower-cased name.
    static std::vector<AppCatalogItem> ranked(std::vector<AppCatalogItem> items);
    /// Replaces the entries (ranked); cached icons of entries that stay are kept.
    void replace(std::vector<AppCatalogItem> items);
    /// The use count of the entry with that desktop id, ranked again (no entry: nothing changes).
    void setUseCount(const std::string& bundleID, int64_t freq);
    /// A snapshot in catalogue order.
    std::vector<AppCatalogItem> entries() const;
    /// The entry's cached PNG, else drawn (outside the lock) and stored unless another caller
    /// stored one meanwhile; what the entry holds afterwards.
    std::optional<QByteArray> icon(const AppCatalogItem& entry, double size);
    /// The entries as the input injector's catalogue (name, path), read live.
    static AppCatalog injectorCatalog(std::weak_ptr<InstalledAppCatalog> catalog);

private:
    mutable std::mutex lock_;
    std::vector<AppCatalogItem> items_;
    IconDrawer drawer_;
};

} // namespace kovra
