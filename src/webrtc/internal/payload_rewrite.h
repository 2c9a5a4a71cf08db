// Internal: rewrites the RTP payload type of forwarded packets, and of the caps that announce
// them, to the one a subscriber negotiated. Used as a pad probe on one subscriber's branch, so
// other subscribers and the publisher's ingest never see the change.
#pragma once

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <atomic>
#include <memory>
#include <string>

namespace kovra::webrtc::detail {

// `target` is set on any thread; the rest belongs to the branch's streaming thread.
struct PayloadRewrite {
    std::atomic<int> target { -1 }; // -1: pass packets on as they come
    std::string encodingName; // of the forwarded stream, upper case
    GstCaps* incoming = nullptr; // latest caps from the publisher side
    int announced = -1; // payload type of the caps last sent on
    bool pushing = false;

    ~PayloadRewrite()
    {
        if (incoming)
            gst_caps_unref(incoming);
    }

    GstCaps* rewritten(int pt) const
    {
        GstCaps* caps = gst_caps_copy(incoming);
        for (guint i = 0; i < gst_caps_get_size(caps); ++i)
            gst_structure_set(gst_caps_get_structure(caps, i), "payload", G_TYPE_INT, pt, nullptr);
        return caps;
    }

    static int payloadOf(const GstCaps* caps)
    {
        int pt = -1;
        if (caps && gst_caps_get_size(caps) > 0)
            gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &pt);
        return pt;
    }

    static bool setPayload(GstBuffer* buffer, int pt)
    {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp))
            return false;
        gst_rtp_buffer_set_payload_type(&rtp, guint8(pt));
        gst_rtp_buffer_unmap(&rtp);
        return true;
    }

    static int payloadOf(GstBuffer* buffer)
    {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
            return -1;
        const int pt = gst_rtp_buffer_get_payload_type(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        return pt;
    }

    // The publisher's tee asks each branch whether it takes the stream's caps, and refuses them
    // (stopping the stream for every branch) when one says no. Asked downstream, the subscriber's
    // connection would judge the publisher's payload type, which it never gets: this branch takes
    // any caps, and a subscriber that cannot take them even rewritten fails on its own branch.
    static GstPadProbeReturn answerQuery(GstPadProbeInfo* info)
    {
        GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
            gst_query_set_accept_caps_result(query, TRUE);
            return GST_PAD_PROBE_HANDLED;
        }
        if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
            GstCaps* filter = nullptr;
            gst_query_parse_caps(query, &filter);
            GstCaps* any = filter ? gst_caps_ref(filter) : gst_caps_new_any();
            gst_query_set_caps_result(query, any);
            gst_caps_unref(any);
            return GST_PAD_PROBE_HANDLED;
        }
        return GST_PAD_PROBE_OK;
    }

    GstPadProbeReturn onProbe(GstPad* pad, GstPadProbeInfo* info)
    {
        if (info->type & GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM)
            return answerQuery(info);
        const int want = target.load();
        if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (pushing || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
                return GST_PAD_PROBE_OK;
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            gst_caps_replace(&incoming, caps);
            announced = payloadOf(caps);
            if (want >= 0 && announced != want) {
                gst_event_unref(event);
                GstCaps* out = rewritten(want);
                GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(out);
                gst_caps_unref(out);
                announced = want;
            }
            return GST_PAD_PROBE_OK;
        }
        if (want < 0)
            return GST_PAD_PROBE_OK;
        if (announced != want && incoming) {
            // Negotiated after the caps went by: announce the subscriber's payload type first.
            GstCaps* out = rewritten(want);
            pushing = true;
            gst_pad_push_event(pad, gst_event_new_caps(out));
            pushing = false;
            gst_caps_unref(out);
            announced = want;
        }
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (payloadOf(buffer) == want)
                return GST_PAD_PROBE_OK;
            buffer = gst_buffer_make_writable(buffer);
            setPayload(buffer, want);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
                GstBuffer* buffer = gst_buffer_list_get_writable(list, i);
                setPayload(buffer, want);
            }
            GST_PAD_PROBE_INFO_DATA(info) = list;
        }
        return GST_PAD_PROBE_OK;
    }
};

/// Adds `rewrite` as a buffer, downstream-event and caps-query probe on `pad` (it keeps a
/// reference).
void addPayloadRewriteProbe(GstPad* pad, const std::shared_ptr<PayloadRewrite>& rewrite);

} // namespace kovra::webrtc::detail
