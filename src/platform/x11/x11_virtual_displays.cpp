#include "platform/x11/x11_virtual_displays.h"

#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

namespace kovra::platform {

using namespace x11;

std::optional<RandrScreenPlan::Placement> RandrScreenPlan::place(Size framebuffer, Size maximum, Size monitor)
{
    if (monitor.width <= 0 || monitor.height <= 0 || framebuffer.width <= 0 || framebuffer.height <= 0)
        return std::nullopt;
    const Size grown { framebuffer.width + monitor.width, std::max(framebuffer.height, monitor.height) };
    if (grown.width > maximum.width || grown.height > maximum.height)
        return std::nullopt;
    return Placement { framebuffer.width, 0, grown };
}

RandrScreenPlan::Size RandrScreenPlan::shrunk(Size base, const std::vector<std::pair<Size, Size>>& remaining)
{
    Size size = base;
    for (const auto& [origin, extent] : remaining) {
        size.width = std::max(size.width, origin.width + extent.width);
        size.height = std::max(size.height, origin.height + extent.height);
    }
    return size;
}

namespace {

// RandR SetMonitor written by hand: with libxcb 1.15 the generated helper's request is refused
// by the library as too long (XCB_CONN_CLOSED_REQ_LEN_EXCEED), which closes the connection.
bool setMonitor(XcbConnection& conn, xcb_randr_monitor_info_t info)
{
    struct {
        xcb_window_t window;
        xcb_randr_monitor_info_t info; // no outputs follow
    } body {};
    static_assert(sizeof body == 28);
    body.window = conn.root();
    body.info = info;
    body.info.nOutput = 0;
    uint8_t header[4] {}; // opcodes and length, filled in by xcb
    // xcb_send_request wants two spare vectors before the request's own.
    iovec parts[4] {};
    parts[2] = { header, sizeof header };
    parts[3] = { &body, sizeof body };
    xcb_protocol_request_t request { 2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1 };
    const xcb_void_cookie_t cookie { xcb_send_request(conn.get(), XCB_REQUEST_CHECKED, parts + 2, &request) };
    xcb_generic_error_t* error = xcb_request_check(conn.get(), cookie);
    const bool ok = error == nullptr && !conn.hasError();
    std::free(error);
    return ok;
}

bool checked(XcbConnection& conn, xcb_void_cookie_t cookie)
{
    xcb_generic_error_t* error = xcb_request_check(conn.get(), cookie);
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
}

// The monitors this program made, on the root window: five numbers each (the monitor's name
// atom, its vendor number, the making connection's token pixmap, and the framebuffer's width and
// height before that connection made its first). The server frees a token when its connection
// closes, so a record whose token is gone is a monitor a run that died left.
constexpr const char* kOwnMonitors = "_KOVRA_OWN_MONITORS";

struct OwnMonitor {
    uint32_t monitor = 0;
    uint32_t vendor = 0;
    uint32_t token = 0;
    uint32_t baseWidth = 0;
    uint32_t baseHeight = 0;
};

std::vector<OwnMonitor> readOwn(XcbConnection& conn)
{
    std::vector<OwnMonitor> records;
    const auto values = conn.cardinals(conn.root(), conn.atom(kOwnMonitors), XCB_ATOM_CARDINAL);
    for (size_t i = 0; values && i + 5 <= values->size(); i += 5) {
        const auto& v = *values;
        records.push_back({ v[i], v[i + 1], v[i + 2], v[i + 3], v[i + 4] });
    }
    return records;
}

// Reads, changes and writes the records under a server grab: every connection of this program
// on the server writes them.
template <typename Edit> void editOwn(XcbConnection& conn, Edit&& edit)
{
    xcb_grab_server(conn.get());
    auto records = readOwn(conn);
    edit(records);
    std::vector<uint32_t> values;
    for (const auto& r : records)
        values.insert(values.end(), { r.monitor, r.vendor, r.token, r.baseWidth, r.baseHeight });
    const xcb_atom_t name = conn.atom(kOwnMonitors);
    if (values.empty())
        xcb_delete_property(conn.get(), conn.root(), name);
    else
        xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, conn.root(), name, XCB_ATOM_CARDINAL, 32,
            uint32_t(values.size()), values.data());
    xcb_ungrab_server(conn.get());
    // A round trip: the records are on the server before the caller goes on (another connection
    // reads them at once, and a run that dies next must leave them behind).
    std::free(xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
}

void forgetOwn(XcbConnection& conn, uint32_t monitor)
{
    editOwn(conn, [monitor](std::vector<OwnMonitor>& records) {
        std::erase_if(records, [monitor](const OwnMonitor& r) { return r.monitor == monitor; });
    });
}

// Where the monitors now up lie (real outputs and any other): what a shrunk screen keeps room for.
std::vector<std::pair<RandrScreenPlan::Size, RandrScreenPlan::Size>> monitorPlaces(XcbConnection& conn)
{
    std::vector<std::pair<RandrScreenPlan::Size, RandrScreenPlan::Size>> places;
    if (auto reply = takeReply(xcb_randr_get_monitors_reply(
            conn.get(), xcb_randr_get_monitors(conn.get(), conn.root(), 1), nullptr)))
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
             xcb_randr_monitor_info_next(&it))
            places.push_back({ { it.data->x, it.data->y }, { it.data->width, it.data->height } });
    return places;
}

bool drawableExists(XcbConnection& conn, uint32_t drawable)
{
    return takeReply(xcb_get_geometry_reply(conn.get(), xcb_get_geometry(conn.get(), drawable), nullptr))
        != nullptr;
}

} // namespace

