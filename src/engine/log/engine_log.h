// The engine log: the one plain-text log of the app, with its session log and ring sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kovra {

/// Receives the engine's capture-related lines (bare message); called on the logging thread,
/// possibly on several threads at once.
using EngineRingSink = std::function<void(const std::string& message)>;

/// One engine log. A line goes to standard error at once as "[kovra-desktop] <message>"; a serial
/// queue ("kovra.log") appends "<UTC time> [kovra-desktop] <message>" to the log file, copies
/// session lines to the session log and rotates both by size. Control characters in messages
/// are escaped, so a message is always exactly one line. Files are owner-only (0600) in an
/// owner-only folder. Never fails towards its callers. Thread-safe; the process uses shared(),
/// tests make their own.
class EngineLog {
public:
    struct Options {
        std::filesystem::path path {};
        std::filesystem::path sessionPath {};
        std::int64_t cap = 4'000'000;
        int keep = 48;
        /// The engine log's size is checked at every n-th appended line, the session log's at
        /// every m-th session line.
        int checkEvery = 200;
        int sessionCheckEvery = 50;
        /// Compresses a moved generation without blocking the queue; default gzipInBackground.
        std::function<void(const std::string& path)> compress {};
        /// Writes one standard-error line (without its line feed); default the system log.
        std::function<void(std::string_view line)> standardError {};
        std::function<std::chrono::system_clock::time_point()> clock {};
    };

    /// kovra-desktop.log and kovra-desktop-sessions.log in the Logs folder, with the defaults above.
    static Options defaultOptions();
    /// The process's log, made on first use and never destroyed.
    static EngineLog& shared();

    explicit EngineLog(Options options);
    /// Waits until every queued line is appended.
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    /// Any thread: writes standard error and calls the sink here, queues the file append.
    void log(std::string_view message);
    /// Appends the line to the files on the calling thread, without the queue, standard error,
    /// sink, counters or rotation (for quit, when queued work may never run).
    void logSync(std::string_view message);
    /// The last sink set is used; an empty function removes it.
    void setRingSink(EngineRingSink sink);
    /// Blocks until every line logged so far has been appended.
    void flush();

    const std::filesystem::path& path() const;
    const std::filesystem::path& sessionPath() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// The shared engine log's operations under the names the rest of the app uses.
void log(std::string_view message);
void kovraLogSync(std::string_view message);
const std::string& kovraLogPath();

/// Lines that record session events also go to the session log.
namespace KovraSessionLog {
/// After an optional leading "[host] " or "[viewer] ", whether the line starts with a session prefix.
bool isSessionLine(std::string_view line);
} // namespace KovraSessionLog

/// Whether a message goes to the ring sink: it does not start with "[host]" or "[viewer]" and starts with one
/// of the capture-related prefixes.
bool isEngineRingLine(std::string_view message);

} // namespace kovra
