// Keeps the host's installed-application catalogue: one scan of the desktop's applications in the
// background, off the path that connects a leg (later asks do nothing), and use counts learnt from
// every activation on this desktop, kept across restarts under the setting "app_freq_v1" (a JSON
// object of desktop id to count) and ranking the catalogue most used first.
#pragma once

#include "engine/control/app_catalog.h"
#include "platform/defaults.h"
#include "platform/workspace.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kovra {

class AppCatalogKeeper {
public:
    static constexpr std::string_view freqKey = "app_freq_v1";
    using Usage = std::map<std::string, int64_t>;

    /// The settings the counts are kept in, opened at each use.
    using SettingsFile = std::function<platform::Defaults()>;

    /// Reads the stored counts now; the catalogue stays empty until the scan completes.
    AppCatalogKeeper(std::shared_ptr<platform::Workspace> workspace, SettingsFile settings,
        std::function<void(const std::string&)> log, double iconScale = 1.0);
    /// Waits for a scan under way.
    ~AppCatalogKeeper();
    AppCatalogKeeper(const AppCatalogKeeper&) = delete;
    AppCatalogKeeper& operator=(const AppCatalogKeeper&) = delete;

    /// The process's keeper over the workspace given first, the standard settings and the engine
    /// log; it counts the desktop's activations from then on.
    static std::shared_ptr<AppCatalogKeeper> shared(std::shared_ptr<platform::Workspace> workspace);

    std::shared_ptr<InstalledAppCatalog> catalog() const { return catalog_; }
    /// Starts the scan once; returns at once.
    void warmInBackground();
    bool warmed() const { return warmed_.load(); }
    /// Counts one activation of the application (none: nothing is counted) and stores the counts.
    void didActivate(const std::optional<std::string>& bundleID);
    Usage usage() const;

    /// The stored counts; empty when the text is not a JSON object of whole numbers only.
    static Usage parseUsage(const std::optional<std::string>& stored);
    static std::string usageText(const Usage& usage);

private:
    void scan();

    const std::shared_ptr<platform::Workspace> workspace_;
    const SettingsFile settings_;
    const std::function<void(const std::string&)> log_;
    const std::shared_ptr<InstalledAppCatalog> catalog_;
    mutable std::mutex lock_;
    Usage freq_;
    bool warming_ = false;
    std::atomic<bool> warmed_ { false };
    bool everlasting_ = false; // the process-wide keeper (shared()), never destroyed
    std::thread scanner_;
};

} // namespace kovra