std::shared_ptr<X11VirtualDisplays> X11VirtualDisplays::open(const std::string& displayName)
{
    auto connection = XcbConnection::open(displayName);
    if (!connection || !connection->hasRandrMonitors())
        return nullptr;
    std::shared_ptr<X11VirtualDisplays> displays(new X11VirtualDisplays(std::move(connection)));
    const auto now = displays->framebuffer();
    const auto most = displays->maximum();
    if (now.width <= 0 || (most.width <= now.width && most.height <= now.height))
        return nullptr; // no room to lay a monitor beside the screen
    return displays;
}

X11VirtualDisplays::X11VirtualDisplays(std::unique_ptr<XcbConnection> connection)
    : connection_(std::move(connection))
{
}

X11VirtualDisplays::~X11VirtualDisplays()
{
    std::lock_guard guard(mutex_);
    while (!made_.empty())
        removeLocked(made_.back().id);
}

RandrScreenPlan::Size X11VirtualDisplays::framebuffer()
{
    // The root window follows the screen size; the connection's setup keeps the size at connect.
    auto reply = takeReply(xcb_get_geometry_reply(
        connection_->get(), xcb_get_geometry(connection_->get(), connection_->root()), nullptr));
    return reply ? RandrScreenPlan::Size { reply->width, reply->height } : RandrScreenPlan::Size {};
}

RandrScreenPlan::Size X11VirtualDisplays::maximum()
{
    auto reply = takeReply(xcb_randr_get_screen_size_range_reply(connection_->get(),
        xcb_randr_get_screen_size_range(connection_->get(), connection_->root()), nullptr));
    return reply ? RandrScreenPlan::Size { reply->max_width, reply->max_height } : RandrScreenPlan::Size {};
}

bool X11VirtualDisplays::resizeFramebuffer(RandrScreenPlan::Size size)
{
    const xcb_screen_t* s = connection_->screen();
    // The physical size keeps the screen's density.
    const auto mm = [](int pixels, int screenPixels, int screenMm) {
        return uint32_t(std::max(
            1, screenPixels > 0 && screenMm > 0 ? pixels * screenMm / screenPixels : pixels * 254 / 960));
    };
    return checked(*connection_,
        xcb_randr_set_screen_size_checked(connection_->get(), connection_->root(), uint16_t(size.width),
            uint16_t(size.height), mm(size.width, s->width_in_pixels, s->width_in_millimeters),
            mm(size.height, s->height_in_pixels, s->height_in_millimeters)));
}

std::vector<uint32_t> X11VirtualDisplays::monitorNames()
{
    std::vector<uint32_t> names;
    auto reply = takeReply(xcb_randr_get_monitors_reply(
        connection_->get(), xcb_randr_get_monitors(connection_->get(), connection_->root(), 1), nullptr));
    if (!reply)
        return names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it))
        names.push_back(it.data->name);
    return names;
}

