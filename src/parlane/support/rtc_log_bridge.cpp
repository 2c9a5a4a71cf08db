#include "parlane/support/rtc_log_bridge_p.h"
#include "webrtc/runtime.h"

#include <mutex>

namespace parlane::detail {

namespace {
using kovra::webrtc::LogSeverity;

// Who receives the layer's lines: the callback logger that forwards them now, else the fallback.
struct Route {
    std::mutex mutex;
    const RtcCallbackLogger* forwarder = nullptr;
    std::weak_ptr<Logger> fallback;
    bool hasFallback = false;
};

Route& route()
{
    // Never destroyed: media threads may log until the very end of the process.
    static auto* shared = new Route();
    return *shared;
}

LogLevel levelFor(LogSeverity severity)
{
    switch (severity) {
    case LogSeverity::info:
        return LogLevel::info;
    case LogSeverity::warning:
        return LogLevel::warning;
    case LogSeverity::error:
        return LogLevel::error;
    default:
        return LogLevel::debug;
    }
}

// Route's mutex held, no forwarder.
void installFallback(Route& current)
{
    if (!current.hasFallback) {
        kovra::webrtc::setLogSink({});
        return;
    }
    kovra::webrtc::setLogSink(
        [weak = current.fallback](LogSeverity severity, const std::string& message) {
            if (auto logger = weak.lock())
                logger->log([&] { return message; }, levelFor(severity), {},
                    LogOrigin { "webrtc", "WebRTC", "log", 0 }, {});
        },
        LogSeverity::info);
}

class WebRtcCallbackLogger final : public RtcCallbackLogger {
public:
    ~WebRtcCallbackLogger() override { stop(); }

    void setSeverity(int severity) override { m_severity = severity; }

    void start(Handler handler) override
    {
        auto& current = route();
        std::lock_guard lock(current.mutex);
        current.forwarder = this;
        const int clamped = m_severity < 0 ? 0 : m_severity > 3 ? 3 : m_severity;
        kovra::webrtc::setLogSink(
            [handler = std::move(handler)](LogSeverity severity, const std::string& message) {
                handler(message, static_cast<int>(severity));
            },
            static_cast<LogSeverity>(clamped));
    }

    void stop() override
    {
        auto& current = route();
        std::lock_guard lock(current.mutex);
        if (current.forwarder != this)
            return;
        current.forwarder = nullptr;
        installFallback(current);
    }

private:
    int m_severity = static_cast<int>(LogSeverity::warning);
};
} // namespace

std::unique_ptr<RtcCallbackLogger> makeWebRtcCallbackLogger()
{
    return std::make_unique<WebRtcCallbackLogger>();
}

void routeWebRtcLogTo(const std::shared_ptr<Logger>& logger)
{
    auto& current = route();
    std::lock_guard lock(current.mutex);
    current.fallback = logger;
    current.hasFallback = static_cast<bool>(logger);
    if (!current.forwarder)
        installFallback(current);
}

} // namespace parlane::detail
