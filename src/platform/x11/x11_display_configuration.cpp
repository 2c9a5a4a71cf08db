// DisplayConfiguration over RandR 1.2+: a display is a connected output that drives a CRTC, named
// by the atom of the output's name (the same number the automatic RandR monitor of that output
// carries, so the capture's display ids and these agree). Mirroring is two outputs at the same
// origin; the master of such a set is the primary output when it is in the set, else the first in
// the server's order. A change is applied as one pass under a server grab: every CRTC that
// changes is turned off, the screen is sized to hold the new arrangement (and any virtual
// monitor laid beside it), then the CRTCs are set again.
#include "platform/display_configuration.h"
#include "platform/display_identity.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_virtual_displays.h"
#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <map>
#include <xcb/randr.h>

namespace kovra::platform {

using namespace x11;

namespace {

struct Output {
    xcb_randr_output_t output = 0;
    uint32_t id = 0; // the output name's atom
    std::string name;
    xcb_randr_crtc_t crtc = 0;
    int x = 0, y = 0;
    uint32_t mode = 0; // 0: off
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<uint32_t> modes;
    bool connected = false;
};

struct State {
    std::vector<Output> outputs; // connected or driving a CRTC, server order
    std::map<uint32_t, ScreenMode> modes; // by mode id
    xcb_randr_output_t primary = 0;
    xcb_timestamp_t configTimestamp = 0;
};

ScreenMode modeOf(const xcb_randr_mode_info_t& m)
{
    return ScreenMode { m.id, m.width, m.height, m.width, m.height, modeRefreshRate(m), true };
}

class X11DisplayConfiguration final : public DisplayConfiguration {
public:
    X11DisplayConfiguration(std::string displayName, std::unique_ptr<XcbConnection> connection)
        : displayName_(std::move(displayName))
        , connection_(std::move(connection))
    {
    }

    std::string backendName() const override { return "x11"; }

    std::optional<std::vector<uint32_t>> onlineDisplays() override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        if (!state)
            return std::nullopt;
        std::vector<uint32_t> ids;
        for (const auto& o : state->outputs) {
            if (o.mode != 0)
                ids.push_back(o.id);
        }
        return ids;
    }

    std::optional<std::vector<uint32_t>> activeDisplays() override { return onlineDisplays(); }

    uint32_t mainDisplay() override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        if (!state)
            return 0;
        for (const auto& o : state->outputs) {
            if (o.mode != 0 && o.output == state->primary)
                return o.id;
        }
        for (const auto& o : state->outputs) {
            if (o.mode != 0)
                return o.id;
        }
        return 0;
    }

    std::optional<CaptureRect> bounds(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        const Output* o = state ? find(*state, display) : nullptr;
        if (!o || o->mode == 0 || !state->modes.count(o->mode))
            return std::nullopt;
        const auto& m = state->modes.at(o->mode);
        return CaptureRect { double(o->x), double(o->y), double(m.width), double(m.height) };
    }

    std::vector<ScreenMode> modes(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        const Output* o = state ? find(*state, display) : nullptr;
        std::vector<ScreenMode> out;
        if (!o)
            return out;
        for (uint32_t id : o->modes) {
            if (auto it = state->modes.find(id); it != state->modes.end())
                out.push_back(it->second);
        }
        return out;
    }

    std::optional<ScreenMode> currentMode(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        const Output* o = state ? find(*state, display) : nullptr;
        if (!o || o->mode == 0 || !state->modes.count(o->mode))
            return std::nullopt;
        return state->modes.at(o->mode);
    }

    uint32_t mirrorOf(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        return state ? masterOf(*state, display) : 0;
    }

    bool inMirrorSet(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        const Output* o = state ? find(*state, display) : nullptr;
        if (!o || o->mode == 0)
            return false;
        return std::any_of(state->outputs.begin(), state->outputs.end(), [&](const Output& other) {
            return other.id != o->id && other.mode != 0 && other.x == o->x && other.y == o->y;
        });
    }

