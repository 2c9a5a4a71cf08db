#include "platform/x11/x11_displays.h"

#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

namespace kovra::platform {

using namespace x11;

std::unique_ptr<X11Displays> X11Displays::open(const std::string& displayName)
{
    auto connection = XcbConnection::open(displayName);
    if (!connection) {
        return nullptr;
    }
    return std::unique_ptr<X11Displays>(new X11Displays(displayName, std::move(connection)));
}

X11Displays::X11Displays(std::string displayName, std::unique_ptr<XcbConnection> connection)
    : displayName_(std::move(displayName))
    , connection_(std::move(connection))
{
}

X11Displays::~X11Displays() = default;

XcbConnection* X11Displays::connection()
{
    if (!connection_ || connection_->hasError()) {
        connection_ = XcbConnection::open(displayName_);
    }
    return connection_.get();
}

uint32_t X11Displays::mainDisplayId()
{
    std::lock_guard lock(mutex_);
    XcbConnection* conn = connection();
    return conn ? x11::mainDisplayId(*conn) : 0;
}

std::vector<uint32_t> X11Displays::activeDisplays()
{
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    if (XcbConnection* conn = connection()) {
        for (const DisplayInfo& d : listDisplays(*conn)) {
            ids.push_back(d.displayId);
        }
    }
    return ids;
}

std::optional<CaptureRect> X11Displays::bounds(uint32_t displayId)
{
    std::lock_guard lock(mutex_);
    XcbConnection* conn = connection();
    return conn ? displayFrame(*conn, displayId) : std::nullopt;
}

std::optional<DisplayMode> X11Displays::currentMode(uint32_t displayId)
{
    std::lock_guard lock(mutex_);
    XcbConnection* conn = connection();
    if (!conn) {
        return std::nullopt;
    }
    const auto frame = displayFrame(*conn, displayId);
    if (!frame) {
        return std::nullopt;
    }
    // X11 has no point/pixel split: one point is one pixel.
    return DisplayMode { frame->width, frame->height, int64_t(frame->width), int64_t(frame->height),
        displayRefreshRate(*conn, displayId) };
}

} // namespace kovra::platform
