// One screen-mode change of one of the machine's own displays at a time, made for a viewer and
// always put back: when the viewer asks, when it or the last viewer leaves, when the host stops
// or the app quits, and at the next start after a run that died holding it (the change is kept
// in a snapshot file written atomically). A mode somebody else set after ours is never undone.
#pragma once

#include "engine/displays/display_mode_policy.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class DisplayModeBackend {
public:
    virtual ~DisplayModeBackend() = default;
    virtual std::vector<DisplayModeDescriptor> modes(uint32_t display) = 0;
    virtual std::optional<DisplayModeDescriptor> currentMode(uint32_t display) = 0;
    virtual bool isInMirrorSet(uint32_t display) = 0;
    /// None on success, else an English error text.
    virtual std::optional<std::string> apply(uint32_t modeID, uint32_t display) = 0;
};

/// The backend over the machine's display configuration (RandR on X11).
class ConfigurationDisplayModeBackend final : public DisplayModeBackend {
public:
    /// Over `configuration`; none: the machine's screens as ViewerDisplay has them at each use.
    explicit ConfigurationDisplayModeBackend(std::shared_ptr<platform::DisplayConfiguration> configuration);
    std::vector<DisplayModeDescriptor> modes(uint32_t display) override;
    std::optional<DisplayModeDescriptor> currentMode(uint32_t display) override;
    bool isInMirrorSet(uint32_t display) override;
    std::optional<std::string> apply(uint32_t modeID, uint32_t display) override;

private:
    std::shared_ptr<platform::DisplayConfiguration> configuration() const;
    std::shared_ptr<platform::DisplayConfiguration> configuration_;
};

struct DisplayModeSnapshot {
    uint32_t display = 0;
    DisplayModeDescriptor original;
    DisplayModeDescriptor applied;
    bool operator==(const DisplayModeSnapshot&) const = default;
};

class DisplayModeSnapshotStore {
public:
    virtual ~DisplayModeSnapshotStore() = default;
    virtual std::optional<DisplayModeSnapshot> load() = 0;
    virtual void save(const DisplayModeSnapshot& snapshot) = 0;
    virtual void clear() = 0;
};

/// "display-mode.json" in $XDG_CONFIG_HOME/kovramymac, replaced atomically.
class FileDisplayModeSnapshotStore final : public DisplayModeSnapshotStore {
public:
    explicit FileDisplayModeSnapshotStore(std::filesystem::path file);
    static std::filesystem::path defaultFile();
    std::optional<DisplayModeSnapshot> load() override;
    void save(const DisplayModeSnapshot& snapshot) override;
    void clear() override;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

class DisplayModeController {
public:
    enum class Refusal { noDisplay, mirrored, notOffered, failed };
    static std::string refusalName(Refusal refusal);
    struct Outcome {
        enum class Kind { changed, restored, leftAlone, refused, unchanged };
        Kind kind = Kind::unchanged;
        DisplayModeDescriptor from, to; // changed: before and after; restored: `to` is the original
        std::string text; // leftAlone: the reason; refused: the message
        Refusal refusal = Refusal::failed;
        bool operator==(const Outcome&) const = default;
    };
    struct Listing {
        uint32_t display = 0;
        std::optional<DisplayModeDescriptor> current;
        std::vector<DisplayModeStep> steps;
        bool changed = false;
        bool mirrored = false;
        bool operator==(const Listing&) const = default;
        /// The "dmodes" message.
        nlohmann::json json() const;
    };
    using Narrate = std::function<void(const std::string&)>;

    DisplayModeController(std::shared_ptr<DisplayModeBackend> backend,
        std::shared_ptr<DisplayModeSnapshotStore> store, Narrate narrate);
    /// The process's controller: the machine's display configuration, the snapshot file under
    /// the home folder, the engine log.
    static DisplayModeController& shared();

    bool isChanged();
    std::optional<std::string> owner();
    Listing listing(uint32_t display);
    Outcome set(uint32_t modeID, uint32_t display, const std::optional<std::string>& owner);
    Outcome restore(const std::string& reason);
    /// restore, only when `identity` asked for the change.
    Outcome viewerLeft(const std::string& identity, const std::string& reason);
    /// Puts back a mode a previous run left changed (the snapshot file is used at most once).
    void healFromDiskIfNeeded();
    /// Runs healFromDiskIfNeeded on the shared controller once per process.
    static void healOnce();

private:
    struct Change {
        uint32_t display = 0;
        DisplayModeDescriptor original;
        DisplayModeDescriptor applied;
        std::optional<std::string> owner;
    };
    Listing listingLocked(uint32_t display);
    Outcome restoreLocked(const std::string& reason);
    void drop();

    std::mutex lock_;
    std::optional<Change> change_;
    std::shared_ptr<DisplayModeBackend> backend_;
    std::shared_ptr<DisplayModeSnapshotStore> store_;
    Narrate narrate_;
};

} // namespace kovra
