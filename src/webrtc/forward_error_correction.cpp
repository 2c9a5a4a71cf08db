#include "webrtc/internal/forward_error_correction.h"

#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/parity_recovery.h"
#include "webrtc/internal/sdp_sections.h"

#include <QByteArray>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <vector>

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kParityKey = "kovra-parity-recovery";
constexpr const char* kRedKey = "kovra-red-payload-type";

struct ParitySetting {
    std::shared_ptr<ParityStreams> streams;
};

void askForParity(GstWebRTCRTPTransceiver* t, int percent)
{
    g_object_set(t, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage",
        guint(std::clamp(percent, 0, 100)), nullptr);
}

void onParityTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer percent)
{
    if (isVideoTransceiver(transceiver))
        askForParity(transceiver, GPOINTER_TO_INT(percent));
}

// One jitter buffer's rebuilding step, on its input pad: its streaming thread only, but the
// mutex keeps a teardown on another thread from racing it.
struct ParityStep {
    std::mutex mutex;
    ParityRecovery recovery;

    explicit ParityStep(int payloadType)
        : recovery(payloadType)
    {
    }
    ~ParityStep()
    {
        if (recovery.rebuilt() || recovery.filled())
            log(LogSeverity::info,
                "video stream: " + std::to_string(recovery.rebuilt()) + " lost packets rebuilt from parity, "
                    + std::to_string(recovery.filled()) + " lost parity packets filled in");
    }

    std::vector<std::vector<uint8_t>> take(GstBuffer* buffer)
    {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return {};
        std::lock_guard lock(mutex);
        auto out = recovery.onPacket({ map.data, map.size });
        gst_buffer_unmap(buffer, &map);
        return out;
    }
};

// The rebuilt packets go into the jitter buffer ahead of the packet that let them be rebuilt,
// stamped as arriving with it. They pass this probe again, as packets it already has.
void handRebuilt(GstPad* pad, GstBuffer* after, std::vector<std::vector<uint8_t>> rebuilt)
{
    for (auto& bytes : rebuilt) {
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        gst_buffer_copy_into(buffer, after, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
        gst_pad_chain(pad, buffer);
    }
}

GstPadProbeReturn onJitterBufferInput(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    const platform::HandoverScope handover;
    auto* step = static_cast<ParityStep*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (auto rebuilt = step->take(buffer); !rebuilt.empty())
            handRebuilt(pad, buffer, std::move(rebuilt));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            GstBuffer* buffer = gst_buffer_list_get(list, i);
            if (auto rebuilt = step->take(buffer); !rebuilt.empty())
                handRebuilt(pad, buffer, std::move(rebuilt));
        }
    }
    return GST_PAD_PROBE_OK;
}

void onParityJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer data)
{
    const platform::HandoverScope handover;
    const auto* setting = static_cast<const ParitySetting*>(data);
    const auto payloadType = setting->streams->parityPayloadType(ssrc);
    if (!payloadType)
        return;
    GstPad* pad = gst_element_get_static_pad(jitterBuffer, "sink");
    if (!pad)
        return;
    platform::handoverSent();
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onJitterBufferInput, new ParityStep(*payloadType), [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<ParityStep*>(data);
        });
    gst_object_unref(pad);
}

void setUpParity(GstElement* element, const ParitySetting& setting)
{
    if (!isMadeBy(element, "rtpbin") || g_object_get_data(G_OBJECT(element), kParityKey))
        return;
    g_object_set_data(G_OBJECT(element), kParityKey, GINT_TO_POINTER(1));
    connectWithData(element, "new-jitterbuffer", G_CALLBACK(&onParityJitterBuffer), setting);
}