    bool builtIn(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        const Output* o = state ? find(*state, display) : nullptr;
        if (!o)
            return false;
        for (const char* prefix : { "eDP", "LVDS", "DSI" }) {
            if (o->name.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    uint32_t vendor(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        const Output* o = state ? find(*state, display) : nullptr;
        XcbConnection* conn = connection();
        if (!conn)
            return 0;
        // A monitor with no output has no EDID: one this program made reads as its own.
        if (!o)
            return state ? X11VirtualDisplays::ownVendor(*conn, display).value_or(0) : 0;
        xcb_connection_t* c = conn->get();
        auto property = takeReply(xcb_randr_get_output_property_reply(c,
            xcb_randr_get_output_property(c, o->output, conn->atom("EDID"), XCB_ATOM_INTEGER, 0, 256, 0, 0),
            nullptr));
        if (!property || property->format != 8)
            return 0;
        const auto* data = xcb_randr_get_output_property_data(property.get());
        const int length = xcb_randr_get_output_property_data_length(property.get());
        const auto identity = parseEdid(std::vector<std::uint8_t>(data, data + length));
        return identity ? identity->vendor : 0;
    }

    bool canBegin() override
    {
        std::lock_guard guard(lock_);
        return read().has_value();
    }

    int checkMirror(uint32_t display, uint32_t master) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        if (!state)
            return displayConfigFailure;
        const Output* o = find(*state, display);
        if (!o || o->mode == 0 || master == display)
            return displayConfigIllegalArgument;
        if (master != 0) {
            const Output* m = find(*state, master);
            if (!m || m->mode == 0)
                return displayConfigIllegalArgument;
        }
        return 0;
    }

    int checkMode(uint32_t display, uint32_t modeId) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        if (!state)
            return displayConfigFailure;
        const Output* o = find(*state, display);
        if (!o || o->crtc == 0 || std::find(o->modes.begin(), o->modes.end(), modeId) == o->modes.end())
            return displayConfigIllegalArgument;
        return 0;
    }

    int checkOrigin(uint32_t display) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        if (!state)
            return displayConfigFailure;
        const Output* o = find(*state, display);
        return o && o->mode != 0 ? 0 : displayConfigIllegalArgument;
    }

