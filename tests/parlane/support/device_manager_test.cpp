#include "parlane/support/device_manager.h"
#include "parlane/support/parlane_error.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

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

} // namespace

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
