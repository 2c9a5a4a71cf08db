// How often each installed application came to the front, by desktop id: the use counts the
// catalogue ranks by. Kept in "app-usage.json" in the data folder (owner-only, replaced
// atomically, one writer at a time), so the ranking survives restarts. The watch looks at the
// front-most ordinary window every 2 s and counts an activation whenever its application changes.
#pragma once

#include "engine/control/app_catalog.h"
#include "platform/workspace.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class AppUsage {
public:
    /// The process's counts, in the data folder.
    static AppUsage& shared();
    explicit AppUsage(std::filesystem::path file);

    std::map<std::string, int64_t> counts() const;
    /// One more activation of `desktopId`: counted, saved, and handed to every followed catalogue.
    int64_t noteActivated(const std::string& desktopId);
    /// Catalogues that take the counts as they change (held weakly).
    void follow(const std::shared_ptr<InstalledAppCatalog>& catalog);

    /// The application of the front-most ordinary (layer 0) on-screen window, if any.
    static std::optional<std::string> frontApplication(const std::vector<platform::WindowInfo>& windows);

private:
    void loadLocked();

    const std::filesystem::path file_;
    mutable std::mutex lock_;
    bool loaded_ = false;
    std::map<std::string, int64_t> counts_;
    std::vector<std::weak_ptr<InstalledAppCatalog>> catalogs_;
};

/// Counts activations on one workspace into the usage (main thread; stops when destroyed).
class AppActivationWatch {
public:
    static constexpr int intervalMs = 2000;
    AppActivationWatch(std::shared_ptr<platform::Workspace> workspace, AppUsage& usage,
        int intervalMs = AppActivationWatch::intervalMs);
    /// One look at the front window (what the timer runs).
    void look();
    /// The process's watch over the first workspace it is given.
    static void ensureFor(std::shared_ptr<platform::Workspace> workspace);

private:
    std::shared_ptr<platform::Workspace> workspace_;
    AppUsage& usage_;
    std::optional<std::string> front_;
    QObject context_;
    QTimer timer_;
};

} // namespace kovra