    int apply(const DisplayChange& change) override
    {
        std::lock_guard guard(lock_);
        auto state = read();
        XcbConnection* conn = connection();
        if (!state || !conn)
            return displayConfigFailure;
        std::vector<Output> target = state->outputs;
        auto at = [&](uint32_t id) -> Output* {
            for (auto& o : target) {
                if (o.id == id && o.mode != 0)
                    return &o;
            }
            return nullptr;
        };
        auto sizeOf = [&](const Output& o) {
            const auto it = state->modes.find(o.mode);
            return it == state->modes.end() ? std::pair { 0, 0 }
                                            : std::pair { it->second.width, it->second.height };
        };
        std::vector<uint32_t> unmirrored;
        for (const auto& [display, master] : change.mirrors) {
            Output* d = at(display);
            if (!d)
                return displayConfigIllegalArgument;
            if (master == 0) {
                if (masterOf(*state, display) != 0)
                    unmirrored.push_back(display);
                continue;
            }
            const Output* m = at(master);
            if (!m)
                return displayConfigIllegalArgument;
            if (masterOf(*state, display) == 0)
                rememberOrigin(*conn, display, d->x, d->y);
            d->x = m->x;
            d->y = m->y;
            // The master's size where this output offers it; else its own mode shows the top left.
            const auto wanted = sizeOf(*m);
            for (uint32_t id : d->modes) {
                const auto it = state->modes.find(id);
                if (it != state->modes.end() && std::pair { it->second.width, it->second.height } == wanted) {
                    d->mode = id;
                    break;
                }
            }
        }
        for (const auto& [display, mode] : change.modes) {
            Output* d = at(display);
            if (!d || !state->modes.count(mode))
                return displayConfigIllegalArgument;
            // Screens that sat flush against its right or bottom edge stay flush with the new size
            // (the X server keeps origins as they are and would leave a gap or an overlap).
            const auto [oldW, oldH] = sizeOf(*d);
            d->mode = mode;
            const auto [newW, newH] = sizeOf(*d);
            for (auto& o : target) {
                if (o.id == d->id || o.mode == 0 || (o.x == d->x && o.y == d->y))
                    continue;
                if (o.x == d->x + oldW)
                    o.x += newW - oldW;
                else if (o.y == d->y + oldH)
                    o.y += newH - oldH;
            }
        }
        for (const auto& [display, origin] : change.origins) {
            Output* d = at(display);
            if (!d)
                return displayConfigIllegalArgument;
            d->x = origin.first;
            d->y = origin.second;
        }
        for (uint32_t display : unmirrored) {
            Output* d = at(display);
            if (const auto origin = takeOrigin(*conn, display)) {
                d->x = origin->first;
                d->y = origin->second;
                continue;
            }
            // Where it sat is unknown (another program mirrored it): beside the others, on the right.
            int right = 0;
            for (const auto& o : target) {
                if (o.mode != 0 && o.id != display)
                    right = std::max(right, o.x + sizeOf(o).first);
            }
            d->x = right;
            d->y = 0;
        }
        // The desktop starts at (0, 0): shift everything so the top-left display sits there.
        int minX = INT32_MAX, minY = INT32_MAX;
        for (const auto& o : target) {
            if (o.mode != 0) {
                minX = std::min(minX, o.x);
                minY = std::min(minY, o.y);
            }
        }
        if (minX == INT32_MAX)
            return displayConfigIllegalArgument;
        int width = 0, height = 0;
        for (auto& o : target) {
            if (o.mode == 0)
                continue;
            o.x -= minX;
            o.y -= minY;
            const auto [w, h] = sizeOf(o);
            width = std::max(width, o.x + w);
            height = std::max(height, o.y + h);
        }
        xcb_connection_t* c = conn->get();
        // Virtual monitors laid beside the screens keep their room.
        if (auto monitors = takeReply(
                xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn->root(), 1), nullptr))) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                if (it.data->nOutput == 0) {
                    width = std::max(width, it.data->x + int(it.data->width));
                    height = std::max(height, it.data->y + int(it.data->height));
                }
            }
        }
        auto range = takeReply(xcb_randr_get_screen_size_range_reply(
            c, xcb_randr_get_screen_size_range(c, conn->root()), nullptr));
        if (!range || width > range->max_width || height > range->max_height)
            return displayConfigIllegalArgument;

        std::vector<size_t> changed;
        for (size_t i = 0; i < target.size(); ++i) {
            const auto& before = state->outputs[i];
            const auto& after = target[i];
            if (before.crtc != 0 && (before.x != after.x || before.y != after.y || before.mode != after.mode))
                changed.push_back(i);
        }
        if (changed.empty())
            return 0;
        xcb_grab_server(c);
        bool ok = true;
        auto setCrtc = [&](const Output& o, bool on) {
            xcb_randr_output_t outputs[1] = { o.output };
            auto reply = takeReply(xcb_randr_set_crtc_config_reply(c,
                xcb_randr_set_crtc_config(c, o.crtc, XCB_CURRENT_TIME, state->configTimestamp, int16_t(o.x),
                    int16_t(o.y), on ? o.mode : 0, o.rotation, on ? 1 : 0, outputs),
                nullptr));
            if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS)
                ok = false;
        };
        for (size_t i : changed)
            setCrtc(state->outputs[i], false);
        const auto mm = [](int px) { return uint32_t(std::max(1.0, px * 25.4 / 96.0)); };
        xcb_generic_error_t* error = xcb_request_check(c,
            xcb_randr_set_screen_size_checked(
                c, conn->root(), uint16_t(width), uint16_t(height), mm(width), mm(height)));
        if (error) {
            ok = false;
            std::free(error);
        }
        for (size_t i : changed)
            setCrtc(target[i], true);
        xcb_ungrab_server(c);
        xcb_flush(c);
        return ok ? 0 : displayConfigFailure;
    }

