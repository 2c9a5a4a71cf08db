#include "webrtc/internal/loss_repair.h"

#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/sdp_sections.h"

#include <QByteArray>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstring>

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kRepairKey = "kovra-loss-repair";
// RTCP pacing of a connection that repairs loss (see setUp).
constexpr std::chrono::milliseconds kReportSpacing { 20 };
constexpr int kReportBandwidthBps = 100'000;

struct RepairSetting {
    std::shared_ptr<RepairStreams> streams;
    guint windowMs = 0;
};

void onNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint ssrc, gpointer data)
{
    const platform::HandoverScope handover;
    const auto* setting = static_cast<const RepairSetting*>(data);
    if (!setting->streams->isVideo(ssrc))
        return;
    // Connected after webrtcbin's own handler: this setting is the one that holds. Only a gap asks
    // for packets again, as soon as it shows: a screen that stops changing sends nothing, so a
    // packet "expected" at the stream's pace would be given up as lost when it finally comes; and
    // each millisecond spent waiting out reordering (rare on one path) holds every picture behind
    // the gap, where a packet reordered after all only costs one needless resend. A request is
    // asked again a report interval on at the soonest, not the stream's packet spacing: after a
    // still screen that spacing is the whole pause, and a lost request or resend would then have
    // no second chance within the window.
    g_object_set(jitterBuffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, "rtx-delay", gint(0),
        "rtx-min-retry-timeout", gint(kReportSpacing.count()), "latency", setting->windowMs, nullptr);
}

// The media stack replaces an RTX sender's map as it configures the sender (its RTX ssrcs are
// random, and no description announces them), and the sender fixes a stream's RTX ssrc at the
// stream's first packet: ours is given on the way in, whenever a stream is new to the sender.
struct RtxSenderWatch {
    std::shared_ptr<RepairStreams> streams;
    GstElement* sender = nullptr; // not owned: the probe lives on its pad
    std::mutex mutex;
    std::set<uint32_t> seen;

    void note(GstBuffer* buffer)
    {
        uint8_t header[12];
        if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header)
            return;
        const uint32_t ssrc = uint32_t(header[8]) << 24 | uint32_t(header[9]) << 16
            | uint32_t(header[10]) << 8 | uint32_t(header[11]);
        {
            std::lock_guard lock(mutex);
            if (!seen.insert(ssrc).second)
                return;
        }
        GstStructure* map = streams->ssrcMap();
        g_object_set(sender, "ssrc-map", map, nullptr);
        gst_structure_free(map);
    }
};