std::optional<uint32_t> X11VirtualDisplays::create(const VirtualDisplayShape& shape)
{
    std::lock_guard guard(mutex_);
    if (connection_->hasError())
        return std::nullopt;
    const auto now = framebuffer();
    const auto placement = RandrScreenPlan::place(now, maximum(), { shape.pixelW, shape.pixelH });
    if (!placement)
        return std::nullopt;
    // A name no monitor has: SetMonitor with a name in use replaces that monitor.
    const auto names = monitorNames();
    std::string name = shape.name.empty() ? std::string("Kovra Screen") : shape.name;
    const std::string stem = name;
    for (int n = 2; std::find(names.begin(), names.end(), connection_->atom(name.c_str())) != names.end();
         ++n)
        name = stem + " " + std::to_string(n);
    const xcb_atom_t id = connection_->atom(name.c_str());
    if (id == XCB_ATOM_NONE)
        return std::nullopt;
    if (!base_)
        base_ = now;
    if (!resizeFramebuffer(placement->framebuffer))
        return std::nullopt;
    // Physical size at 96 dots an inch (192 for a HiDPI shape).
    const double dpi = shape.hiDPI ? 192.0 : 96.0;
    xcb_randr_monitor_info_t info {};
    info.name = id;
    info.x = int16_t(placement->x);
    info.y = int16_t(placement->y);
    info.width = uint16_t(shape.pixelW);
    info.height = uint16_t(shape.pixelH);
    info.width_in_millimeters = uint32_t(shape.pixelW * 25.4 / dpi);
    info.height_in_millimeters = uint32_t(shape.pixelH * 25.4 / dpi);
    if (!setMonitor(*connection_, info)) {
        resizeFramebuffer(now);
        return std::nullopt;
    }
    made_.push_back({ id, placement->x, placement->y, shape.pixelW, shape.pixelH });
    const uint32_t token = tokenLocked();
    editOwn(*connection_, [&](std::vector<OwnMonitor>& records) {
        std::erase_if(records, [id](const OwnMonitor& r) { return r.monitor == id; });
        records.push_back({ id, shape.vendor, token, uint32_t(base_->width), uint32_t(base_->height) });
    });
    return id;
}

uint32_t X11VirtualDisplays::tokenLocked()
{
    if (token_ == 0) {
        const uint32_t pixmap = xcb_generate_id(connection_->get());
        if (checked(*connection_,
                xcb_create_pixmap_checked(connection_->get(), 1, pixmap, connection_->root(), 1, 1)))
            token_ = pixmap;
    }
    return token_;
}

void X11VirtualDisplays::destroy(uint32_t displayId)
{
    std::lock_guard guard(mutex_);
    removeLocked(displayId);
}

void X11VirtualDisplays::removeLocked(uint32_t id)
{
    const auto it = std::find_if(made_.begin(), made_.end(), [id](const Made& m) { return m.id == id; });
    if (it == made_.end())
        return;
    made_.erase(it);
    if (connection_->hasError())
        return;
    checked(*connection_, xcb_randr_delete_monitor_checked(connection_->get(), connection_->root(), id));
    forgetOwn(*connection_, id);
    if (!base_)
        return;
    std::vector<std::pair<RandrScreenPlan::Size, RandrScreenPlan::Size>> remaining;
    for (const auto& m : made_)
        remaining.push_back({ { m.x, m.y }, { m.width, m.height } });
    const auto target = RandrScreenPlan::shrunk(*base_, remaining);
    if (!(target == framebuffer()))
        resizeFramebuffer(target);
    if (made_.empty())
        base_.reset();
}

std::optional<uint32_t> X11VirtualDisplays::current()
{
    std::lock_guard guard(mutex_);
    if (made_.empty() || connection_->hasError())
        return std::nullopt;
    const auto names = monitorNames();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if (std::find(names.begin(), names.end(), it->id) != names.end())
            return it->id;
    }
    return std::nullopt;
}

std::string X11VirtualDisplays::nameOf(uint32_t displayId)
{
    std::lock_guard guard(mutex_);
    const bool made
        = std::any_of(made_.begin(), made_.end(), [displayId](const Made& m) { return m.id == displayId; });
    return made && !connection_->hasError() ? connection_->atomName(displayId) : std::string();
}

std::optional<RandrScreenPlan::Size> X11VirtualDisplays::baseFramebuffer()
{
    std::lock_guard guard(mutex_);
    return base_;
}

