#include "webrtc/internal/ice_counters.h"

#include "webrtc/internal/gst_glue.h"

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kCountedKey = "kovra-ice-counted";

GstPadProbeReturn onIcePacket(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    // The probe's data was made on the thread that added it, handed over under GStreamer's locks.
    platform::handoverReceived();
    auto& counters = **static_cast<std::shared_ptr<IcePacketCounters>*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        ++counters.packetsReceived;
        counters.bytesReceived += gst_buffer_get_size(buffer);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint n = gst_buffer_list_length(list);
        for (guint i = 0; i < n; ++i) {
            ++counters.packetsReceived;
            counters.bytesReceived += gst_buffer_get_size(gst_buffer_list_get(list, i));
        }
    }
    // The probe's data is freed on whichever thread removes the pad, ordered by GLib's locks.
    platform::handoverSent();
    return GST_PAD_PROBE_OK;
}

void countSource(GstElement* element, const std::shared_ptr<IcePacketCounters>& counters)
{
    if (!isMadeBy(element, "nicesrc"))
        return;
    if (g_object_get_data(G_OBJECT(element), kCountedKey))
        return;
    g_object_set_data(G_OBJECT(element), kCountedKey, GINT_TO_POINTER(1));
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad)
        return;
    auto* data = new std::shared_ptr<IcePacketCounters>(counters);
    platform::handoverSent();
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onIcePacket, data, [](gpointer p) {
            platform::handoverReceived();
            delete static_cast<std::shared_ptr<IcePacketCounters>*>(p);
        });
    gst_object_unref(pad);
    ++counters->sources;
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    countSource(element, *static_cast<std::shared_ptr<IcePacketCounters>*>(data));
}

} // namespace

void countIcePackets(GstElement* webrtc, const std::shared_ptr<IcePacketCounters>& counters)
{
    g_signal_connect_data(
        webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded),
        new std::shared_ptr<IcePacketCounters>(counters),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<IcePacketCounters>*>(p); },
        GConnectFlags(0));
    forEachElementWithin(webrtc, [&](GstElement* element) { countSource(element, counters); });
}

void addIceFigures(StatisticsReport& report, const IcePacketCounters& counters, IceConnectionState ice)
{
    const bool counted = counters.sources > 0;
    const uint64_t packets = counters.packetsReceived, bytes = counters.bytesReceived;
    const bool connected = ice == IceConnectionState::connected || ice == IceConnectionState::completed;
    auto put = [](Statistics& st, const char* key, StatisticsValue value) {
        if (!st.values.count(key))
            st.values[key] = std::move(value);
    };
    for (auto& [id, st] : report.statistics) {
        if (st.type != "transport")
            continue;
        if (counted) {
            put(st, "packetsReceived", packets);
            put(st, "bytesReceived", bytes);
        }
        auto pairId = st.text("selectedCandidatePairId");
        if (!pairId || pairId->empty())
            continue;
        auto pair = report.statistics.find(*pairId);
        if (pair == report.statistics.end())
            continue;
        if (counted) {
            put(pair->second, "packetsReceived", packets);
            put(pair->second, "bytesReceived", bytes);
        }
        if (connected) {
            put(pair->second, "state", std::string("succeeded"));
            put(pair->second, "nominated", true);
        }
    }
}

} // namespace kovra::webrtc::detail
