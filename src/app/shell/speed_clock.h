// Start-up timings as "clock: " lines in the diagnostics ring and the engine log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace kovra {

class DiagLog;

/// Writes through DiagLog::log of the shared ring, or of the ring given; the engine line is tagged
/// with the role of the code that called (`where`), as its other lines are. Safe from any thread.
class SpeedClock {
public:
    using Clock = std::chrono::steady_clock;

    /// "clock: <label> <ms>ms", then " (<detail>)" when the detail is not empty; ms are the whole
    /// milliseconds since `since`.
    static void log(std::string_view label, Clock::time_point since, std::string_view detail,
        std::source_location where = std::source_location::current());
    static void log(std::string_view label, Clock::time_point since, std::string_view detail, DiagLog& target,
        std::source_location where = std::source_location::current());

    /// The first call per label in the process writes "clock: <detail> at +<ms>ms after process
    /// start", with " (process start unreadable; clock started in-process)" when the start time
    /// of the process could not be read; later calls with that label do nothing. True when it
    /// wrote.
    static bool markOnce(std::string_view label, std::string_view detail,
        std::source_location where = std::source_location::current());
    static bool markOnce(std::string_view label, std::string_view detail, DiagLog& target,
        std::source_location where = std::source_location::current());

    static std::string logLine(std::string_view label, std::int64_t milliseconds, std::string_view detail);
    static std::string markLine(std::string_view detail, std::int64_t milliseconds, bool startReadable);

    /// Milliseconds since the process started, from its start time in /proc/self/stat against the
    /// boot clock; without it, since this library was loaded (`startReadable` false).
    struct ProcessAge {
        std::int64_t milliseconds = 0;
        bool startReadable = false;
    };
    static ProcessAge processAge();
    /// The start time (field 22, clock ticks since boot) of a /proc/<pid>/stat text.
    static std::optional<std::uint64_t> startTicks(std::string_view procStat);
};

} // namespace kovra
