#include "platform/x11/x11_desktop.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>

namespace kovra::platform::x11 {

int64_t windowLayerFor(const WindowLayerFacts& facts)
{
    auto has = [](const std::vector<std::string>& list, const char* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // Popups, menus and tooltips are drawn by override-redirect windows above everything.
    if (facts.overrideRedirect) {
        return 101;
    }
    if (has(facts.windowTypes, "DESKTOP")) {
        return -2000;
    }
    if (has(facts.windowTypes, "DOCK")) {
        return 20;
    }
    if (has(facts.windowTypes, "NOTIFICATION")) {
        return 25;
    }
    for (const char* popup : { "MENU", "DROPDOWN_MENU", "POPUP_MENU", "TOOLTIP", "COMBO", "DND" }) {
        if (has(facts.windowTypes, popup)) {
            return 101;
        }
    }
    if (has(facts.windowTypes, "SPLASH")) {
        return 3;
    }
    if (has(facts.states, "ABOVE")) {
        return 3;
    }
    if (has(facts.states, "BELOW")) {
        return -1;
    }
    return 0;
}

std::vector<DisplayInfo> listDisplays(XcbConnection& conn)
{
    std::vector<DisplayInfo> displays;
    if (conn.hasRandrMonitors()) {
        auto reply = takeReply(xcb_randr_get_monitors_reply(
            conn.get(), xcb_randr_get_monitors(conn.get(), conn.root(), 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                DisplayInfo d;
                d.displayId = m->name;
                d.width = m->width;
                d.height = m->height;
                d.frame = { double(m->x), double(m->y), double(m->width), double(m->height) };
                d.name = conn.atomName(m->name);
                displays.push_back(std::move(d));
            }
        }
    }
    if (displays.empty()) {
        const xcb_screen_t* s = conn.screen();
        displays.push_back({ wholeScreenDisplayId, s->width_in_pixels, s->height_in_pixels,
            { 0, 0, double(s->width_in_pixels), double(s->height_in_pixels) }, "screen" });
    }
    return displays;
}

std::optional<CaptureRect> displayFrame(XcbConnection& conn, uint32_t displayId)
{
    bool anyMonitor = false;
    if (conn.hasRandrMonitors()) {
        auto reply = takeReply(xcb_randr_get_monitors_reply(
            conn.get(), xcb_randr_get_monitors(conn.get(), conn.root(), 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                anyMonitor = true;
                if (it.data->name == displayId) {
                    return CaptureRect { double(it.data->x), double(it.data->y), double(it.data->width),
                        double(it.data->height) };
                }
            }
        }
    }
    if (!anyMonitor && displayId == wholeScreenDisplayId) {
        const xcb_screen_t* s = conn.screen();
        return CaptureRect { 0, 0, double(s->width_in_pixels), double(s->height_in_pixels) };
    }
    return std::nullopt;
}

double modeRefreshRate(const xcb_randr_mode_info_t& m)
{
    if (m.htotal == 0 || m.vtotal == 0)
        return 0;
    double refresh = double(m.dot_clock) / (double(m.htotal) * double(m.vtotal));
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE)
        refresh *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN)
        refresh /= 2;
    return refresh;
}

double displayRefreshRate(XcbConnection& conn, uint32_t displayId)
{
    if (!conn.hasRandrMonitors())
        return 0;
    xcb_connection_t* c = conn.get();
    auto monitors
        = takeReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr));
    if (!monitors)
        return 0;
    xcb_randr_output_t output = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        if (it.data->name == displayId && xcb_randr_monitor_info_outputs_length(it.data) > 0)
            output = xcb_randr_monitor_info_outputs(it.data)[0];
    }
    if (!output)
        return 0;
    auto resources = takeReply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, conn.root()), nullptr));
    if (!resources)
        return 0;
    auto info = takeReply(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, output, resources->config_timestamp), nullptr));
    if (!info || !info->crtc)
        return 0;
    auto crtc = takeReply(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
    if (!crtc || !crtc->mode)
        return 0;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < count; ++i) {
        if (modes[i].id == crtc->mode)
            return modeRefreshRate(modes[i]);
    }
    return 0;
}

uint32_t mainDisplayId(XcbConnection& conn)
{
    if (conn.hasRandrMonitors()) {
        auto reply = takeReply(xcb_randr_get_monitors_reply(
            conn.get(), xcb_randr_get_monitors(conn.get(), conn.root(), 1), nullptr));
        if (reply && reply->nMonitors > 0) {
            uint32_t first = 0;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                if (it.data->primary) {
                    return it.data->name;
                }
                if (!first) {
                    first = it.data->name;
                }
            }
            return first;
        }
    }
    return wholeScreenDisplayId;
}