std::optional<bool> X11VirtualDisplays::removeLeftover(
    const std::string& displayName, const std::string& monitorName, RandrScreenPlan::Size base)
{
    auto connection = XcbConnection::open(displayName);
    if (!connection || !connection->hasRandrMonitors())
        return std::nullopt;
    if (monitorName.empty() || base.width <= 0 || base.height <= 0)
        return false;
    X11VirtualDisplays displays(std::move(connection));
    std::lock_guard guard(displays.mutex_);
    const xcb_atom_t id = displays.connection_->atom(monitorName.c_str());
    const auto names = displays.monitorNames();
    if (id == XCB_ATOM_NONE || std::find(names.begin(), names.end(), id) == names.end())
        return false;
    if (!checked(*displays.connection_,
            xcb_randr_delete_monitor_checked(displays.connection_->get(), displays.connection_->root(), id)))
        return false;
    forgetOwn(*displays.connection_, id);
    // What is still up keeps its room: the real outputs and any other monitor.
    const auto target = RandrScreenPlan::shrunk(base, monitorPlaces(*displays.connection_));
    if (!(target == displays.framebuffer()))
        displays.resizeFramebuffer(target);
    return true;
}

std::optional<uint32_t> X11VirtualDisplays::ownVendor(XcbConnection& connection, uint32_t displayId)
{
    for (const auto& r : readOwn(connection)) {
        if (r.monitor == displayId)
            return r.vendor;
    }
    return std::nullopt;
}

std::vector<std::string> X11VirtualDisplays::removeLeftovers(const std::string& displayName)
{
    std::vector<std::string> lines;
    auto connection = XcbConnection::open(displayName);
    if (!connection || !connection->hasRandrMonitors())
        return lines;
    X11VirtualDisplays displays(std::move(connection));
    std::lock_guard guard(displays.mutex_);
    XcbConnection& conn = *displays.connection_;
    const auto up = displays.monitorNames();
    std::optional<RandrScreenPlan::Size> base;
    editOwn(conn, [&](std::vector<OwnMonitor>& records) {
        std::erase_if(records, [&](const OwnMonitor& r) {
            if (std::find(up.begin(), up.end(), r.monitor) == up.end())
                return true; // taken down already
            // A token of 0 was never made: whether its run is up cannot be told, so it stays.
            if (r.token == 0 || drawableExists(conn, r.token))
                return false;
            if (!checked(conn, xcb_randr_delete_monitor_checked(conn.get(), conn.root(), r.monitor)))
                return false;
            lines.push_back("displays: took down the screen \"" + conn.atomName(r.monitor)
                + "\" that a run which ended left on the X screen");
            const RandrScreenPlan::Size was { int(r.baseWidth), int(r.baseHeight) };
            base = base ? RandrScreenPlan::Size { std::min(base->width, was.width),
                std::min(base->height, was.height) }
                        : was;
            return true;
        });
    });
    if (!base || base->width <= 0 || base->height <= 0)
        return lines;
    // What is still up keeps its room: the real outputs and any other monitor.
    const auto target = RandrScreenPlan::shrunk(*base, monitorPlaces(conn));
    if (!(target == displays.framebuffer()))
        displays.resizeFramebuffer(target);
    return lines;
}

bool X11VirtualDisplays::hasHardwareMirror()
{
    std::lock_guard guard(mutex_);
    // Two monitors over the same rectangle show the same picture.
    auto reply = takeReply(xcb_randr_get_monitors_reply(
        connection_->get(), xcb_randr_get_monitors(connection_->get(), connection_->root(), 1), nullptr));
    if (!reply)
        return false;
    std::vector<std::array<int, 4>> seen;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const std::array<int, 4> rect { it.data->x, it.data->y, it.data->width, it.data->height };
        if (std::find(seen.begin(), seen.end(), rect) != seen.end())
            return true;
        seen.push_back(rect);
    }
    return false;
}

std::shared_ptr<VirtualDisplays> makeVirtualDisplays(
    VirtualDisplaysBackend requested, const std::string& displayName)
{
    if (requested == VirtualDisplaysBackend::sim)
        return std::make_shared<SimVirtualDisplays>();
    if (auto displays = X11VirtualDisplays::open(displayName))
        return displays;
    if (requested == VirtualDisplaysBackend::x11)
        return nullptr;
    return std::make_shared<SimVirtualDisplays>();
}

} // namespace kovra::platform
