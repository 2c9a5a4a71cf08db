// The system log: the journal when it reads our standard error, standard error otherwise.
#pragma once

#include <string>
#include <string_view>

namespace kovra::platform {

/// Writes all of `data` to `fd`, going on after short writes and interrupts; false on failure.
bool writeAll(int fd, std::string_view data);

/// Levels, ordered as syslog priorities: debug 7, info 6, notice 5, error 3.
enum class SystemLogLevel { debug, info, notice, error };

/// The syslog priority of a level.
int syslogPriority(SystemLogLevel level);

/// Writes one record per call to standard error, in one write. When JOURNAL_STREAM names the
/// very stream standard error is (device and inode match), the record starts with its "<N>"
/// priority so the journal keeps the level. Control characters in `text` are escaped, so one
/// call is always one line. Safe from any thread; failures are ignored.
class SystemLog {
public:
    static void write(SystemLogLevel level, std::string_view text);
    /// Whether standard error goes to the journal (read once per process).
    static bool writesToJournal();
    /// The bytes write() puts out for `text`, with `journal` deciding the priority prefix.
    static std::string record(SystemLogLevel level, std::string_view text, bool journal);
};

/// `text` with every control character escaped so that it cannot break a log line or forge
/// another: line feed, carriage return and tab as "\n", "\r", "\t"; other C0 controls and DEL as
/// "\xHH"; the C1 controls and the Unicode line and paragraph separators (UTF-8 encoded) as
/// "\u0085", "\u2028" and so on. Everything else, invalid UTF-8 included, passes unchanged.
/// The cable offer's secret (a "key" field of 64 hexadecimal digits, quoted or escaped) is
/// replaced by "<redacted>" first: no log line or diagnostics ring carries it.
std::string escapeLogText(std::string_view text);
/// `text` with the value of every "key" field of 64 hexadecimal digits replaced by "<redacted>".
std::string redactSecrets(std::string_view text);

} // namespace kovra::platform