private:
    // Where each mirrored screen sat before, kept on the root window: the X server holds it past
    // a crash of this program, so the next run's heal puts the screen back in its place.
    std::map<uint32_t, std::pair<int, int>> readOrigins(XcbConnection& conn)
    {
        std::map<uint32_t, std::pair<int, int>> out;
        const auto values = conn.cardinals(conn.root(), conn.atom("_KOVRA_OWN_ORIGINS"), XCB_ATOM_CARDINAL);
        for (size_t i = 0; values && i + 2 < values->size(); i += 3)
            out[(*values)[i]] = { int(int32_t((*values)[i + 1])), int(int32_t((*values)[i + 2])) };
        return out;
    }
    void writeOrigins(XcbConnection& conn, const std::map<uint32_t, std::pair<int, int>>& origins)
    {
        std::vector<uint32_t> values;
        for (const auto& [id, origin] : origins)
            values.insert(values.end(), { id, uint32_t(origin.first), uint32_t(origin.second) });
        const xcb_atom_t name = conn.atom("_KOVRA_OWN_ORIGINS");
        if (values.empty())
            xcb_delete_property(conn.get(), conn.root(), name);
        else
            xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, conn.root(), name, XCB_ATOM_CARDINAL, 32,
                uint32_t(values.size()), values.data());
        xcb_flush(conn.get());
    }
    void rememberOrigin(XcbConnection& conn, uint32_t display, int x, int y)
    {
        auto origins = readOrigins(conn);
        origins[display] = { x, y };
        writeOrigins(conn, origins);
    }
    std::optional<std::pair<int, int>> takeOrigin(XcbConnection& conn, uint32_t display)
    {
        auto origins = readOrigins(conn);
        const auto it = origins.find(display);
        if (it == origins.end())
            return std::nullopt;
        const auto origin = it->second;
        origins.erase(it);
        writeOrigins(conn, origins);
        return origin;
    }

    XcbConnection* connection()
    {
        if (!connection_ || connection_->hasError())
            connection_ = XcbConnection::open(displayName_);
        return connection_.get();
    }

    static const Output* find(const State& state, uint32_t id)
    {
        for (const auto& o : state.outputs) {
            if (o.id == id)
                return &o;
        }
        return nullptr;
    }

    static uint32_t masterOf(const State& state, uint32_t display)
    {
        const Output* d = find(state, display);
        if (!d || d->mode == 0)
            return 0;
        const Output* master = nullptr;
        for (const auto& o : state.outputs) {
            if (o.mode == 0 || o.x != d->x || o.y != d->y)
                continue;
            if (o.output == state.primary) {
                master = &o;
                break;
            }
            if (!master)
                master = &o;
        }
        return master && master->id != display ? master->id : 0;
    }

    std::optional<State> read()
    {
        XcbConnection* conn = connection();
        if (!conn)
            return std::nullopt;
        xcb_connection_t* c = conn->get();
        auto resources = takeReply(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, conn->root()), nullptr));
        if (!resources)
            return std::nullopt;
        State state;
        state.configTimestamp = resources->config_timestamp;
        const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i)
            state.modes.emplace(modes[i].id, modeOf(modes[i]));
        if (auto primary = takeReply(xcb_randr_get_output_primary_reply(
                c, xcb_randr_get_output_primary(c, conn->root()), nullptr)))
            state.primary = primary->output;
        const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
            auto info = takeReply(xcb_randr_get_output_info_reply(
                c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
            if (!info)
                continue;
            Output o;
            o.output = outputs[i];
            o.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
            o.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                size_t(xcb_randr_get_output_info_name_length(info.get())));
            o.crtc = info->crtc;
            const auto* ids = xcb_randr_get_output_info_modes(info.get());
            o.modes.assign(ids, ids + xcb_randr_get_output_info_modes_length(info.get()));
            if (o.crtc != 0) {
                auto crtc = takeReply(xcb_randr_get_crtc_info_reply(
                    c, xcb_randr_get_crtc_info(c, o.crtc, resources->config_timestamp), nullptr));
                if (crtc) {
                    o.x = crtc->x;
                    o.y = crtc->y;
                    o.mode = crtc->mode;
                    o.rotation = crtc->rotation;
                }
            }
            if (!o.connected && o.mode == 0)
                continue;
            o.id = conn->atom(o.name.c_str());
            state.outputs.push_back(std::move(o));
        }
        return state;
    }

    std::mutex lock_;
    std::string displayName_;
    std::unique_ptr<XcbConnection> connection_;
};

} // namespace

std::shared_ptr<DisplayConfiguration> makeX11DisplayConfiguration(const std::string& displayName)
{
    auto connection = XcbConnection::open(displayName);
    if (!connection)
        return nullptr;
    xcb_connection_t* c = connection->get();
    auto version = takeReply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version || (version->major_version == 1 && version->minor_version < 2))
        return nullptr;
    return std::make_shared<X11DisplayConfiguration>(displayName, std::move(connection));
}

} // namespace kovra::platform
