#include "webrtc/internal/sctp_association.h"

#include "webrtc/internal/gst_glue.h"

#include <cstring>

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kIdKey = "kovra-sctp-association-id";

SctpAssociationIds& processIds()
{
    static auto* ids = new SctpAssociationIds(); // outlives every connection torn down at exit
    return *ids;
}

bool isElementOf(GstElement* element, const char* factoryName)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factoryName) == 0;
}

bool isSctpElement(GstElement* element)
{
    return isElementOf(element, "sctpenc") || isElementOf(element, "sctpdec");
}

// The connection's number, taken on first use and given back when the connection goes.
std::optional<uint32_t> idOf(GstElement* webrtc)
{
    if (gpointer held = g_object_get_data(G_OBJECT(webrtc), kIdKey))
        return uint32_t(GPOINTER_TO_UINT(held) - 1);
    auto id = processIds().acquire();
    if (!id)
        return std::nullopt;
    g_object_set_data_full(G_OBJECT(webrtc), kIdKey, GUINT_TO_POINTER(*id + 1),
        [](gpointer p) { processIds().release(GPOINTER_TO_UINT(p) - 1); });
    return id;
}

void assign(GstElement* webrtc, GstElement* element)
{
    if (!isSctpElement(element))
        return;
    if (auto id = idOf(webrtc))
        g_object_set(element, "sctp-association-id", guint(*id), nullptr);
    else
        g_warning("no free SCTP association number; keeping GStreamer's own");
}

void onDeepElementAdded(GstBin* webrtc, GstBin*, GstElement* element, gpointer)
{
    assign(GST_ELEMENT(webrtc), element);
}

} // namespace

std::optional<uint32_t> SctpAssociationIds::acquire()
{
    std::lock_guard lock(mutex_);
    for (uint32_t tried = 0; tried < kCount; ++tried) {
        const uint32_t id = next_;
        next_ = (next_ + 1) % kCount;
        if (held_.insert(id).second)
            return id;
    }
    return std::nullopt;
}

void SctpAssociationIds::release(uint32_t id)
{
    std::lock_guard lock(mutex_);
    held_.erase(id);
}

void keepSctpAssociationUnique(GstElement* webrtc)
{
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
    forEachElementWithin(webrtc, [&](GstElement* element) { assign(webrtc, element); });
}

void releaseBlockedSctpSenders(GstElement* webrtc)
{
    // The encoder's sink pads wait on a condition that only a flush (or the association's end)
    // signals; a flush-start is not serialised, so it reaches the pad past the waiting push.
    forEachElementWithin(webrtc, [](GstElement* element) {
        if (!isElementOf(element, "sctpenc"))
            return;
        gst_element_foreach_sink_pad(
            element,
            [](GstElement*, GstPad* pad, gpointer) -> gboolean {
                gst_pad_send_event(pad, gst_event_new_flush_start());
                return TRUE;
            },
            nullptr);
    });
}

} // namespace kovra::webrtc::detail
