#include "parlane/support/parlane_sdk.h"

#include "parlane/support/continuation.h"
#include "parlane/support/device_manager.h"

#include <condition_variable>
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

std::mutex& permissionsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<kovra::platform::Permissions>& permissionsSetting()
{
    static std::shared_ptr<kovra::platform::Permissions> permissions = kovra::platform::systemPermissions();
    return permissions;
}

std::shared_ptr<kovra::platform::Permissions> permissions()
{
    std::lock_guard guard(permissionsMutex());
    return permissionsSetting();
}

void checkKind(kovra::platform::CaptureMediaType type)
{
    if (type != kovra::platform::CaptureMediaType::video && type != kovra::platform::CaptureMediaType::audio)
        PARLANE_LOG_ERROR("ParlaneSDK", "types must be video or audio");
}

} // namespace

const std::string& ParlaneSDK::ffiVersion()
{
    static const std::string read(version);
    return read;
}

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

void ParlaneSDK::setPermissions(std::shared_ptr<kovra::platform::Permissions> newPermissions)
{
    if (!newPermissions)
        return;
    std::lock_guard guard(permissionsMutex());
    permissionsSetting() = std::move(newPermissions);
}

QCoro::Task<bool> ParlaneSDK::ensureDeviceAccess(std::set<kovra::platform::CaptureMediaType> types)
{
    using kovra::platform::AuthorizationStatus;
    const auto system = permissions();
    for (const auto type : types) {
        checkKind(type);
        switch (system->authorizationStatus(type)) {
        case AuthorizationStatus::authorized:
            continue;
        case AuthorizationStatus::notDetermined: {
            bool granted = false;
            try {
                granted = co_await withContinuation<bool>([&](Continuation<bool> c) {
                    system->requestAccess(type, [c](bool answer) { c.resume(answer); });
                });
            } catch (...) {
                // A request dropped without an answer counts as refused.
            }
            if (!granted)
                co_return false;
            continue;
        }
        case AuthorizationStatus::restricted:
        case AuthorizationStatus::denied:
            co_return false;
        default:
            PARLANE_LOG_ERROR("ParlaneSDK", "Unknown AVAuthorizationStatus");
            co_return false;
        }
    }
    co_return true;
}

bool ParlaneSDK::ensureDeviceAccessSync(const std::set<kovra::platform::CaptureMediaType>& types)
{
    using kovra::platform::AuthorizationStatus;
    // Shared with the answers, which may arrive after a refusal has returned already.
    struct Group {
        std::mutex mutex;
        std::condition_variable answered;
        int outstanding = 0;
        bool result = true;
    };
    auto group = std::make_shared<Group>();
    const auto system = permissions();
    for (const auto type : types) {
        checkKind(type);
        switch (system->authorizationStatus(type)) {
        case AuthorizationStatus::authorized:
            continue;
        case AuthorizationStatus::notDetermined: {
            {
                std::lock_guard lock(group->mutex);
                ++group->outstanding;
            }
            system->requestAccess(type, [group](bool granted) {
                std::lock_guard lock(group->mutex);
                if (!granted)
                    group->result = false;
                --group->outstanding;
                group->answered.notify_all();
            });
            continue;
        }
        case AuthorizationStatus::restricted:
        case AuthorizationStatus::denied:
            return false;
        default:
            PARLANE_LOG_ERROR("ParlaneSDK", "Unknown AVAuthorizationStatus");
            return false;
        }
    }
    std::unique_lock lock(group->mutex);
    group->answered.wait(lock, [&] { return group->outstanding == 0; });
    return group->result;
}

Tracing& sharedTracing()
{
    static const std::shared_ptr<Tracing> tracing = ParlaneSDK::tracing();
    return *tracing;
}

} // namespace parlane
