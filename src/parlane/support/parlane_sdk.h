// Front door of the client package: its version, the logger and tracer in use, and early set-up.
#pragma once

#include "parlane/support/logger.h"
#include "parlane/support/tracing.h"

#include <memory>
#include <string_view>

namespace parlane {

class ParlaneSDK {
public:
    static constexpr std::string_view version = "2.16.0";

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
};

// The process-wide tracer, taken from the settings once, at its first use.
Tracing& sharedTracing();

} // namespace parlane
