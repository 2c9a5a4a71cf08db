// Front door of the client package: its version, the logger and tracer in use, and early set-up.
#pragma once

#include "parlane/support/logger.h"
#include "parlane/support/tracing.h"
#include "platform/permissions.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace parlane {

class ParlaneSDK {
public:
    static constexpr std::string_view version = "2.16.0";
    // Build version of the native helper library. This build has no separate helper library
    // (its log forwarding lives in the package), so it is the package's own version; read once.
    static const std::string& ffiVersion();

    // Replace the package's logger or tracer; they take effect only before the first log line or span.
    static void setLogger(std::shared_ptr<Logger> logger);
    static void setTracing(std::shared_ptr<Tracing> tracing);
    static void setLogLevel(LogLevel level);
    static void setLoggerStandardOutput();
    static void disableLogging();
    // The tracer held in the settings (initially a LoggingTracer).
    static std::shared_ptr<Tracing> tracing();
    // Creates the shared capture-device manager now if it does not exist yet.
    static void prepare();

    // Whether the app may capture every requested kind (camera video, microphone audio),
    // asking the user for kinds not decided yet. Stops at the first kind refused; never throws.
    static QCoro::Task<bool> ensureDeviceAccess(std::set<kovra::platform::CaptureMediaType> types);
    // The same, blocking: prompts for every undecided kind at once and waits for all answers
    // (false at once for a refused kind). The answers must not need the calling thread.
    static bool ensureDeviceAccessSync(const std::set<kovra::platform::CaptureMediaType>& types);
    // The permissions asked (the system's by default); tests install a simulated one.
    static void setPermissions(std::shared_ptr<kovra::platform::Permissions> permissions);
};

// The process-wide tracer, taken from the settings once, at its first use.
Tracing& sharedTracing();

} // namespace parlane
