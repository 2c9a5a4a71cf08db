#include "parlane/support/device_manager.h"
#include "parlane/support/parlane_error.h"
#include "platform/linux/device_node_watcher.h"
#include "platform/sim/sim_camera.h"
#include "support/async_wait.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace parlane;
using kovra::platform::CameraDevice;
using kovra::platform::CameraPosition;

namespace {

class ListedCameras final : public kovra::platform::CameraCapture {
public:
    std::string backendName() const override { return "listed"; }
    std::vector<CameraDevice> devices() override
    {
        std::lock_guard guard(mutex);
        return list;
    }
    std::vector<kovra::platform::CameraFormat> supportedFormats(const CameraDevice&) override { return {}; }
    std::unique_ptr<kovra::platform::CameraSession> createSession(
        kovra::platform::CameraSession::FrameHandler) override
    {
        return nullptr;
    }
    std::mutex mutex;
    std::vector<CameraDevice> list;
};

CameraDevice camera(std::string id, CameraPosition position)
{
    CameraDevice device;
    device.uniqueId = std::move(id);
    device.position = position;
    return device;
}

std::vector<std::string> ids(const std::vector<CameraDevice>& devices)
{
    std::vector<std::string> result;
    for (const auto& d : devices) {
        result.push_back(d.uniqueId);
    }
    return result;
}

// Every "video*" file of a folder is a camera; the folder is watched like the V4L2 backend's.
class FolderCameras final : public kovra::platform::CameraCapture {
public:
    explicit FolderCameras(std::string folder)
        : m_folder(std::move(folder))
        , m_watcher(m_folder, "video", [this] { notifyDevicesChanged(); })
    {
    }
    std::string backendName() const override { return "folder"; }
    std::vector<CameraDevice> devices() override
    {
        std::vector<CameraDevice> list;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            if (entry.path().filename().string().rfind("video", 0) == 0)
                list.push_back(camera(entry.path().filename().string(), CameraPosition::unspecified));
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.uniqueId < b.uniqueId; });
        return list;
    }
    std::vector<kovra::platform::CameraFormat> supportedFormats(const CameraDevice&) override { return {}; }
    std::unique_ptr<kovra::platform::CameraSession> createSession(
        kovra::platform::CameraSession::FrameHandler) override
    {
        return nullptr;
    }

private:
    std::string m_folder;
    kovra::platform::DeviceNodeWatcher m_watcher;
};

// Keeps every list it is told of.
class RecordingObserver final : public DeviceManagerObserver {
public:
    void deviceManagerDidUpdateDevices(const std::vector<CameraDevice>& devices) override
    {
        std::lock_guard guard(mutex);
        lists.push_back(ids(devices));
    }
    std::vector<std::vector<std::string>> seen()
    {
        std::lock_guard guard(mutex);
        return lists;
    }
    std::mutex mutex;
    std::vector<std::vector<std::string>> lists;
};

} // namespace

TEST(DeviceManagerTest, FollowsCamerasPluggedInAndOut)
{
    using List = std::vector<std::string>;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    std::ofstream(folder + "/video0") << "x";
    DeviceManager manager(std::make_shared<FolderCameras>(folder));
    auto observer = std::make_shared<RecordingObserver>();
    manager.addObserver(observer);
    EXPECT_EQ(ids(test::waitFor(manager.devices())), List { "video0" });

    auto listed = [&](const List& expected) {
        return test::pumpUntil([&] {
            const auto seen = observer->seen();
            return ids(manager.devicesSync()) == expected && !seen.empty() && seen.back() == expected;
        });
    };
    std::ofstream(folder + "/video2") << "x";
    EXPECT_TRUE(listed({ "video0", "video2" })) << "plugged in";
    EXPECT_EQ(ids(test::waitFor(manager.devices())), (List { "video0", "video2" }));
    std::filesystem::remove(folder + "/video0");
    EXPECT_TRUE(listed({ "video2" })) << "unplugged";
    EXPECT_EQ(ids(test::waitFor(manager.devices())), List { "video2" });
}

TEST(DeviceManagerTest, FollowsTheSimulatedCameras)
{
    auto cameras = std::make_shared<kovra::platform::SimCameraCapture>();
    DeviceManager manager(cameras);
    EXPECT_EQ(test::waitFor(manager.devices()).size(), 1u);
    cameras->setDevices(
        { { camera("rear", CameraPosition::back), {} }, { camera("face", CameraPosition::front), {} } });
    EXPECT_TRUE(test::pumpUntil([&] {
        return ids(manager.devicesSync()) == std::vector<std::string> { "face", "rear" };
    }));
}

TEST(DeviceManagerTest, ListsSortedDevicesAndFollowsChanges)
{
    auto cameras = std::make_shared<ListedCameras>();
    cameras->list = { camera("usb", CameraPosition::unspecified), camera("rear", CameraPosition::back),
        camera("face", CameraPosition::front) };
    DeviceManager manager(cameras);
    EXPECT_EQ(ids(QCoro::waitFor(manager.devices())), (std::vector<std::string> { "face", "rear", "usb" }));
    EXPECT_EQ(ids(manager.devicesSync()), (std::vector<std::string> { "face", "rear", "usb" }));

    {
        std::lock_guard guard(cameras->mutex);
        cameras->list.pop_back(); // the front camera is unplugged
    }
    manager.refresh();
    EXPECT_EQ(ids(QCoro::waitFor(manager.devices())), (std::vector<std::string> { "rear", "usb" }));
    EXPECT_TRUE(manager.multiCamCompatibleDevices().empty());
}

TEST(DeviceManagerTest, NoCamerasGiveAnEmptyList)
{
    DeviceManager manager(std::make_shared<ListedCameras>());
    EXPECT_TRUE(QCoro::waitFor(manager.devices()).empty());
}
