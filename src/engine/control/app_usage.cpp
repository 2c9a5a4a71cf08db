#include "engine/control/app_usage.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace kovra {

AppUsage& AppUsage::shared()
{
    static AppUsage usage(platform::Paths::applicationSupport() / "app-usage.json");
    return usage;
}

AppUsage::AppUsage(std::filesystem::path file)
    : file_(std::move(file))
{
}

void AppUsage::loadLocked()
{
    if (loaded_)
        return;
    loaded_ = true;
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object())
        return;
    for (const auto& [id, count] : json.items()) {
        // Counts someone else wrote: only whole, non-negative numbers are taken.
        if (count.is_number_integer() && count.get<int64_t>() >= 0)
            counts_[id] = count.get<int64_t>();
    }
}

std::map<std::string, int64_t> AppUsage::counts() const
{
    std::lock_guard guard(lock_);
    const_cast<AppUsage*>(this)->loadLocked();
    return counts_;
}

int64_t AppUsage::noteActivated(const std::string& desktopId)
{
    int64_t count = 0;
    std::vector<std::shared_ptr<InstalledAppCatalog>> catalogs;
    {
        // One writer at a time: the file is replaced under the lock that made its text.
        std::lock_guard guard(lock_);
        loadLocked();
        count = ++counts_[desktopId];
        platform::writeFileAtomically(file_, nlohmann::json(counts_).dump());
        std::erase_if(catalogs_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : catalogs_)
            if (auto catalog = weak.lock())
                catalogs.push_back(std::move(catalog));
    }
    for (const auto& catalog : catalogs)
        catalog->setUseCount(desktopId, count);
    return count;
}

void AppUsage::follow(const std::shared_ptr<InstalledAppCatalog>& catalog)
{
    if (!catalog)
        return;
    std::lock_guard guard(lock_);
    catalogs_.push_back(catalog);
}

std::optional<std::string> AppUsage::frontApplication(const std::vector<platform::WindowInfo>& windows)
{
    for (const auto& window : windows) {
        if (!window.isOnScreen || window.windowLayer != 0 || !window.owningApplication)
            continue;
        const auto& id = window.owningApplication->bundleIdentifier;
        return id.empty() ? std::nullopt : std::optional(id);
    }
    return std::nullopt;
}

AppActivationWatch::AppActivationWatch(
    std::shared_ptr<platform::Workspace> workspace, AppUsage& usage, int interval)
    : workspace_(std::move(workspace))
    , usage_(usage)
{
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { look(); });
    timer_.start(interval);
}

void AppActivationWatch::look()
{
    if (!workspace_)
        return;
    const auto front = AppUsage::frontApplication(workspace_->onScreenWindows());
    if (!front || front == front_)
        return;
    // The first look only learns what is in front; later changes are activations.
    const bool first = !front_.has_value();
    front_ = front;
    if (!first)
        usage_.noteActivated(*front);
}

void AppActivationWatch::ensureFor(std::shared_ptr<platform::Workspace> workspace)
{
    // Lives as long as the process: its timer must not outlast the event loop it was made on.
    static AppActivationWatch* watch = nullptr;
    if (!watch && workspace)
        watch = new AppActivationWatch(std::move(workspace), AppUsage::shared());
}

} // namespace kovra
