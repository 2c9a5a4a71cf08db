#include "webrtc/internal/forward_gate.h"

#include "platform/thread_handover.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <optional>

namespace kovra::webrtc::detail {
namespace {

bool h264KeyUnit(int type)
{
    return type == 5 || type == 7; // IDR slice, sequence parameter set
}

bool h265KeyUnit(int type)
{
    return (type >= 19 && type <= 21) || type == 32 || type == 33; // IDR, CRA, VPS, SPS
}

// Units of an aggregation packet: 2-byte sizes, each followed by the unit.
template <typename Test> bool anyAggregated(const uint8_t* p, size_t size, size_t headerSize, Test test)
{
    size_t at = headerSize;
    for (int guard = 0; guard < 64 && at + 2 < size; ++guard) {
        const size_t n = size_t(p[at] << 8 | p[at + 1]);
        at += 2;
        if (n == 0 || at + n > size)
            return false;
        if (test(p + at))
            return true;
        at += n;
    }
    return false;
}

} // namespace

bool rtpPayloadStartsKeyFrame(const std::string& encodingName, const uint8_t* p, size_t size)
{
    if (encodingName == "H264") {
        if (!p || size < 1)
            return false;
        const int type = p[0] & 0x1f;
        if (type == 24) // STAP-A
            return anyAggregated(p, size, 1, [](const uint8_t* u) { return h264KeyUnit(u[0] & 0x1f); });
        if (type == 28) // FU-A: the first fragment
            return size >= 2 && (p[1] & 0x80) && h264KeyUnit(p[1] & 0x1f);
        return h264KeyUnit(type);
    }
    if (encodingName == "H265") {
        if (!p || size < 2)
            return false;
        const int type = (p[0] >> 1) & 0x3f;
        if (type == 48) // aggregation packet
            return anyAggregated(
                p, size, 2, [](const uint8_t* u) { return h265KeyUnit((u[0] >> 1) & 0x3f); });
        if (type == 49) // fragmentation unit: the first fragment
            return size >= 3 && (p[2] & 0x80) && h265KeyUnit(p[2] & 0x3f);
        return h265KeyUnit(type);
    }
    return true;
}

namespace {

struct GateProbe {
    std::shared_ptr<ForwardGate> gate;
    std::string encodingName;
    std::function<void()> requestKeyFrame;

    // Passes or drops one packet, renumbering what passes; false: drop.
    bool filter(GstBuffer*& buffer)
    {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
            return gate->active.load(); // not RTP: nothing to renumber
        const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
        const auto* payload = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        const size_t size = gst_rtp_buffer_get_payload_len(&rtp);
        const auto out
            = gate->onPacket(seq, [&] { return rtpPayloadStartsKeyFrame(encodingName, payload, size); });
        gst_rtp_buffer_unmap(&rtp);
        if (gate->takeKeyFrameWish() && requestKeyFrame)
            requestKeyFrame();
        if (!out)
            return false;
        if (*out != seq) {
            buffer = gst_buffer_make_writable(buffer);
            GstRTPBuffer w = GST_RTP_BUFFER_INIT;
            if (gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &w)) {
                gst_rtp_buffer_set_seq(&w, *out);
                gst_rtp_buffer_unmap(&w);
            }
        }
        return true;
    }

    GstPadProbeReturn onProbe(GstPadProbeInfo* info)
    {
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (!filter(buffer))
                return GST_PAD_PROBE_DROP;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            for (guint i = 0; i < gst_buffer_list_length(list);) {
                GstBuffer* buffer = gst_buffer_ref(gst_buffer_list_get(list, i));
                if (filter(buffer)) {
                    gst_buffer_list_insert(list, gint(i), buffer); // takes the reference
                    gst_buffer_list_remove(list, i + 1, 1);
                    ++i;
                } else {
                    gst_buffer_unref(buffer);
                    gst_buffer_list_remove(list, i, 1);
                }
            }
            GST_PAD_PROBE_INFO_DATA(info) = list;
            if (gst_buffer_list_length(list) == 0)
                return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_OK;
    }
};

} // namespace

void addForwardGateProbe(GstPad* pad, std::shared_ptr<ForwardGate> gate, std::string encodingName,
    std::function<void()> requestKeyFrame)
{
    auto* probe = new GateProbe { std::move(gate), std::move(encodingName), std::move(requestKeyFrame) };
    platform::handoverSent(); // GStreamer's locks, which hand it to the probe, are unseen
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            // Made on the thread that added the probe, freed by whichever thread removes it.
            const platform::HandoverScope handover;
            return static_cast<GateProbe*>(data)->onProbe(info);
        },
        probe,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<GateProbe*>(data);
        });
}

} // namespace kovra::webrtc::detail
