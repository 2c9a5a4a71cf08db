// The client package's levelled logger: interface, implementations and the shared instance.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlane {

/// Ordered levels; a level is "at least" another when its raw value is not smaller.
enum class LogLevel : int { debug = 0, info = 1, warning = 2, error = 3 };

/// "Debug", "Info", "Warning", "Error".
std::string_view toString(LogLevel level);

/// The system log's line types that each level is written with.
enum class OsLogType { debug, info, defaultType, error };
OsLogType osLogType(LogLevel level);
std::string_view toString(OsLogType type);

using LogMessage = std::function<std::string()>;
using LogSource = std::function<std::optional<std::string>()>;
/// Extra key/value pairs appended to a line as " [k: v, ...]" (in key order).
using LogMetaData = std::map<std::string, std::string>;

/// Where a log line comes from. `type` may be qualified ("parlane::Room"); loggers
/// use its unqualified name. `file` is the source file's name.
struct LogOrigin {
    std::string_view file;
    std::string_view type;
    std::string_view function;
    std::uint32_t line = 0;
};

/// The logging interface. The message (and source) are evaluated only when the
/// line passes the logger's level test. May be called from any thread.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(const LogMessage& message, LogLevel level, const LogSource& source,
        const LogOrigin& origin, const LogMetaData& metaData)
        = 0;
};

/// One finished line for the system log stand-in.
struct LogRecord {
    std::string subsystem;
    std::string category;
    OsLogType type = OsLogType::defaultType;
    std::string text;
};

/// Receives finished lines; called from the logger's writer thread (or the WebRTC
/// library's threads for forwarded lines), so implementations must be thread-safe.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

/// Writes "subsystem[category] <Type> text" through the platform's SystemLog: one line on
/// standard error (control characters escaped), with its syslog priority prefix ("<7>"
/// debug ... "<3>" error) when standard error is the journal.
class StandardErrorLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
};

/// The WebRTC layer's logging bridge, made by the factory that OSLogger(rtc: true) uses: by
/// default one over the layer's log sink; setRtcCallbackLoggerFactory() replaces it (an empty
/// factory turns forwarding off). Severities: 0 verbose, 1 info, 2 warning, 3 error.
class RtcCallbackLogger {
public:
    using Handler = std::function<void(const std::string& message, int severity)>;
    virtual ~RtcCallbackLogger() = default;
    virtual void setSeverity(int severity) = 0;
    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;
};
void setRtcCallbackLoggerFactory(std::function<std::unique_ptr<RtcCallbackLogger>()> factory);

/// The default logger: formats on the caller's thread, writes in call order from
/// its own writer thread ("parlane.oslogger"), one category per calling type, under
/// the subsystem "parlane.sdk". The sink defaults to StandardErrorLogSink.
class OSLogger final : public Logger {
public:
    OSLogger(LogLevel minLevel, bool rtc, bool ffi, std::shared_ptr<LogSink> sink = {});
    ~OSLogger() override;

    void log(const LogMessage& message, LogLevel level, const LogSource& source, const LogOrigin& origin,
        const LogMetaData& metaData) override;

    LogLevel minLevel() const { return m_minLevel; }
    /// Blocks until every line logged so far has reached the sink.
    void flush();

private:
    struct Impl;
    const LogLevel m_minLevel;
    std::unique_ptr<Impl> m_impl;
};

/// Prints "[Level] Type.function message" (originText) to standard output, optionally coloured.
class PrintLogger final : public Logger {
public:
    PrintLogger(LogLevel minLevel, bool colors);
    void log(const LogMessage& message, LogLevel level, const LogSource& source, const LogOrigin& origin,
        const LogMetaData& metaData) override;
    /// The line that log() prints (without the newline); exposed for reuse.
    static std::string format(
        LogLevel level, bool colors, const LogOrigin& origin, const std::string& message);

private:
    LogLevel m_minLevel;
    bool m_colors;
};

/// Discards everything.
class DisabledLogger final : public Logger {
public:
    void log(const LogMessage&, LogLevel, const LogSource&, const LogOrigin&, const LogMetaData&) override { }
};

/// The logger held in the package's settings. Starts as OSLogger(info, rtc: false, ffi: true).
std::shared_ptr<Logger> settingsLogger();
/// Replaces the settings' logger; affects sharedLogger() only before its first use.
void setSettingsLogger(std::shared_ptr<Logger> logger);

/// The process-wide logger, taken from the settings once, at its first use. From then on the
/// WebRTC layer's lines (info and up) reach it as lines of the type "WebRTC", except while an
/// OSLogger(rtc: true) forwards them to its own sink.
Logger& sharedLogger();

/// "Type.function": where a line comes from; "Type" alone from a lambda, whose function has no name.
std::string originText(const LogOrigin& origin);
/// "Type.function message [k: v]": the text every system-log line carries.
std::string formatLogText(const LogOrigin& origin, const std::string& message, const LogMetaData& metaData);
/// The unqualified name of a type text ("parlane::Room" -> "Room").
std::string_view unqualifiedTypeName(std::string_view type);

namespace detail {
constexpr std::string_view fileName(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
} // namespace detail

} // namespace parlane

/// Logs `expr` (anything convertible to std::string) at `level` for the calling
/// `type` to sharedLogger(). `expr` is evaluated only when the line passes the level.
#define PARLANE_LOG(level, type, expr)                                                                       \
    ::parlane::sharedLogger().log([&]() -> std::string { return std::string(expr); }, (level),               \
        ::parlane::LogSource {},                                                                             \
        ::parlane::LogOrigin {                                                                               \
            ::parlane::detail::fileName(__FILE__), (type), __func__, static_cast<std::uint32_t>(__LINE__) }, \
        ::parlane::LogMetaData {})

#define PARLANE_LOG_DEBUG(type, expr) PARLANE_LOG(::parlane::LogLevel::debug, type, expr)
#define PARLANE_LOG_INFO(type, expr) PARLANE_LOG(::parlane::LogLevel::info, type, expr)
#define PARLANE_LOG_WARNING(type, expr) PARLANE_LOG(::parlane::LogLevel::warning, type, expr)
#define PARLANE_LOG_ERROR(type, expr) PARLANE_LOG(::parlane::LogLevel::error, type, expr)
