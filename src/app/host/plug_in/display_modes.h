// Keeps the machine's own screens in their modes around an extra-screen change: a snapshot of
// every active display's mode before the change, and two passes after it (1.5 s, then 2.5 s
// later) that put back each display whose mode moved, verify it and log one line per display.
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

    /// Displays of this vendor are never touched (the system's own).
    static constexpr std::uint32_t untouchedVendor = 0x6161706C;

    static Snapshot snapshot(platform::DisplayConfiguration& displays);
    /// Displays in both snapshots whose size or rate differ, by id.
    static std::vector<Move> moved(const Snapshot& before, const Snapshot& now);
    static std::string displayName(std::uint32_t id);
    /// Puts back what moved since `before`; the number put back and verified.
    static int restore(std::shared_ptr<platform::DisplayConfiguration> displays, const Snapshot& before,
        const std::string& verb, const Log& log);
    /// Schedules the two passes on the main thread (nothing for an empty snapshot).
    static void keep(std::shared_ptr<platform::DisplayConfiguration> displays, Snapshot before,
        std::string verb, Log log, std::chrono::milliseconds first = std::chrono::milliseconds(1500),
        std::chrono::milliseconds second = std::chrono::milliseconds(2500));
};

} // namespace kovra
