#pragma once
// The local key watch: compares the desktop's own count of key presses with the presses this app
// posted and the presses the input gate saw, so that a key pressed at this computer is noticed
// even where the gate does not see it (another client holding the keyboard). Which key was pressed
// is never read. A pure value driven one reading at a time; the controller acts on its outcomes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

struct KovraLockLocalKeyWatch {
    enum class Mode { off, observe, enforce };
    static constexpr const char* offKey = "kovraLock.localKeyWatchOff";
    static constexpr const char* enforceKey = "kovraLock.localKeyWatchEnforce";
    /// How long a level must stand before the watch believes it (seconds).
    static constexpr double settle = 1;
    /// The off setting wins; then enforce; observing is the default.
    static Mode mode(bool offSetting, bool enforceSetting);

    /// One consistent reading: the counts as they stood together.
    struct Reading {
        uint64_t posted = 0; ///< key presses this app posted
        int64_t gateOther = 0; ///< key presses the gate saw that were not remote
        uint32_t system = 0; ///< the desktop's own key-press counter (wraps at 32 bits)
        bool secure = false; ///< another client holds the keyboard
        double now = 0; ///< uptime seconds
    };
    struct Outcome {
        enum class Kind { nothing, found, untrusted };
        Kind kind = Kind::nothing;
        int64_t presses = 0; ///< the rise found, or the unexplained rise that made it untrusted
        bool operator==(const Outcome&) const = default;
    };
    Outcome read(const Reading& reading);

    std::optional<uint32_t> lastSystem;
    int64_t systemTotal = 0; ///< presses the system counted since the reset
    std::optional<int64_t> base; ///< the settled level of unexplained presses
    std::optional<int64_t> pending;
    double pendingSince = 0;
    std::optional<double> lowSince;
    int64_t lowValue = 0;
    std::optional<double> highSince;
    bool wasSecure = false;
    bool reliable = true; ///< false until the next reset once the count could not tell
    int64_t found = 0; ///< presses at this computer found in this lock
    int64_t neverLanded = 0; ///< posted presses that never showed in the system's count
};

/// The watch's named cases for the lock's self-test.
void localKeyWatchSelftest(const std::function<void(const std::string&, bool)>& check);

} // namespace kovra