// webrtcbin hands its RED decoder the RED payload types again whenever a received stream starts,
// and while the decoder swaps its table it passes RED packets on as they came (it looks at the
// table's presence without its lock): a packet of a running stream then reaches the receiver as a
// RED stream of its own, which takes that stream's place. The decoder's fixed payload type is
// checked before the table, so the table's first number is kept there (a payload type keeps its
// meaning for the connection's life).
void keepRedPayloadType(GObject* decoder, GParamSpec*, gpointer)
{
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "payloads");
    if (!property)
        return;
    GValue payloads = G_VALUE_INIT;
    g_value_init(&payloads, G_PARAM_SPEC_VALUE_TYPE(property));
    g_object_get_property(decoder, "payloads", &payloads);
    if (gst_value_array_get_size(&payloads) > 0) {
        const int first = g_value_get_int(gst_value_array_get_value(&payloads, 0));
        int fixed = -1;
        g_object_get(decoder, "pt", &fixed, nullptr);
        if (fixed != first)
            g_object_set(decoder, "pt", first, nullptr);
    }
    g_value_unset(&payloads);
}

void watchRedDecoder(GstElement* element)
{
    if (!isMadeBy(element, "rtpreddec") || g_object_get_data(G_OBJECT(element), kRedKey))
        return;
    g_object_set_data(G_OBJECT(element), kRedKey, GINT_TO_POINTER(1));
    g_signal_connect(element, "notify::payloads", G_CALLBACK(&keepRedPayloadType), nullptr);
    keepRedPayloadType(G_OBJECT(element), nullptr, nullptr);
}

void onParityElementAdded(GstBin*, GstBin*, GstElement* element, gpointer setting)
{
    const platform::HandoverScope handover;
    setUpParity(element, *static_cast<const ParitySetting*>(setting));
    // The RED decoder comes inside a bin of its own, made before that bin is added.
    watchRedDecoder(element);
    if (GST_IS_BIN(element))
        forEachElementWithin(element, watchRedDecoder);
}

} // namespace

bool forwardErrorCorrectionWanted(const Configuration& config)
{
    const QByteArray setting = qgetenv("KOVRA_WEBRTC_FEC");
    if (!setting.isEmpty())
        return setting != "0";
    return config.forwardErrorCorrection;
}

void askForParityOnVideoTransceivers(GstElement* webrtc, int parityPercent)
{
    GArray* list = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &list);
    if (list) {
        for (guint i = 0; i < list->len; ++i) {
            auto* t = g_array_index(list, GstWebRTCRTPTransceiver*, i);
            if (isVideoTransceiver(t))
                askForParity(t, parityPercent);
        }
        g_array_unref(list);
    }
}

void ParityStreams::setRemoteDescription(const std::string& sdp)
{
    std::map<uint32_t, int> bySsrc;
    std::set<uint32_t> without;
    std::optional<int> fallback;
    for (const auto& section : parseMediaSections(sdp)) {
        const bool parity = section.kind == "video" && !section.parityPayloadTypes.empty();
        if (parity && !fallback)
            fallback = section.parityPayloadTypes.front();
        for (uint32_t ssrc : section.ssrcs) {
            if (parity)
                bySsrc[ssrc] = section.parityPayloadTypes.front();
            else
                without.insert(ssrc);
        }
    }
    std::lock_guard lock(mutex_);
    bySsrc_ = std::move(bySsrc);
    without_ = std::move(without);
    fallback_ = fallback;
}

std::optional<int> ParityStreams::parityPayloadType(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    if (auto it = bySsrc_.find(ssrc); it != bySsrc_.end())
        return it->second;
    if (without_.contains(ssrc))
        return std::nullopt;
    return fallback_;
}

void installParityRecovery(
    GstElement* webrtc, const std::shared_ptr<ParityStreams>& streams, int parityPercent)
{
    const ParitySetting setting { streams };
    // An answerer's transceivers for the offer's sections are made while the answer is written.
    g_signal_connect(
        webrtc, "on-new-transceiver", G_CALLBACK(&onParityTransceiver), GINT_TO_POINTER(parityPercent));
    connectWithData(webrtc, "deep-element-added", G_CALLBACK(&onParityElementAdded), setting);
    forEachElementWithin(webrtc, [&](GstElement* element) {
        setUpParity(element, setting);
        watchRedDecoder(element);
    });
}

} // namespace kovra::webrtc::detail
