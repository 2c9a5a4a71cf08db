#include "parlane/support/parlane_sdk.h"

#include "parlane/support/device_manager.h"

#include <mutex>

namespace parlane {

namespace {

std::mutex& tracingMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Tracing>& tracingSetting()
{
    static std::shared_ptr<Tracing> tracing = std::make_shared<LoggingTracer>();
    return tracing;
}

} // namespace

void ParlaneSDK::setLogger(std::shared_ptr<Logger> logger)
{
    setSettingsLogger(std::move(logger));
}

void ParlaneSDK::setTracing(std::shared_ptr<Tracing> tracing)
{
    if (!tracing) {
        return;
    }
    std::lock_guard guard(tracingMutex());
    tracingSetting() = std::move(tracing);
}

std::shared_ptr<Tracing> ParlaneSDK::tracing()
{
    std::lock_guard guard(tracingMutex());
    return tracingSetting();
}

void ParlaneSDK::setLogLevel(LogLevel level)
{
    setSettingsLogger(std::make_shared<OSLogger>(level, false, true));
}

void ParlaneSDK::setLoggerStandardOutput()
{
    setSettingsLogger(std::make_shared<OSLogger>(LogLevel::debug, false, true));
}

void ParlaneSDK::disableLogging()
{
    setSettingsLogger(std::make_shared<DisabledLogger>());
}

void ParlaneSDK::prepare()
{
    DeviceManager::shared();
}

Tracing& sharedTracing()
{
    static const std::shared_ptr<Tracing> tracing = ParlaneSDK::tracing();
    return *tracing;
}

} // namespace parlane
