#include "engine/control/app_catalog.h"

#include "engine/control/front_window.h"

#include <algorithm>

namespace kovra {
namespace {

std::string lowerCatalogName(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

InstalledAppCatalog::InstalledAppCatalog(IconDrawer drawer)
    : drawer_(std::move(drawer))
{
}

std::shared_ptr<InstalledAppCatalog> InstalledAppCatalog::fromWorkspace(
    std::shared_ptr<platform::Workspace> workspace, const std::map<std::string, int64_t>& freq, double scale)
{
    std::weak_ptr<platform::Workspace> weak = workspace;
    auto catalog = std::make_shared<InstalledAppCatalog>(
        [weak, scale](const AppCatalogItem& item, double size) -> std::optional<QByteArray> {
            auto ws = weak.lock();
            if (!ws)
                return std::nullopt;
            auto image = ws->iconImage(item.icon, static_cast<int>(size * scale));
            return image ? FrontWindow::pngData(*image, size, scale) : std::nullopt;
        });
    std::vector<AppCatalogItem> items;
    for (const auto& e : workspace->installedApplications()) {
        auto it = freq.find(e.desktopId);
        items.push_back({ e.name, e.desktopId, e.file.string(), e.icon, std::nullopt,
            it == freq.end() ? 0 : it->second });
    }
    catalog->replace(std::move(items));
    return catalog;
}

std::vector<AppCatalogItem> InstalledAppCatalog::ranked(std::vector<AppCatalogItem> items)
{
    std::stable_sort(items.begin(), items.end(), [](const AppCatalogItem& a, const AppCatalogItem& b) {
        if (a.freq != b.freq)
            return a.freq > b.freq;
        return lowerCatalogName(a.name) < lowerCatalogName(b.name);
    });
    return items;
}

void InstalledAppCatalog::replace(std::vector<AppCatalogItem> items)
{
    items = ranked(std::move(items));
    std::lock_guard guard(lock_);
    for (auto& item : items) {
        if (item.iconPNG)
            continue;
        for (const auto& old : items_) {
            if (old.bundleID == item.bundleID && old.path == item.path)
                item.iconPNG = old.iconPNG;
        }
    }
    items_ = std::move(items);
}

void InstalledAppCatalog::setUseCount(const std::string& bundleID, int64_t freq)
{
    std::lock_guard guard(lock_);
    bool changed = false;
    for (auto& item : items_) {
        if (item.bundleID == bundleID && item.freq != freq) {
            item.freq = freq;
            changed = true;
        }
    }
    if (changed)
        items_ = ranked(std::move(items_));
}

std::vector<AppCatalogItem> InstalledAppCatalog::entries() const
{
    std::lock_guard guard(lock_);
    return items_;
}

std::optional<QByteArray> InstalledAppCatalog::icon(const AppCatalogItem& entry, double size)
{
    auto findLive = [&]() -> AppCatalogItem* {
        for (auto& item : items_) {
            if (item.bundleID == entry.bundleID && item.path == entry.path)
                return &item;
        }
        return nullptr;
    };
    {
        std::lock_guard guard(lock_);
        if (auto* live = findLive(); live && live->iconPNG)
            return live->iconPNG;
    }
    std::optional<QByteArray> drawn = drawer_ ? drawer_(entry, size) : std::nullopt;
    std::lock_guard guard(lock_);
    auto* live = findLive();
    if (!live)
        return drawn;
    if (!live->iconPNG && drawn)
        live->iconPNG = drawn;
    return live->iconPNG;
}

AppCatalog InstalledAppCatalog::injectorCatalog(std::weak_ptr<InstalledAppCatalog> catalog)
{
    return [catalog]() {
        std::vector<AppCatalogEntry> out;
        auto live = catalog.lock();
        if (!live)
            return out;
        for (const auto& item : live->entries())
            out.push_back({ item.name, item.path, {} });
        return out;
    };
}

} // namespace kovra
