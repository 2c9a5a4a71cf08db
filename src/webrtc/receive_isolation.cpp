#include "webrtc/internal/receive_isolation.h"

#include "platform/thread_handover.h"
#include "webrtc/internal/gst_glue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

// A pad whose push in progress has ended (or that had none).
struct Idle {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
};
using IdleRef = std::shared_ptr<Idle>;

GstPadProbeReturn onIdle(GstPad*, GstPadProbeInfo*, gpointer data)
{
    const platform::HandoverScope handover;
    Idle& idle = **static_cast<IdleRef*>(data);
    {
        std::lock_guard lock(idle.mutex);
        idle.reached = true;
    }
    idle.changed.notify_all();
    return GST_PAD_PROBE_REMOVE;
}

// The decryption bin's sink is a ghost pad: its inner pad pushes each packet on (counted, so an
// idle probe there waits for the packet in progress); the only probe of ours before the drop is the
// check of signalled streams, on the ghost pad itself.
void stopReceivingAt(GstElement* decryption)
{
    GstPad* sink = gst_element_get_static_pad(decryption, "sink");
    if (!sink)
        return;
    GstPad* inner
        = GST_IS_GHOST_PAD(sink) ? GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(sink))) : nullptr;
    gst_object_unref(sink);
    if (!inner) {
        log(LogSeverity::warning,
            "a transport's decryption takes packets on a pad of its own: its receiving is not stopped");
        return;
    }
    gst_pad_add_probe(
        inner, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    auto idle = std::make_shared<Idle>();
    auto* ref = new IdleRef(idle);
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(inner, GST_PAD_PROBE_TYPE_IDLE, onIdle, ref, [](gpointer data) {
        platform::handoverReceived();
        delete static_cast<IdleRef*>(data);
    });
    gst_object_unref(inner);
    // A packet's way through ends by itself (nothing on it waits for the main thread); bounded all
    // the same, as the teardown must end.
    std::unique_lock lock(idle->mutex);
    if (!idle->changed.wait_for(lock, std::chrono::seconds(2), [&] { return idle->reached; }))
        log(LogSeverity::warning,
            "a packet received still goes through its transport after 2 s; taking the connection down all "
            "the same");
}

} // namespace

void stopReceiving(GstElement* webrtc)
{
    forEachElementWithin(webrtc, [](GstElement* element) {
        if (isMadeBy(element, "dtlssrtpdec"))
            stopReceivingAt(element);
    });
}

void keepReceivingWhateverStreamsAnswer(GstElement* webrtc)
{
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(onIsolationElementAdded), nullptr);
    forEachElementWithin(webrtc, keep);
}

} // namespace kovra::webrtc::detail
