#pragma once
// Displays on an X11 display: RandR 1.5 monitors (the whole screen when none is listed).

#include "platform/displays.h"

#include <memory>
#include <mutex>
#include <string>

namespace kovra::platform {

namespace x11 {
class XcbConnection;
}

class X11Displays : public Displays {
public:
    // nullptr when the display does not open (`displayName` empty means $DISPLAY).
    static std::unique_ptr<X11Displays> open(const std::string& displayName);
    ~X11Displays() override;

    std::string backendName() const override { return "x11"; }
    uint32_t mainDisplayId() override;
    std::vector<uint32_t> activeDisplays() override;
    std::optional<CaptureRect> bounds(uint32_t displayId) override;
    std::optional<DisplayMode> currentMode(uint32_t displayId) override;

private:
    X11Displays(std::string displayName, std::unique_ptr<x11::XcbConnection> connection);
    x11::XcbConnection* connection(); // reopens a connection that died; nullptr when it cannot

    std::string displayName_;
    std::mutex mutex_; // one request at a time
    std::unique_ptr<x11::XcbConnection> connection_;
};

} // namespace kovra::platform
