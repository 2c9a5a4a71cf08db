#include "webrtc/internal/signalled_streams.h"

#include "platform/thread_handover.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/sdp_sections.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kCheckedKey = "kovra-signalled-streams";

bool inTransportReceiveBin(GstElement* element)
{
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    if (!parent)
        return false;
    const bool inReceiveBin = std::strcmp(G_OBJECT_TYPE_NAME(parent), "TransportReceiveBin") == 0;
    gst_object_unref(parent);
    return inReceiveBin;
}

bool isQueue(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "queue") == 0;
}

// True for an RTP packet of a stream the description does not announce.
bool unannounced(const SignalledStreams& streams, GstBuffer* buffer)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false; // not RTP: the session decides
    const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return !streams.passes(ssrc);
}

GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    platform::HandoverScope handover;
    const auto& streams = **static_cast<std::shared_ptr<SignalledStreams>*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return unannounced(streams, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        bool any = false;
        for (guint i = 0; i < gst_buffer_list_length(list) && !any; ++i)
            any = unannounced(streams, gst_buffer_list_get(list, i));
        if (!any)
            return GST_PAD_PROBE_OK;
        list = gst_buffer_list_make_writable(list);
        for (guint i = gst_buffer_list_length(list); i-- > 0;)
            if (unannounced(streams, gst_buffer_list_get(list, i)))
                gst_buffer_list_remove(list, i, 1);
        GST_PAD_PROBE_INFO_DATA(info) = list;
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// The decrypted RTP of a transport goes through its receive bin's queue into the RTP session.
void check(GstElement* element, const std::shared_ptr<SignalledStreams>& streams)
{
    if (!isQueue(element) || !inTransportReceiveBin(element)
        || g_object_get_data(G_OBJECT(element), kCheckedKey))
        return;
    g_object_set_data(G_OBJECT(element), kCheckedKey, GINT_TO_POINTER(1));
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad)
        return;
    platform::handoverSent();
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onReceived, new std::shared_ptr<SignalledStreams>(streams), [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<std::shared_ptr<SignalledStreams>*>(data);
        });
    gst_object_unref(pad);
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    check(element, *static_cast<std::shared_ptr<SignalledStreams>*>(data));
}

} // namespace

SignalledStreams::Announced SignalledStreams::announcedBy(const std::string& sdp)
{
    Announced out;
    out.checked = true;
    for (const auto& section : parseMediaSections(sdp)) {
        if (!section.sends())
            continue;
        if (section.ssrcs.empty())
            return {};
        out.ssrcs.insert(section.ssrcs.begin(), section.ssrcs.end());
    }
    return out;
}

void SignalledStreams::setRemoteDescription(const std::string& sdp)
{
    auto announced = announcedBy(sdp);
    std::lock_guard lock(mutex_);
    announced_ = std::move(announced);
}

bool SignalledStreams::passes(uint32_t ssrc) const
{
    {
        std::lock_guard lock(mutex_);
        if (!announced_.checked || announced_.ssrcs.contains(ssrc))
            return true;
    }
    ++dropped_;
    return false;
}

void SignalledStreams::install(GstElement* webrtc, const std::shared_ptr<SignalledStreams>& streams)
{
    g_signal_connect_data(
        webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded),
        new std::shared_ptr<SignalledStreams>(streams),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<SignalledStreams>*>(data); },
        GConnectFlags(0));
    forEachElementWithin(webrtc, [&](GstElement* element) { check(element, streams); });
}

} // namespace kovra::webrtc::detail