GstPadProbeReturn onRtxSenderInput(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const platform::HandoverScope handover;
    auto* watch = static_cast<RtxSenderWatch*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        watch->note(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            watch->note(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

void watchRtxSender(GstElement* sender, const std::shared_ptr<RepairStreams>& streams)
{
    GstPad* pad = gst_element_get_static_pad(sender, "sink");
    if (!pad)
        return;
    auto* watch = new RtxSenderWatch;
    watch->streams = streams;
    watch->sender = sender;
    platform::handoverSent();
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onRtxSenderInput, watch, [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<RtxSenderWatch*>(data);
        });
    gst_object_unref(pad);
}

void setUp(GstElement* element, const RepairSetting& setting)
{
    if (g_object_get_data(G_OBJECT(element), kRepairKey))
        return;
    if (isMadeBy(element, "rtprtxsend")) {
        g_object_set_data(G_OBJECT(element), kRepairKey, GINT_TO_POINTER(1));
        // By age, not count: a key frame of a large picture is hundreds of packets.
        g_object_set(element, "max-size-time", guint(kRetransmissionHistory.count()), "max-size-packets",
            guint(0), nullptr);
        watchRtxSender(element, setting.streams);
    } else if (isMadeBy(element, "rtpsession")) {
        g_object_set_data(G_OBJECT(element), kRepairKey, GINT_TO_POINTER(1));
        // Feedback goes out early at most once per report interval, and the interval follows the
        // RTCP bandwidth (hundreds of milliseconds apart by default): a request made after an early
        // one waits for the next report, and each picture behind its gap with it. A bandwidth that
        // puts the reports at the 20 ms floor (about 50 ms apart at 25 kbit/s) costs some 60 kbit/s
        // each way.
        // A new stream is held back by default until two packets in sequence prove it: the RTX
        // stream's first resend would wait for a second loss, and past the repair window when
        // none comes. The streams are named by the descriptions and come authenticated.
        GObject* session = nullptr;
        g_object_get(element, "internal-session", &session, nullptr);
        if (session) {
            g_object_set(session, "rtcp-min-interval", guint64(kReportSpacing.count()) * GST_MSECOND,
                "rtcp-rr-bandwidth", gint(kReportBandwidthBps), "rtcp-rs-bandwidth",
                gint(kReportBandwidthBps), "probation", guint(0), nullptr);
            g_object_unref(session);
        }
    } else if (isMadeBy(element, "rtpbin")) {
        g_object_set_data(G_OBJECT(element), kRepairKey, GINT_TO_POINTER(1));
        connectWithData(element, "new-jitterbuffer", G_CALLBACK(&onNewJitterBuffer), setting);
    }
}

// An answerer's transceivers for the offer's sections are made while the answer is written.
void onNewTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer)
{
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(transceiver, "kind", &kind, nullptr);
    if (kind == GST_WEBRTC_KIND_VIDEO)
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

void onRepairElementAdded(GstBin*, GstBin*, GstElement* element, gpointer setting)
{
    const platform::HandoverScope handover;
    const auto& s = *static_cast<const RepairSetting*>(setting);
    setUp(element, s);
    // The media stack adds its RTX sender inside a bin of its own, already filled.
    if (GST_IS_BIN(element))
        forEachElementWithin(element, [&](GstElement* inner) { setUp(inner, s); });
}

} // namespace

bool lossRepairWanted(const Configuration& config)
{
    const QByteArray off = qgetenv("KOVRA_WEBRTC_NO_RETRANSMISSION");
    return config.retransmission && (off.isEmpty() || off == "0");
}

void askForRepairOnVideoTransceivers(GstElement* webrtc)
{
    GArray* list = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &list);
    if (!list)
        return;
    for (guint i = 0; i < list->len; ++i) {
        auto* t = g_array_index(list, GstWebRTCRTPTransceiver*, i);
        if (isVideoTransceiver(t))
            g_object_set(t, "do-nack", TRUE, nullptr);
    }
    g_array_unref(list);
}

void RepairStreams::setRemoteDescription(const std::string& sdp)
{
    std::set<uint32_t> audio, video;
    bool sendsVideo = false;
    for (const auto& section : parseMediaSections(sdp)) {
        (section.kind == "audio" ? audio : video).insert(section.ssrcs.begin(), section.ssrcs.end());
        sendsVideo = sendsVideo || (section.kind == "video" && section.sends());
    }
    std::lock_guard lock(mutex_);
    audio_ = std::move(audio);
    video_ = std::move(video);
    sendsVideo_ = sendsVideo;
}

bool RepairStreams::isVideo(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    if (video_.contains(ssrc))
        return true;
    return !audio_.contains(ssrc) && sendsVideo_;
}

void RepairStreams::setRetransmissionStreams(std::map<uint32_t, uint32_t> rtxBySsrc)
{
    std::lock_guard lock(mutex_);
    rtxBySsrc_ = std::move(rtxBySsrc);
}

GstStructure* RepairStreams::ssrcMap() const
{
    GstStructure* map = gst_structure_new_empty("application/x-rtp-ssrc-map");
    std::lock_guard lock(mutex_);
    for (const auto& [ssrc, rtx] : rtxBySsrc_)
        gst_structure_set(map, std::to_string(ssrc).c_str(), G_TYPE_UINT, guint(rtx), nullptr);
    return map;
}

void installLossRepair(
    GstElement* webrtc, const std::shared_ptr<RepairStreams>& streams, std::chrono::milliseconds window)
{
    const RepairSetting setting { streams, guint(std::max<int64_t>(1, window.count())) };
    connectWithData(webrtc, "deep-element-added", G_CALLBACK(&onRepairElementAdded), setting);
    g_signal_connect(webrtc, "on-new-transceiver", G_CALLBACK(&onNewTransceiver), nullptr);
    forEachElementWithin(webrtc, [&](GstElement* element) { setUp(element, setting); });
}

} // namespace kovra::webrtc::detail
