#pragma once
// The host lock's meeting point with the host engine: the lock installs its two hooks here (engage
// or release at someone's request; whether it is engaged), says when its state changed, and the
// engine reads the markers that tell input posted for a remote party. Process-wide; any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace kovra {

class KovraLockBridge {
public:
    using Setter = std::function<void(bool on, const std::string& by)>;
    using Engaged = std::function<bool()>;

    /// Replaces both hooks (the previous pair is dropped and never called again).
    static void install(Setter set, Engaged engaged);
    /// Whether a setter hook is installed.
    static bool available();
    /// The engaged hook's answer; false when none is installed.
    static bool isEngaged();
    /// Calls the setter with (on, by); false (and nothing happens) when none is installed.
    static bool request(bool on, const std::string& by);
    /// Tells every observer, later, on the main loop: the host lock's state changed.
    static void announce();
    /// A line for every viewer about the lock (shown on their picture), then an announcement.
    static void tell(const std::string& text);
    /// The latest line told and its number (0: none yet); an observer sends it when the number is
    /// one it has not sent.
    static std::pair<uint64_t, std::string> lastTold();
    /// Observation of announcements; it ends when the returned token is dropped.
    using Token = std::shared_ptr<void>;
    [[nodiscard]] static Token observe(std::function<void()> onChange);
    /// "KOVR", "COHE" and "AGNT": the user-data values of input posted for a remote party.
    static const std::set<int64_t>& remoteMarkers();

    /// Drops both hooks (tests).
    static void resetForTest();
};

} // namespace kovra
