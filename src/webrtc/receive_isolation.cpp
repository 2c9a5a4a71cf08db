#include "webrtc/internal/receive_isolation.h"

#include "webrtc/internal/gst_glue.h"

#include <cstring>

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kKeptKey = "kovra-kept-receiving";

bool madeBy(GstElement* element, const char* factoryName)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factoryName) == 0;
}

// The queue between a transport's decryption and the RTP session (webrtcbin's receive bin holds
// no other queue).
bool isTransportReceiveQueue(GstElement* element)
{
    if (!madeBy(element, "queue"))
        return false;
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    if (!parent)
        return false;
    // webrtcbin makes its receive bins without a factory: known by their type.
    const bool inReceiveBin = std::strcmp(G_OBJECT_TYPE_NAME(parent), "TransportReceiveBin") == 0;
    gst_object_unref(parent);
    return inReceiveBin;
}

void keep(GstElement* element)
{
    const char* what = madeBy(element, "nicesrc") ? "what an ICE source feeds"
        : isTransportReceiveQueue(element)        ? "an RTP session behind a transport's receive queue"
                                                  : nullptr;
    if (!what || g_object_get_data(G_OBJECT(element), kKeptKey))
        return;
    g_object_set_data(G_OBJECT(element), kKeptKey, GINT_TO_POINTER(1));
    if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        keepPushingWhateverItAnswers(pad, what);
        gst_object_unref(pad);
    }
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    keep(element);
}

} // namespace

void keepReceivingWhateverStreamsAnswer(GstElement* webrtc)
{
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
    forEachElementWithin(webrtc, keep);
}

} // namespace kovra::webrtc::detail
