#include "webrtc/internal/sctp_association.h"

#include "webrtc/internal/gst_glue.h"

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kIdKey = "kovra-sctp-association-id";
constexpr const char* kGuardKey = "kovra-sctp-decoder-guarded";

SctpAssociationIds& processIds()
{
    static auto* ids = new SctpAssociationIds(); // outlives every connection torn down at exit
    return *ids;
}

bool isSctpElement(GstElement* element)
{
    return isMadeBy(element, "sctpenc") || isMadeBy(element, "sctpdec");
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

// The decoder restarts a source pad's task on a reconfigure or flush-stop coming back up, even
// once it has stopped that task to take the pad away (a data channel's stream reset, or the
// connection going down). The restarted task then runs on a pad without its element and
// dereferences the missing parent. A pad whose task is stopped gets no such event: a pad that is
// live keeps its task, paused or running, and so still receives them.
GstPadProbeReturn keepStoppedTaskStopped(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM)) // a flush going down
        return GST_PAD_PROBE_OK;
    if (type != GST_EVENT_RECONFIGURE && type != GST_EVENT_FLUSH_STOP)
        return GST_PAD_PROBE_OK;
    if (gst_pad_get_task_state(pad) != GST_TASK_STOPPED)
        return GST_PAD_PROBE_OK;
    return GST_PAD_PROBE_DROP;
}

void onDecoderPadAdded(GstElement*, GstPad* pad, gpointer)
{
    if (GST_PAD_IS_SRC(pad))
        guardDecoderSourcePad(pad);
}

void assign(GstElement* webrtc, GstElement* element)
{
    if (!isSctpElement(element))
        return;
    if (isMadeBy(element, "sctpdec") && !g_object_get_data(G_OBJECT(element), kGuardKey)) {
        g_object_set_data(G_OBJECT(element), kGuardKey, GINT_TO_POINTER(1));
        g_signal_connect(element, "pad-added", G_CALLBACK(onDecoderPadAdded), nullptr);
    }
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

void guardDecoderSourcePad(GstPad* pad)
{
    // Flush events reach only probes that ask for them by name.
    gst_pad_add_probe(pad,
        GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        keepStoppedTaskStopped, nullptr, nullptr);
}

void releaseBlockedSctpSenders(GstElement* webrtc)
{
    // The encoder's sink pads wait on a condition that only a flush (or the association's end)
    // signals; a flush-start is not serialised, so it reaches the pad past the waiting push.
    forEachElementWithin(webrtc, [](GstElement* element) {
        if (!isMadeBy(element, "sctpenc"))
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
