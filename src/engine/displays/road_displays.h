// Road mode: every other active display mirrors the one the viewer watches. The displays changed,
// what each mirrored before and the mode each showed are kept in memory and in a small file
// written atomically, so a run that died leaves enough for the next launch to put the arrangement
// back, each screen at its own mode again. Work runs on one
// serial thread ("kovra.roaddisplays"); lines go to the engine log, without a leg prefix.
#pragma once

#include "platform/display_configuration.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

struct RoadDisplays {
    using Map = std::map<uint32_t, uint32_t>; // display -> its master before road mode (0: none)
    /// A display's mode before road mode: pixel size and refresh rate.
    struct ModeShape {
        int width = 0, height = 0;
        double hz = 0;
        bool operator==(const ModeShape&) const = default;
    };
    using Modes = std::map<uint32_t, ModeShape>;

    /// Folds every other active display into `keep` (restoring a consolidation in force first).
    static void consolidate(uint32_t keep);
    /// Puts back what the consolidation changed; nothing when road mode is off.
    static void restore();
    static QCoro::Task<void> consolidateOffMain(uint32_t keep);
    static QCoro::Task<void> restoreOffMain();
    /// At launch: puts back an arrangement a previous run left in the snapshot file.
    static void healFromDiskIfNeeded();
    static std::optional<uint32_t> priorMasterBeforeRoad(uint32_t display);
    static uint32_t ownMaster(uint32_t current, std::optional<uint32_t> beforeRoad);
    static bool active();

    /// Live entries (prior master kept when online, else 0) and the gone displays.
    struct Partition {
        Map live;
        std::vector<uint32_t> gone;
        bool operator==(const Partition&) const = default;
    };
    static Partition partitionRestorable(const Map& map, const std::vector<uint32_t>& online);
    /// The file's content: a JSON object of decimal display ids, each the master's id or
    /// {"master", "width", "height", "hz"}; none when it is no such object. `modes`, when given,
    /// gets the modes the file holds.
    static std::optional<Map> decodeSnapshot(const std::string& text, Modes* modes = nullptr);
    /// The id among `offered` with that pixel size, the refresh rate nearest; 0 when none has it.
    static uint32_t modeFor(const ModeShape& shape, const std::vector<platform::ScreenMode>& offered);

    /// "road-displays.json" in $XDG_CONFIG_HOME/kovramymac.
    static std::filesystem::path defaultSnapshotFile();
    // For tests and the running host: the facility (default ViewerDisplay's), the file, the log.
    static void useConfiguration(std::shared_ptr<platform::DisplayConfiguration> configuration);
    static void useSnapshotFile(std::filesystem::path file);
    static void useLog(std::function<void(const std::string&)> log);
    /// Forgets the map (tests).
    static void resetForTests();
};

} // namespace kovra
