#include "parlane/support/logger.h"

#include "platform/system_log.h"
#include "parlane/support/rtc_log_bridge_p.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace parlane {

namespace {
constexpr const char* kSubsystem = "parlane.sdk";

std::mutex& rtcFactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<std::unique_ptr<RtcCallbackLogger>()>& rtcFactory()
{
    static std::function<std::unique_ptr<RtcCallbackLogger>()> factory = detail::makeWebRtcCallbackLogger;
    return factory;
}

OsLogType osLogTypeForRtcSeverity(int severity)
{
    switch (severity) {
    case 1:
        return OsLogType::info;
    case 2:
        return OsLogType::defaultType;
    case 3:
        return OsLogType::error;
    default:
        return OsLogType::debug;
    }
}

kovra::platform::SystemLogLevel systemLogLevel(OsLogType type)
{
    switch (type) {
    case OsLogType::debug:
        return kovra::platform::SystemLogLevel::debug;
    case OsLogType::info:
        return kovra::platform::SystemLogLevel::info;
    case OsLogType::defaultType:
        return kovra::platform::SystemLogLevel::notice;
    case OsLogType::error:
        return kovra::platform::SystemLogLevel::error;
    }
    return kovra::platform::SystemLogLevel::notice;
}
} // namespace

std::string_view toString(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "Debug";
    case LogLevel::info:
        return "Info";
    case LogLevel::warning:
        return "Warning";
    case LogLevel::error:
        return "Error";
    }
    return "Unknown";
}

OsLogType osLogType(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return OsLogType::debug;
    case LogLevel::info:
        return OsLogType::info;
    case LogLevel::warning:
        return OsLogType::defaultType;
    case LogLevel::error:
        return OsLogType::error;
    }
    return OsLogType::defaultType;
}

std::string_view toString(OsLogType type)
{
    switch (type) {
    case OsLogType::debug:
        return "Debug";
    case OsLogType::info:
        return "Info";
    case OsLogType::defaultType:
        return "Default";
    case OsLogType::error:
        return "Error";
    }
    return "Default";
}

std::string_view unqualifiedTypeName(std::string_view type)
{
    const auto colons = type.rfind("::");
    return colons == std::string_view::npos ? type : type.substr(colons + 2);
}

std::string originText(const LogOrigin& origin)
{
    std::string text(unqualifiedTypeName(origin.type));
    // A lambda's __func__ is "operator()", no function's name: its lines name their type alone.
    if (!origin.function.empty() && origin.function != "operator()")
        text.append(".").append(origin.function);
    return text;
}

std::string formatLogText(const LogOrigin& origin, const std::string& message, const LogMetaData& metaData)
{
    std::string text = originText(origin);
    text.append(" ").append(message);
    if (!metaData.empty()) {
        text.append(" [");
        bool first = true;
        for (const auto& [key, value] : metaData) {
            if (!first)
                text.append(", ");
            first = false;
            text.append(key).append(": ").append(value);
        }
        text.append("]");
    }
    return text;
}

void setRtcCallbackLoggerFactory(std::function<std::unique_ptr<RtcCallbackLogger>()> factory)
{
    std::lock_guard lock(rtcFactoryMutex());
    rtcFactory() = std::move(factory);
}

void StandardErrorLogSink::write(const LogRecord& record)
{
    std::string line;
    line.append(record.subsystem).append("[").append(record.category).append("] <");
    line.append(toString(record.type)).append("> ").append(record.text);
    kovra::platform::SystemLog::write(systemLogLevel(record.type), line);
}

// --- OSLogger -----------------------------------------------------------------

struct OSLogger::Impl {
    std::shared_ptr<LogSink> sink;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<LogRecord> queue;
    bool writing = false;
    bool stopping = false;
    std::thread writer;
    std::unique_ptr<RtcCallbackLogger> rtcLogger;

    void run()
    {
        pthread_setname_np(pthread_self(), "parlane.oslog");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping)
                return;
            std::deque<LogRecord> batch;
            batch.swap(queue);
            writing = true;
            lock.unlock();
            for (const auto& record : batch)
                sink->write(record);
            lock.lock();
            writing = false;
            drained.notify_all();
        }
    }
};

