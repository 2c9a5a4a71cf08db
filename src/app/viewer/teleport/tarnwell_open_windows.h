// The torn-off windows open in this run, published to the window state file
// ("tarnwell-windows.json", owner-only, rewritten whole on every change) and closable by other
// programs through the command file ("tarnwell-command.json", {"close": "all" | window key}).
// Main thread only.
#pragma once

#include "app/viewer/control/tarn_records.h"

#include <QFileSystemWatcher>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kovra::viewer::teleport {

/// What reading the command file found.
struct CommandAbsent { };
struct CommandUnreadable { };
struct CommandClose {
    std::string target; // "all" or a window key
};
using CommandRead = std::variant<CommandAbsent, CommandUnreadable, CommandClose>;

/// Reads the command file without following a link and without blocking: only a regular file of
/// at most 64 KiB holding a JSON object with a string "close" reads as a command.
CommandRead readCommandFile(const std::filesystem::path& file);
inline constexpr std::int64_t maxCommandBytes = 64 * 1024;

class TarnwellOpenWindows : public QObject {
    Q_OBJECT
public:
    struct Entry {
        TarnwellWindowRequest req;
        double openedAt = 0; // seconds since 1970
        std::function<void()> close;
    };

    static TarnwellOpenWindows& shared();
    /// A registry publishing into `folder` (tests; the shared one uses the app's support folder).
    explicit TarnwellOpenWindows(std::filesystem::path folder, QObject* parent = nullptr);

    void registerWindow(const TarnwellWindowRequest& req, std::function<void()> close);
    void forget(const TarnwellWindowRequest& req);
    bool close(const std::string& key);
    int closeAll();
    /// Marks a window whose session or remote window is gone (published once).
    void markOrphaned(const std::string& key);
    /// Watches the folder for command files; carries out one left from before; writes the state.
    void startCommandWatch();
    void drainCommand(int attempt);

    const std::vector<Entry>& entries() const { return entries_; }
    bool isOpen(const std::string& key) const;
    std::set<std::string> requestedThisRun;
    const std::set<std::string>& orphaned() const { return orphaned_; }
    std::filesystem::path stateFile() const { return folder_ / "tarnwell-windows.json"; }
    std::filesystem::path commandFile() const { return folder_ / "tarnwell-command.json"; }
    /// The restoration store ("tarnwell-restore.json"): the open requests, kept so the next launch
    /// reopens them (the window system here keeps none). Rewritten with the state file until
    /// keepForRestore() freezes it as the app quits.
    std::filesystem::path restoreFile() const { return folder_ / "tarnwell-restore.json"; }
    std::vector<TarnwellWindowRequest> restorable() const;
    void keepForRestore() { frozen_ = true; }
    /// Where the lines go (default: the diagnostics log).
    std::function<void(const std::string&)> log;

signals:
    void entriesChanged();

protected:
private:
    void publishState();
    void say(const std::string& line) const;

    std::filesystem::path folder_;
    std::vector<Entry> entries_;
    std::set<std::string> orphaned_;
    std::unique_ptr<QFileSystemWatcher> watch_;
    bool frozen_ = false;
};

} // namespace kovra::viewer::teleport
