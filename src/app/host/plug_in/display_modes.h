// Keeps the machine's own screens in their modes around a change of screens (an extra screen coming
// on, a monitor plugged back): a snapshot of every active display's mode before the change, and two
// passes after it (1.5 s, then 2.5 s later) that put back each display whose mode moved, verify it
// and log one line per display.
#pragma once

#include "platform/display_configuration.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kovra {

/// The words of the keeper's log lines: their prefix, the screen whose coming or going moved the
/// others, and who refused a mode.
struct ModeKeepWords {
    std::string prefix = "extra screen: ";
    std::string screen = "the iPad's screen";
    std::string refuser = "macOS";
};
/// The keeper's two passes: their delays, their words, whether a pass still runs (false: a later
/// change's passes took over) and what runs after the second.
struct ModeKeepPasses {
    std::chrono::milliseconds first { 1500 };
    std::chrono::milliseconds second { 2500 };
    ModeKeepWords words;
    std::function<bool()> current;
    std::function<void()> done;
};

struct DisplayModes {
    struct Mode {
        std::int64_t width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
        std::int64_t hz = 0; ///< rounded, halves away from zero; 0 when none
        std::int32_t ioID = 0;
        bool operator==(const Mode&) const = default;
        /// "1512 x 982 @ 120 Hz", or "1512 x 982" without a rate.
        std::string text() const;
        static Mode of(const platform::ScreenMode& mode);
    };
    using Snapshot = std::map<std::uint32_t, Mode>;
    struct Move {
        std::uint32_t id = 0;
        Mode was, is;
        bool operator==(const Move&) const = default;
    };
    using Log = std::function<void(const std::string&)>;
    using Words = ModeKeepWords;
    using Passes = ModeKeepPasses;

    /// Displays of this vendor are never touched (the system's own).
    static constexpr std::uint32_t untouchedVendor = 0x6161706C;

    static Snapshot snapshot(platform::DisplayConfiguration& displays);
    /// Displays in both snapshots whose size or rate differ, by id.
    static std::vector<Move> moved(const Snapshot& before, const Snapshot& now);
    static std::string displayName(std::uint32_t id);
    /// Puts back what moved since `before`; the number put back and verified.
    static int restore(std::shared_ptr<platform::DisplayConfiguration> displays, const Snapshot& before,
        const std::string& verb, const Log& log, const Words& words = {});
    /// Schedules the two passes on the main thread (nothing for an empty snapshot: then `done`
    /// does not run either).
    static void keep(std::shared_ptr<platform::DisplayConfiguration> displays, Snapshot before,
        std::string verb, Log log, Passes passes = {});
};

} // namespace kovra
