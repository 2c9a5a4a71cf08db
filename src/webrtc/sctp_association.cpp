#include "webrtc/internal/sctp_association.h"

#include "webrtc/internal/gst_glue.h"

#include <gst/base/gstdataqueue.h>

#include <chrono>
#include <map>
#include <memory>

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

// The decoders by association number, for the stream-reset hook below.
struct DecoderRef {
    GWeakRef ref;
    explicit DecoderRef(GstElement* decoder) { g_weak_ref_init(&ref, decoder); }
    ~DecoderRef() { g_weak_ref_clear(&ref); }
};
std::mutex decodersMutex;
std::map<guint, std::unique_ptr<DecoderRef>>& decoders()
{
    static auto* byId = new std::map<guint, std::unique_ptr<DecoderRef>>(); // outlives exit's teardown
    return *byId;
}

void noteDecoder(guint id, GstElement* decoder)
{
    std::lock_guard lock(decodersMutex);
    decoders()[id] = std::make_unique<DecoderRef>(decoder);
}

// The decoder of association `id`, with a reference; null when it is gone.
GstElement* decoderOf(guint id)
{
    std::lock_guard lock(decodersMutex);
    const auto found = decoders().find(id);
    return found == decoders().end() ? nullptr : GST_ELEMENT(g_weak_ref_get(&found->second->ref));
}

// The queue between the decoder's association and a source pad's task (the pad's one field
// after GstPad); null when the pad is not laid out so.
GstDataQueue* packetQueueOf(GstPad* pad)
{
    GTypeQuery query;
    g_type_query(G_OBJECT_TYPE(pad), &query);
    if (std::string_view(G_OBJECT_TYPE_NAME(pad)) != "GstSctpDecPad"
        || query.instance_size != sizeof(GstPad) + sizeof(gpointer))
        return nullptr;
    auto* queue = *reinterpret_cast<GstDataQueue**>(reinterpret_cast<char*>(pad) + sizeof(GstPad));
    return queue && GST_IS_DATA_QUEUE(queue) ? queue : nullptr;
}

constexpr std::chrono::milliseconds kResetDeliveryLimit { 2000 };

// Runs before the decoder's own handler of a stream's reset, which flushes the stream's queue:
// messages the association took before the peer closed the stream but the pad's task has not yet
// handed on would be lost (under load, a sender's last hundreds of kilobytes). Waits, bounded,
// until the task has handed them all to the data channel.
gboolean deliverBeforeReset(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[0]))
        return TRUE;
    GObject* association = G_OBJECT(g_value_get_object(&values[0]));
    const guint stream = g_value_get_uint(&values[1]);
    guint id = 0;
    g_object_get(association, "association-id", &id, nullptr);
    GstElement* decoder = decoderOf(id);
    if (!decoder)
        return TRUE;
    const std::string name = "src_" + std::to_string(stream);
    if (GstPad* pad = gst_element_get_static_pad(decoder, name.c_str())) {
        if (GstDataQueue* queue = packetQueueOf(pad)) {
            const auto start = std::chrono::steady_clock::now();
            for (;;) {
                guint queued = 0;
                g_object_get(queue, "current-level-visible", &queued, nullptr);
                if (queued == 0)
                    break;
                if (std::chrono::steady_clock::now() - start >= kResetDeliveryLimit) {
                    log(LogSeverity::warning,
                        "data channel stream " + std::to_string(stream) + " closed by the peer with "
                            + std::to_string(queued) + " received messages still undelivered after "
                            + std::to_string(kResetDeliveryLimit.count()) + " ms; they are dropped");
                    break;
                }
                g_usleep(1000);
            }
        }
        gst_object_unref(pad);
    }
    gst_object_unref(decoder);
    return TRUE;
}

// Once the association's type exists (its first decoder pad comes after it).
void hookStreamResets()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const GType type = g_type_from_name("GstSctpAssociation");
        const guint signal = type ? g_signal_lookup("stream-reset", type) : 0;
        if (signal)
            g_signal_add_emission_hook(signal, 0, deliverBeforeReset, nullptr, nullptr);
        else
            log(LogSeverity::warning,
                "no SCTP stream-reset signal; a closed stream may lose its last messages");
    });
}

void onDecoderPadAdded(GstElement*, GstPad* pad, gpointer)
{
    if (GST_PAD_IS_SRC(pad)) {
        guardDecoderSourcePad(pad);
        hookStreamResets();
    }
}

void assign(GstElement* webrtc, GstElement* element)
{
    if (!isSctpElement(element))
        return;
    if (isMadeBy(element, "sctpdec") && !g_object_get_data(G_OBJECT(element), kGuardKey)) {
        g_object_set_data(G_OBJECT(element), kGuardKey, GINT_TO_POINTER(1));
        g_signal_connect(element, "pad-added", G_CALLBACK(onDecoderPadAdded), nullptr);
    }
    if (auto id = idOf(webrtc)) {
        g_object_set(element, "sctp-association-id", guint(*id), nullptr);
        if (isMadeBy(element, "sctpdec"))
            noteDecoder(*id, element);
    } else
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