namespace {

std::vector<std::string> atomSuffixes(
    XcbConnection& conn, xcb_window_t window, const char* property, const std::string& prefix)
{
    std::vector<std::string> names;
    if (auto atoms = conn.cardinals(window, conn.atom(property), XCB_ATOM_ATOM)) {
        for (uint32_t atom : *atoms) {
            std::string name = conn.atomName(atom);
            if (name.rfind(prefix, 0) == 0) {
                name = name.substr(prefix.size());
            }
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::optional<TopLevelWindow> describeWindow(XcbConnection& conn, xcb_window_t window)
{
    xcb_connection_t* c = conn.get();
    auto attrCookie = xcb_get_window_attributes(c, window);
    auto geomCookie = xcb_get_geometry(c, window);
    auto transCookie = xcb_translate_coordinates(c, window, conn.root(), 0, 0);
    auto attrs = takeReply(xcb_get_window_attributes_reply(c, attrCookie, nullptr));
    auto geom = takeReply(xcb_get_geometry_reply(c, geomCookie, nullptr));
    auto trans = takeReply(xcb_translate_coordinates_reply(c, transCookie, nullptr));
    if (!attrs || !geom || !trans) {
        return std::nullopt;
    }
    TopLevelWindow w;
    w.info.windowId = window;
    w.info.frame = { double(trans->dst_x), double(trans->dst_y), double(geom->width), double(geom->height) };
    w.info.isOnScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE;

    auto title = conn.text(window, conn.atom("_NET_WM_NAME"));
    if (!title || title->empty()) {
        title = conn.text(window, XCB_ATOM_WM_NAME);
    }
    if (title && !title->empty()) {
        w.info.title = *title;
    }

    WindowLayerFacts facts;
    facts.overrideRedirect = attrs->override_redirect != 0;
    facts.windowTypes = atomSuffixes(conn, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_");
    facts.states = atomSuffixes(conn, window, "_NET_WM_STATE", "_NET_WM_STATE_");
    w.info.windowLayer = windowLayerFor(facts);
    w.layerFacts = facts;
    w.isDesktop
        = std::find(facts.windowTypes.begin(), facts.windowTypes.end(), "DESKTOP") != facts.windowTypes.end();

    // WM_CLASS holds "instance\0class\0"; the class names the application.
    std::string className;
    if (auto wmClass = conn.text(window, XCB_ATOM_WM_CLASS)) {
        const size_t split = wmClass->find('\0');
        if (split != std::string::npos) {
            className = wmClass->substr(split + 1);
            className = className.substr(0, className.find('\0'));
        }
    }
    if (auto pid = conn.cardinals(window, conn.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        pid && !pid->empty()) {
        if ((*pid)[0] > 0 && (*pid)[0] <= uint32_t(INT32_MAX)) {
            w.processId = int32_t((*pid)[0]);
        }
    }
    if (w.processId > 0) {
        w.info.owningApplication = applicationForProcess(w.processId, className);
    }
    if (!w.info.owningApplication && !className.empty()) {
        w.info.owningApplication = RunningApplicationInfo { 0, className, className };
    }
    return w;
}

std::vector<TopLevelWindow> listTopLevelWindows(XcbConnection& conn, bool includeUnmapped)
{
    std::vector<xcb_window_t> bottomToTop;
    if (auto stacking
        = conn.cardinals(conn.root(), conn.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
        bottomToTop.assign(stacking->begin(), stacking->end());
    } else if (auto clients = conn.cardinals(conn.root(), conn.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
        bottomToTop.assign(clients->begin(), clients->end());
    } else {
        auto tree
            = takeReply(xcb_query_tree_reply(conn.get(), xcb_query_tree(conn.get(), conn.root()), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            bottomToTop.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    std::vector<TopLevelWindow> windows;
    for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
        auto attrs = takeReply(
            xcb_get_window_attributes_reply(conn.get(), xcb_get_window_attributes(conn.get(), *it), nullptr));
        if (!attrs || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
            continue;
        }
        if (!includeUnmapped && attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
            continue;
        }
        if (auto w = describeWindow(conn, *it)) {
            windows.push_back(std::move(*w));
        }
    }
    return windows;
}

std::optional<RunningApplicationInfo> applicationForProcess(int32_t processId, const std::string& className)
{
    if (processId <= 0) {
        return std::nullopt;
    }
    const std::string base = "/proc/" + std::to_string(processId);
    std::error_code ec;
    if (!std::filesystem::exists(base, ec)) {
        return std::nullopt;
    }
    RunningApplicationInfo app;
    app.processId = processId;
    const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    const std::string comm = readFirstLine(base + "/comm");
    app.bundleIdentifier = ec ? comm : exe.filename().string();
    app.applicationName = className.empty() ? comm : className;
    return app;
}

int32_t processOwningWindow(XcbConnection& conn, uint32_t window)
{
    xcb_res_client_id_spec_t ownerQuery { window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID };
    auto ids = takeReply(xcb_res_query_client_ids_reply(
        conn.get(), xcb_res_query_client_ids(conn.get(), 1, &ownerQuery), nullptr));
    if (!ids)
        return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        const auto& [asked, length] = *it.data; // the id that was asked and the value's length
        if ((asked.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && length >= 4) {
            const uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
            if (pid > 0 && pid <= uint32_t(INT32_MAX))
                return int32_t(pid);
        }
    }
    return 0;
}

std::optional<std::string> currentProcessIdentifier()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.filename().empty()) {
        return std::nullopt;
    }
    return exe.filename().string();
}

namespace {

std::string commName(int32_t pid)
{
    if (pid <= 0)
        return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

std::optional<GrabCandidate> windowClassOf(XcbConnection& conn, xcb_window_t window)
{
    xcb_connection_t* c = conn.get();
    for (int depth = 0; depth < 8 && window != XCB_WINDOW_NONE && window != conn.root(); ++depth) {
        auto cls = takeReply(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (cls && cls->format == 8 && xcb_get_property_value_length(cls.get()) > 0) {
            const auto* text = static_cast<const char*>(xcb_get_property_value(cls.get()));
            const std::string both(text, size_t(xcb_get_property_value_length(cls.get())));
            GrabCandidate out;
            const size_t split = both.find('\0');
            out.instance = both.substr(0, split);
            if (split != std::string::npos)
                out.windowClass = std::string(both.c_str() + split + 1);
            out.process = commName(processOwningWindow(conn, window));
            return out;
        }
        auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return std::nullopt;
        window = tree->parent;
    }
    return std::nullopt;
}

} // namespace kovra::platform::x11
