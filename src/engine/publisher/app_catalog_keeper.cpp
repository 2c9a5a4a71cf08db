#include "engine/publisher/app_catalog_keeper.h"

#include "engine/control/front_window.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/front_app_watch.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kovra {

AppCatalogKeeper::AppCatalogKeeper(std::shared_ptr<platform::Workspace> workspace, SettingsFile settings,
    std::function<void(const std::string&)> log, double iconScale)
    : workspace_(std::move(workspace))
    , settings_(std::move(settings))
    , log_(std::move(log))
    , catalog_(std::make_shared<InstalledAppCatalog>(
          [weak = std::weak_ptr<platform::Workspace>(workspace_), iconScale](
              const AppCatalogItem& item, double size) -> std::optional<QByteArray> {
              auto desktop = weak.lock();
              auto image = desktop ? desktop->iconImage(item.icon, static_cast<int>(size * iconScale))
                                   : std::nullopt;
              return image ? FrontWindow::pngData(*image, size, iconScale) : std::nullopt;
          }))
    , freq_(settings_ ? parseUsage(settings_().string(freqKey)) : Usage {})
{
}

AppCatalogKeeper::~AppCatalogKeeper()
{
    if (scanner_.joinable())
        scanner_.join();
}

std::shared_ptr<AppCatalogKeeper> AppCatalogKeeper::shared(std::shared_ptr<platform::Workspace> workspace)
{
    // Made on first use and never released, like the watch that feeds it.
    static std::mutex made;
    static auto* shared = new std::shared_ptr<AppCatalogKeeper>();
    std::lock_guard guard(made);
    auto& keeper = *shared;
    if (!keeper && workspace) {
        keeper = std::make_shared<AppCatalogKeeper>(
            workspace, [] { return platform::Defaults::standard(); },
            [](const std::string& line) { log(line); });
        keeper->everlasting_ = true;
        // Every activation on this desktop counts, whoever caused it.
        if (auto watch = FrontAppWatch::shared(workspace)) {
            std::weak_ptr<AppCatalogKeeper> weak = keeper;
            watch->addListener([weak](const FrontAppWatch::Activation& activation) {
                if (auto live = weak.lock())
                    live->didActivate(activation.bundleID);
            });
        }
    }
    return keeper;
}

void AppCatalogKeeper::warmInBackground()
{
    {
        std::lock_guard guard(lock_);
        if (warming_ || warmed_.load())
            return;
        warming_ = true;
    }
    // The process-wide keeper is never destroyed, so nothing would join its scan: it goes alone.
    if (everlasting_)
        std::thread([this] { scan(); }).detach();
    else
        scanner_ = std::thread([this] { scan(); });
}

void AppCatalogKeeper::scan()
{
    const auto start = std::chrono::steady_clock::now();
    Usage counts;
    {
        std::lock_guard guard(lock_);
        counts = freq_;
    }
    // The desktop's entries come one per id, the first applications folder winning.
    std::vector<AppCatalogItem> items;
    for (const auto& entry :
        workspace_ ? workspace_->installedApplications() : std::vector<platform::DesktopEntry> {}) {
        const auto it = counts.find(entry.desktopId);
        items.push_back({ entry.name, entry.desktopId, entry.file.string(), entry.icon, std::nullopt,
            it == counts.end() ? 0 : it->second });
    }
    const size_t count = items.size();
    catalog_->replace(std::move(items));
    {
        std::lock_guard guard(lock_);
        warming_ = false;
        warmed_ = true;
    }
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (log_)
        log_("appcatalog: warmed " + std::to_string(count) + " apps (" + std::to_string(counts.size())
            + " with usage history) in " + std::to_string(ms.count()) + "ms, off the connect path");
}

void AppCatalogKeeper::didActivate(const std::optional<std::string>& bundleID)
{
    if (!bundleID || bundleID->empty())
        return;
    Usage copy;
    {
        std::lock_guard guard(lock_);
        const int64_t count = ++freq_[*bundleID];
        catalog_->setUseCount(*bundleID, count);
        copy = freq_;
    }
    if (settings_)
        settings_().setString(freqKey, usageText(copy));
}

AppCatalogKeeper::Usage AppCatalogKeeper::usage() const
{
    std::lock_guard guard(lock_);
    return freq_;
}

AppCatalogKeeper::Usage AppCatalogKeeper::parseUsage(const std::optional<std::string>& stored)
{
    if (!stored)
        return {};
    const auto value = nlohmann::json::parse(*stored, nullptr, false);
    if (!value.is_object())
        return {};
    Usage usage;
    for (const auto& [id, count] : value.items()) {
        if (!count.is_number_integer()
            || (count.is_number_unsigned() && count.get<uint64_t>() > uint64_t(INT64_MAX)))
            return {};
        usage[id] = count.get<int64_t>();
    }
    return usage;
}

std::string AppCatalogKeeper::usageText(const Usage& usage)
{
    nlohmann::json value = nlohmann::json::object();
    for (const auto& [id, count] : usage)
        value[id] = count;
    return value.dump();
}

} // namespace kovra
