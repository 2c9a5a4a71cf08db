#include "parlane/support/device_manager.h"

#include "parlane/support/logger.h"
#include "parlane/support/stream_id.h"

#include <algorithm>

namespace parlane {

using kovra::platform::CameraDevice;

std::vector<CameraDevice> sortedByFacingPositionPriority(std::vector<CameraDevice> devices)
{
    const auto priority = [](const CameraDevice& device) {
        switch (facingPosition(device)) {
        case kovra::platform::CameraPosition::front:
            return 0;
        case kovra::platform::CameraPosition::back:
            return 1;
        default:
            return 2;
        }
    };
    std::stable_sort(devices.begin(), devices.end(),
        [&](const CameraDevice& a, const CameraDevice& b) { return priority(a) < priority(b); });
    return devices;
}

namespace {

std::atomic<bool> g_sharedCreated { false };

} // namespace

DeviceManager::DeviceManager(std::shared_ptr<kovra::platform::CameraCapture> capture)
    : m_capture(std::move(capture))
    , m_devices(std::vector<CameraDevice> {})
{
    PARLANE_LOG_DEBUG("DeviceManager", std::string("DeviceManager created"));
    if (m_capture) {
        m_capture->setOnDevicesChanged([this, liveness = m_liveness] {
            std::lock_guard alive(liveness->mutex);
            if (!liveness->alive)
                return;
            try {
                refresh();
            } catch (const std::exception& error) {
                PARLANE_LOG_ERROR("DeviceManager", std::string("Device refresh failed: ") + error.what());
            }
        });
    }
    m_discovery = std::thread([this] {
        try {
            refresh();
        } catch (const std::exception& error) {
            PARLANE_LOG_ERROR("DeviceManager", std::string("Device discovery failed: ") + error.what());
        }
    });
}

DeviceManager::~DeviceManager()
{
    {
        // Waits for a notice being handled; later ones find the manager gone.
        std::lock_guard alive(m_liveness->mutex);
        m_liveness->alive = false;
    }
    if (m_capture)
        m_capture->setOnDevicesChanged(nullptr);
    if (m_discovery.joinable()) {
        m_discovery.join();
    }
}

DeviceManager& DeviceManager::shared()
{
    static DeviceManager instance { std::shared_ptr<kovra::platform::CameraCapture>(
        kovra::platform::makeCameraCapture()) };
    g_sharedCreated = true;
    return instance;
}

bool DeviceManager::sharedExists()
{
    return g_sharedCreated;
}

QCoro::Task<std::vector<CameraDevice>> DeviceManager::devices()
{
    co_return co_await m_devicesCompleter.wait();
}

std::vector<CameraDevice> DeviceManager::devicesSync() const
{
    return m_devices.copy();
}

void DeviceManager::refresh()
{
    std::lock_guard guard(m_refreshMutex);
    update(m_capture ? m_capture->devices() : std::vector<CameraDevice> {});
}

void DeviceManager::update(std::vector<CameraDevice> devices)
{
    devices = sortedByFacingPositionPriority(std::move(devices));
    PARLANE_LOG_DEBUG("DeviceManager", [&] {
        std::string text = "Devices: [";
        for (const auto& device : devices) {
            text += (text.size() > 10 ? ", " : "") + device.description();
        }
        return text + "]";
    }());
    m_devices.mutate([&](std::vector<CameraDevice>& stored) { stored = devices; });
    // A resolved completer keeps its first value: reset it so later waiters get the latest list.
    if (m_resolvedOnce) {
        m_devicesCompleter.reset();
        m_multiCamDeviceSetsCompleter.reset();
    }
    m_resolvedOnce = true;
    m_devicesCompleter.resume(devices);
    m_multiCamDeviceSetsCompleter.resume(std::vector<std::vector<CameraDevice>> {});
    m_observers.notify(
        [devices](DeviceManagerObserver& observer) { observer.deviceManagerDidUpdateDevices(devices); });
}

} // namespace parlane
