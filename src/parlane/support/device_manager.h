// Keeps the current list of cameras so pickers and capturers need not query the system each time.
#pragma once

#include "parlane/support/async_completer.h"
#include "parlane/support/multicast_delegate.h"
#include "parlane/support/state_sync.h"
#include "platform/camera_capture.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <thread>
#include <vector>

namespace parlane {

// Cameras ordered front-facing first, then back-facing, then the rest (stable otherwise).
std::vector<kovra::platform::CameraDevice> sortedByFacingPositionPriority(
    std::vector<kovra::platform::CameraDevice> devices);

// Told of every new device list (the first one included), on the manager's delegate queue.
class DeviceManagerObserver {
public:
    virtual ~DeviceManagerObserver() = default;
    virtual void deviceManagerDidUpdateDevices(const std::vector<kovra::platform::CameraDevice>& devices) = 0;
};

// Thread-safe. The first enumeration runs on a worker thread so creating the manager never blocks;
// devices() waits for it (10 s at most). Waiters must run on a thread with a Qt event loop.
// Cameras plugged in or out are followed: the facility's change notice reads the list again.
class DeviceManager {
public:
    explicit DeviceManager(std::shared_ptr<kovra::platform::CameraCapture> capture);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The process-wide manager over the system's cameras, created on first use.
    static DeviceManager& shared();
    // Whether shared() has been created (for the SDK's prepare()).
    static bool sharedExists();

    // The device list, once known; fails with ParlaneError(timedOut, "devices wait timed out") after 10 s.
    QCoro::Task<std::vector<kovra::platform::CameraDevice>> devices();
    // The stored list (empty before the first enumeration).
    std::vector<kovra::platform::CameraDevice> devicesSync() const;
    // Sets of cameras that can run together: none on this platform.
    std::vector<std::vector<kovra::platform::CameraDevice>> multiCamCompatibleDevices() const { return {}; }

    // Reads the device list again (plug and unplug) and hands it to waiters and observers.
    void refresh();

    // Observers are held weakly.
    void addObserver(const std::shared_ptr<DeviceManagerObserver>& observer) { m_observers.add(observer); }
    void removeObserver(const std::shared_ptr<DeviceManagerObserver>& observer)
    {
        m_observers.remove(observer);
    }

private:
    void update(std::vector<kovra::platform::CameraDevice> devices);

    std::shared_ptr<kovra::platform::CameraCapture> m_capture;
    StateSync<std::vector<kovra::platform::CameraDevice>> m_devices;
    AsyncCompleter<std::vector<kovra::platform::CameraDevice>> m_devicesCompleter { "devices", 10 };
    AsyncCompleter<std::vector<std::vector<kovra::platform::CameraDevice>>> m_multiCamDeviceSetsCompleter {
        "multiCamDeviceSets", 10
    };
    MulticastDelegate<DeviceManagerObserver> m_observers { "DeviceManager" };
    // Lets a change notice from the facility's thread reach this manager only while it lives.
    struct Liveness {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Liveness> m_liveness = std::make_shared<Liveness>();
    std::mutex m_refreshMutex;
    bool m_resolvedOnce = false; // guarded by m_refreshMutex
    std::thread m_discovery;
};

} // namespace parlane