OSLogger::OSLogger(LogLevel minLevel, bool rtc, bool /*ffi*/, std::shared_ptr<LogSink> sink)
    : m_minLevel(minLevel)
    , m_impl(std::make_unique<Impl>())
{
    // There is no native helper library on this platform, so `ffi` forwarding has
    // no source; the flag is accepted for the settings' sake.
    m_impl->sink = sink ? std::move(sink) : std::make_shared<StandardErrorLogSink>();
    m_impl->writer = std::thread([impl = m_impl.get()] { impl->run(); });
    if (rtc) {
        std::function<std::unique_ptr<RtcCallbackLogger>()> factory;
        {
            std::lock_guard lock(rtcFactoryMutex());
            factory = rtcFactory();
        }
        if (factory)
            m_impl->rtcLogger = factory();
        if (m_impl->rtcLogger) {
            m_impl->rtcLogger->setSeverity(static_cast<int>(minLevel));
            m_impl->rtcLogger->start([sink = m_impl->sink](const std::string& message, int severity) {
                sink->write(LogRecord { kSubsystem, "WebRTC", osLogTypeForRtcSeverity(severity), message });
            });
        }
    }
}

OSLogger::~OSLogger()
{
    if (m_impl->rtcLogger)
        m_impl->rtcLogger->stop();
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->wake.notify_all();
    m_impl->writer.join();
}

void OSLogger::log(const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin& origin,
    const LogMetaData& metaData)
{
    if (static_cast<int>(level) < static_cast<int>(m_minLevel))
        return;
    LogRecord record { kSubsystem, std::string(unqualifiedTypeName(origin.type)), osLogType(level),
        formatLogText(origin, message ? message() : std::string(), metaData) };
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->queue.push_back(std::move(record));
    }
    m_impl->wake.notify_one();
}

void OSLogger::flush()
{
    std::unique_lock lock(m_impl->mutex);
    m_impl->drained.wait(lock, [&] { return m_impl->queue.empty() && !m_impl->writing; });
}

// --- PrintLogger ----------------------------------------------------------------

PrintLogger::PrintLogger(LogLevel minLevel, bool colors)
    : m_minLevel(minLevel)
    , m_colors(colors)
{
}

std::string PrintLogger::format(
    LogLevel level, bool colors, const LogOrigin& origin, const std::string& message)
{
    std::string line = "[";
    if (colors) {
        const char* code = level == LogLevel::debug ? "36"
            : level == LogLevel::info               ? "94"
            : level == LogLevel::warning            ? "33"
                                                    : "31";
        line.append("\x1b[").append(code).append("m").append(toString(level)).append("\x1b[0m");
    } else {
        line.append(toString(level));
    }
    line.append("] ").append(originText(origin));
    line.append(" ").append(message);
    return line;
}

void PrintLogger::log(
    const LogMessage& message, LogLevel level, const LogSource&, const LogOrigin& origin, const LogMetaData&)
{
    if (static_cast<int>(level) < static_cast<int>(m_minLevel))
        return;
    const std::string line = format(level, m_colors, origin, message ? message() : std::string()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// --- settings and the shared logger -----------------------------------------------

namespace {
std::mutex& settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Logger>& settingsSlot()
{
    static std::shared_ptr<Logger> logger;
    return logger;
}
} // namespace

std::shared_ptr<Logger> settingsLogger()
{
    std::lock_guard lock(settingsMutex());
    auto& slot = settingsSlot();
    if (!slot)
        slot = std::make_shared<OSLogger>(LogLevel::info, false, true);
    return slot;
}

void setSettingsLogger(std::shared_ptr<Logger> logger)
{
    std::lock_guard lock(settingsMutex());
    settingsSlot() = logger ? std::move(logger) : std::make_shared<DisabledLogger>();
}

Logger& sharedLogger()
{
    // Fixed at first use and kept for the life of the process. The WebRTC layer's lines go to it
    // too, so its errors and warnings are never lost.
    static const std::shared_ptr<Logger> shared = [] {
        auto logger = settingsLogger();
        detail::routeWebRtcLogTo(logger);
        return logger;
    }();
    return *shared;
}

} // namespace parlane
