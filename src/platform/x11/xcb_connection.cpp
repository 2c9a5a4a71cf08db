#include "platform/x11/xcb_connection.h"

#include <cstring>
#include <optional>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace kovra::platform::x11 {

xcb_connection_t* XcbConnection::connect(const char* displayName, int* screenNumber)
{
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    return xcb_connect(displayName, screenNumber);
}

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& displayName)
{
    int screenNumber = 0;
    xcb_connection_t* c = connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) {
            xcb_disconnect(c);
        }
        return nullptr;
    }
    std::unique_ptr<XcbConnection> conn(new XcbConnection);
    conn->connection_ = c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i) {
        xcb_screen_next(&it);
    }
    if (!it.rem) {
        return nullptr;
    }
    conn->screen_ = it.data;
    conn->imageLsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == conn->screen_->root_depth) {
            conn->rootBitsPerPixel_ = f.data->bits_per_pixel;
        }
    }

    // Ask which extensions the server has, then every present one's version at once. A request
    // of an extension the server lacks closes the connection (xcb), so none is sent.
    for (xcb_extension_t* ext :
        { &xcb_shm_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_randr_id, &xcb_composite_id })
        xcb_prefetch_extension_data(c, ext);
    const auto present = [c](xcb_extension_t* ext) {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
        return data && data->present;
    };
    std::optional<xcb_shm_query_version_cookie_t> shmCookie;
    std::optional<xcb_damage_query_version_cookie_t> damageCookie;
    std::optional<xcb_xfixes_query_version_cookie_t> xfixesCookie;
    std::optional<xcb_randr_query_version_cookie_t> randrCookie;
    std::optional<xcb_composite_query_version_cookie_t> compositeCookie;
    if (present(&xcb_shm_id))
        shmCookie = xcb_shm_query_version(c);
    if (present(&xcb_damage_id))
        damageCookie = xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
    if (present(&xcb_xfixes_id))
        xfixesCookie = xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
    if (present(&xcb_randr_id))
        randrCookie = xcb_randr_query_version(c, 1, 5);
    if (present(&xcb_composite_id))
        compositeCookie = xcb_composite_query_version(c, 0, 4);
    if (shmCookie && takeReply(xcb_shm_query_version_reply(c, *shmCookie, nullptr))) {
        conn->hasShm_ = true;
    }
    if (damageCookie && takeReply(xcb_damage_query_version_reply(c, *damageCookie, nullptr))) {
        conn->hasDamage_ = true;
        conn->damageEventBase_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    }
    if (xfixesCookie) {
        if (auto r = takeReply(xcb_xfixes_query_version_reply(c, *xfixesCookie, nullptr)))
            conn->hasXfixes_ = r->major_version >= 2;
    }
    if (randrCookie) {
        if (auto r = takeReply(xcb_randr_query_version_reply(c, *randrCookie, nullptr)))
            conn->hasRandrMonitors_
                = r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5);
    }
    if (compositeCookie) {
        if (auto r = takeReply(xcb_composite_query_version_reply(c, *compositeCookie, nullptr)))
            conn->hasComposite_ = r->major_version > 0 || r->minor_version >= 2;
    }
    return conn;
}

XcbConnection::~XcbConnection()
{
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

std::string compositorSelectionName(xcb_connection_t* c, xcb_window_t root)
{
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++screen)
        if (it.data->root == root)
            break;
    return "_NET_WM_CM_S" + std::to_string(screen);
}

xcb_window_t compositorOwner(xcb_connection_t* c, xcb_atom_t selection)
{
    if (selection == XCB_ATOM_NONE)
        return XCB_WINDOW_NONE;
    auto owner = takeReply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
}

xcb_atom_t XcbConnection::compositorSelection()
{
    return atom(compositorSelectionName(connection_, root()).c_str());
}

xcb_window_t XcbConnection::compositorOwner()
{
    return x11::compositorOwner(connection_, compositorSelection());
}

xcb_atom_t XcbConnection::atom(const char* name)
{
    std::lock_guard lock(atomsMutex_);
    auto found = atoms_.find(name);
    if (found != atoms_.end()) {
        return found->second;
    }
    auto reply = takeReply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    atoms_.emplace(name, value);
    return value;
}

std::string XcbConnection::atomName(xcb_atom_t atom)
{
    {
        std::lock_guard lock(atomsMutex_);
        auto found = atomNames_.find(atom);
        if (found != atomNames_.end()) {
            return found->second;
        }
    }
    auto reply
        = takeReply(xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
    if (!reply) {
        return {};
    }
    std::string name(xcb_get_atom_name_name(reply.get()), size_t(xcb_get_atom_name_name_length(reply.get())));
    std::lock_guard lock(atomsMutex_);
    atomNames_.emplace(atom, name);
    return name;
}

bool XcbConnection::windowExists(xcb_window_t window)
{
    return takeReply(xcb_get_window_attributes_reply(
               connection_, xcb_get_window_attributes(connection_, window), nullptr))
        != nullptr;
}

void XcbConnection::rootMessage(xcb_window_t window, const char* type, std::initializer_list<uint32_t> data)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(type);
    size_t i = 0;
    for (const uint32_t value : data)
        if (i < 5)
            event.data.data32[i++] = value;
    xcb_send_event(connection_, 0, root(),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
}

std::optional<std::vector<uint32_t>> XcbConnection::cardinals(
    xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    auto reply = takeReply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), nullptr));
    if (!reply || reply->format != 32 || reply->type != type) {
        return std::nullopt;
    }
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + count);
}

std::optional<std::string> XcbConnection::text(xcb_window_t window, xcb_atom_t property)
{
    auto reply = takeReply(xcb_get_property_reply(connection_,
        xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!reply || reply->format != 8 || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(bytes, size_t(xcb_get_property_value_length(reply.get())));
}

} // namespace kovra::platform::x11
