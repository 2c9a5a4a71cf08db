#include "webrtc/internal/socket_buffers.h"

#include <gst/webrtc/webrtc.h>

#include <set>

namespace kovra::webrtc::detail {

namespace {

// The ICE transport under a DTLS transport, or null.
GObject* iceTransportOf(GObject* dtls)
{
    if (!dtls || !g_object_class_find_property(G_OBJECT_GET_CLASS(dtls), "transport"))
        return nullptr;
    GObject* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    return ice;
}

// The DTLS transport held in `holder`'s property `name`, or null.
GObject* dtlsTransportOf(GObject* holder, const char* name)
{
    if (!holder || !g_object_class_find_property(G_OBJECT_GET_CLASS(holder), name))
        return nullptr;
    GObject* dtls = nullptr;
    g_object_get(holder, name, &dtls, nullptr);
    return dtls;
}

// libnice's transport applies the size to its stream's sockets at once (and keeps it).
void setReceiveBuffer(GObject* ice)
{
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "receive-buffer-size");
    if (!property)
        return;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, property->value_type);
    if (property->value_type == G_TYPE_INT)
        g_value_set_int(&value, kIceReceiveBufferBytes);
    else if (property->value_type == G_TYPE_UINT)
        g_value_set_uint(&value, guint(kIceReceiveBufferBytes));
    else {
        g_value_unset(&value);
        return;
    }
    g_object_set_property(ice, "receive-buffer-size", &value);
    g_value_unset(&value);
}

} // namespace

void enlargeIceReceiveBuffers(GstElement* webrtc)
{
    if (!webrtc)
        return;
    std::set<GObject*> dtlsTransports;
    const auto take = [&](GObject* dtls) {
        if (dtls && !dtlsTransports.insert(dtls).second)
            g_object_unref(dtls);
    };
    GArray* list = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &list);
    if (list) {
        for (guint i = 0; i < list->len; ++i) {
            auto* transceiver = G_OBJECT(g_array_index(list, GstWebRTCRTPTransceiver*, i));
            for (const char* end : { "sender", "receiver" }) {
                GObject* side = nullptr;
                g_object_get(transceiver, end, &side, nullptr);
                if (side) {
                    take(dtlsTransportOf(side, "transport"));
                    g_object_unref(side);
                }
            }
        }
        g_array_unref(list);
    }
    GObject* sctp = dtlsTransportOf(G_OBJECT(webrtc), "sctp-transport");
    if (sctp) {
        take(dtlsTransportOf(sctp, "transport"));
        g_object_unref(sctp);
    }
    for (GObject* dtls : dtlsTransports) {
        if (GObject* ice = iceTransportOf(dtls)) {
            setReceiveBuffer(ice);
            g_object_unref(ice);
        }
        g_object_unref(dtls);
    }
}

} // namespace kovra::webrtc::detail
