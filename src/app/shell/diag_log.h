// The in-app diagnostics ring: the last 250 lines the app noted, for the settings window and
// diagnostics reports.
#pragma once

#include "engine/log/engine_log.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

/// The engine log's tag of an app line written in `sourceFile`: "[viewer] " for the viewing
/// side's code (src/app/viewer, and the session, open, web seat and device grid views in
/// src/app/ui), else "[host] ".
std::string_view diagLineTag(std::string_view sourceFile);

/// Lines are "HH:mm:ss" (local time), two spaces and the text, control characters escaped; the
/// oldest line goes once 250 are held. Every method is safe from any thread and never fails.
class DiagLog {
public:
    static constexpr std::size_t kCapacity = 250;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    /// The process's ring, made on first use and never destroyed. Making it points the engine
    /// log's ring sink at it ("engine: " + message) and runs the installers of whenCreated().
    static DiagLog& shared();
    /// Runs `installer` with the shared ring once it exists: now when it does, else when it is
    /// made. Later parts hang their log hooks (line writers, sinks) on the ring this way.
    static void whenCreated(std::function<void(DiagLog&)> installer);

    /// A ring writing its engine lines to `engineLog` (none when null).
    explicit DiagLog(EngineLog* engineLog, Clock clock = {});
    DiagLog(const DiagLog&) = delete;
    DiagLog& operator=(const DiagLog&) = delete;

    /// Appends one line to the ring; nothing else.
    void ring(std::string_view text);
    /// ring(text), then the engine log line diagLineTag(where) + text: the tag names the role of
    /// the code that wrote the line.
    void log(std::string_view text, std::source_location where = std::source_location::current());
    /// The lines held, oldest first.
    std::vector<std::string> lines() const;
    /// Lines appended since the ring was made (grows past the capacity), so a view can tell new
    /// lines without copying them.
    std::size_t appended() const;

    /// A function that does log(text) tagged as the code that asked for it: the diagnostics line
    /// writer handed to other parts.
    std::function<void(const std::string&)> lineWriter(
        std::source_location where = std::source_location::current());
    /// The engine log's ring sink for this ring: "engine: " + message into the ring.
    EngineRingSink engineSink();

private:
    EngineLog* engineLog_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t appended_ = 0;
};

} // namespace kovra
