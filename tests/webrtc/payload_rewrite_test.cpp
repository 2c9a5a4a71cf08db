// The payload-type rewrite of a forwarded branch, on a real pipeline: appsrc → probe → appsink.
#include "webrtc/internal/payload_rewrite.h"
#include "webrtc/runtime.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

namespace kovra::webrtc::test {
namespace {

GstBuffer* rtpPacket(int pt, uint16_t seq)
{
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(4, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, guint8(pt));
    gst_rtp_buffer_set_seq(&rtp, seq);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
}

struct Seen {
    int capsPayload = -1;
    int packetPayload = -1;
    bool hasSsrc = false;
};

Seen pull(GstElement* sink)
{
    Seen seen;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 2 * GST_SECOND);
    if (!sample)
        return seen;
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "payload", &seen.capsPayload);
    seen.hasSsrc = gst_structure_has_field(s, "ssrc");
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp)) {
        seen.packetPayload = gst_rtp_buffer_get_payload_type(&rtp);
        gst_rtp_buffer_unmap(&rtp);
    }
    gst_sample_unref(sample);
    return seen;
}

// Rows: payload type negotiated before the first packet, after it, or never (-1: unchanged).
TEST(PayloadRewrite, ForwardedPacketsAndCapsTakeTheSubscribersPayloadType)
{
    initialize();
    struct Case {
        int before, after, expectFirst, expectLater;
    };
    const Case cases[] = {
        { -1, -1, 96, 96 }, // same payload type: passed on untouched
        { 102, -1, 102, 102 }, // known before the caps went by
        { -1, 102, 96, 102 }, // negotiated mid-stream: new caps go out before the next packet
        { 96, 96, 96, 96 },
    };
    for (const auto& c : cases) {
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        GstCaps* caps = gst_caps_from_string(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,ssrc=(uint)4660");
        g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
        ASSERT_TRUE(gst_element_link(src, sink));
        auto rewrite = std::make_shared<detail::PayloadRewrite>();
        rewrite->encodingName = "H264";
        rewrite->target = c.before;
        GstPad* pad = gst_element_get_static_pad(src, "src");
        detail::addPayloadRewriteProbe(pad, rewrite);
        gst_object_unref(pad);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);

        gst_app_src_push_buffer(GST_APP_SRC(src), rtpPacket(96, 1));
        const Seen first = pull(sink);
        if (c.after >= 0)
            rewrite->target = c.after;
        gst_app_src_push_buffer(GST_APP_SRC(src), rtpPacket(96, 2));
        const Seen later = pull(sink);
        EXPECT_EQ(first.capsPayload, c.expectFirst) << c.before << "/" << c.after;
        EXPECT_EQ(first.packetPayload, c.expectFirst) << c.before << "/" << c.after;
        EXPECT_EQ(later.capsPayload, c.expectLater) << c.before << "/" << c.after;
        EXPECT_EQ(later.packetPayload, c.expectLater) << c.before << "/" << c.after;
        EXPECT_TRUE(later.hasSsrc); // key-frame requests need the ssrc downstream
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
}

// A publisher's tee feeds two copies: one passed on as sent, one to a subscriber that takes only
// its own payload type, linked before the stream's first caps went by. The tee asks every branch
// whether it takes the publisher's caps and refuses them when one says no: both copies got
// nothing while the rewritten branch answered with its subscriber's caps.
TEST(PayloadRewrite, ARewrittenBranchNeverRefusesThePublishersCapsForTheOthers)
{
    initialize();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* tee = gst_element_factory_make("tee", nullptr);
    GstElement* asSent = gst_element_factory_make("appsink", nullptr);
    GstElement* rewritten = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=127,ssrc=(uint)4660");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    GstCaps* only97 = gst_caps_from_string("application/x-rtp,payload=97");
    // Not prerolling: the tee feeds its branches one after the other on one thread.
    g_object_set(rewritten, "caps", only97, "sync", FALSE, "async", FALSE, nullptr);
    gst_caps_unref(only97);
    g_object_set(asSent, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, tee, asSent, rewritten, nullptr);
    ASSERT_TRUE(gst_element_link(src, tee));
    ASSERT_TRUE(gst_element_link(tee, asSent));
    GstPad* branch = gst_element_request_pad_simple(tee, "src_%u");
    auto rewrite = std::make_shared<detail::PayloadRewrite>();
    rewrite->encodingName = "H264";
    rewrite->target = 97;
    detail::addPayloadRewriteProbe(branch, rewrite);
    GstPad* sink = gst_element_get_static_pad(rewritten, "sink");
    ASSERT_EQ(gst_pad_link(branch, sink), GST_PAD_LINK_OK);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    gst_app_src_push_buffer(GST_APP_SRC(src), rtpPacket(127, 1));
    const Seen passed = pull(asSent);
    const Seen changed = pull(rewritten);
    EXPECT_EQ(passed.capsPayload, 127);
    EXPECT_EQ(passed.packetPayload, 127);
    EXPECT_EQ(changed.capsPayload, 97);
    EXPECT_EQ(changed.packetPayload, 97);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_element_release_request_pad(tee, branch);
    gst_object_unref(branch);
    gst_object_unref(pipeline);
}

} // namespace
} // namespace kovra::webrtc::test
