// EDIDs of the connected RandR outputs, read from each output's "EDID" property.
#include "platform/display_identity.h"
#include "platform/x11/xcb_connection.h"

#include <xcb/randr.h>

namespace kovra::platform {

std::map<std::string, DisplayIdentity> readOutputIdentities(const std::string& displayName)
{
    std::map<std::string, DisplayIdentity> out;
    auto conn = x11::XcbConnection::open(displayName);
    if (!conn)
        return out;
    xcb_connection_t* c = conn->get();
    auto resources = x11::takeReply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, conn->root()), nullptr));
    if (!resources)
        return out;
    const xcb_atom_t edidAtom = conn->atom("EDID");
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto info = x11::takeReply(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED)
            continue;
        const auto* nameBytes = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
        const std::string name(nameBytes, size_t(xcb_randr_get_output_info_name_length(info.get())));
        auto property = x11::takeReply(xcb_randr_get_output_property_reply(c,
            xcb_randr_get_output_property(c, outputs[i], edidAtom, XCB_ATOM_INTEGER, 0, 256, 0, 0), nullptr));
        if (!property || property->format != 8)
            continue;
        const auto* data = xcb_randr_get_output_property_data(property.get());
        const int length = xcb_randr_get_output_property_data_length(property.get());
        if (const auto id = parseEdid(std::vector<std::uint8_t>(data, data + length)))
            out.emplace(name, *id);
    }
    return out;
}

} // namespace kovra::platform
