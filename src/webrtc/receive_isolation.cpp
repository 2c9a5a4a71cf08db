#include "webrtc/internal/receive_isolation.h"

#include "webrtc/internal/gst_glue.h"

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kKeptKey = "kovra-kept-receiving";

// In a transport's receive bin the ICE source feeds a caps filter (one for RTP, one for RTCP) in its
// own thread, and the decrypted RTP goes through a queue to the RTP session: what those two pass
// on is kept from answering back. (The caps filter rather than the source itself: a link
// impairment's probe on the source's pad must see the packets first.)
void keep(GstElement* element)
{
    const char* what = !inTransportReceiveBin(element) ? nullptr
        : isMadeBy(element, "capsfilter")              ? "what an ICE source feeds"
        : isMadeBy(element, "queue")                   ? "an RTP session behind a transport's receive queue"
                                                       : nullptr;
    if (!what || g_object_get_data(G_OBJECT(element), kKeptKey))
        return;
    g_object_set_data(G_OBJECT(element), kKeptKey, GINT_TO_POINTER(1));
    if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        keepPushingWhateverItAnswers(pad, what);
        gst_object_unref(pad);
    }
}

void onIsolationElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    keep(element);
}

} // namespace

void keepReceivingWhateverStreamsAnswer(GstElement* webrtc)
{
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(onIsolationElementAdded), nullptr);
    forEachElementWithin(webrtc, keep);
}

} // namespace kovra::webrtc::detail
