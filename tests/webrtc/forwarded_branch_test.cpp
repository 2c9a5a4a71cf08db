// A branch whose buffers a probe hands to the peer (a forwarded copy): the peer hears the stream's
// sticky events before the first buffer, also when the branch is linked in the middle of a push.
#include "stream_opening.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::webrtc::test {
namespace {

std::vector<std::string>& seenBy(GstPad* pad)
{
    return *static_cast<std::vector<std::string>*>(gst_pad_get_element_private(pad));
}

TEST(ForwardedBranch, ThePeerHearsTheStreamsEventsBeforeItsFirstBuffer)
{
    initialize();
    const std::vector<std::string> expected { "stream-start", "caps", "segment", "buffer", "buffer" };
    for (const bool linkedMidPush : { false, true }) {
        SCOPED_TRACE(linkedMidPush ? "linked while the first buffer is pushed" : "linked before");
        GstPad* src = gst_pad_new("src", GST_PAD_SRC);
        GstPad* sink = gst_pad_new("sink", GST_PAD_SINK);
        std::vector<std::string> seen;
        gst_pad_set_element_private(sink, &seen);
        gst_pad_set_chain_function(sink, [](GstPad* pad, GstObject*, GstBuffer* buffer) {
            seenBy(pad).push_back("buffer");
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        });
        gst_pad_set_event_function(sink, [](GstPad* pad, GstObject*, GstEvent* event) -> gboolean {
            seenBy(pad).push_back(GST_EVENT_TYPE_NAME(event));
            gst_event_unref(event);
            return TRUE;
        });
        gst_pad_set_active(src, TRUE);
        gst_pad_set_active(sink, TRUE);
        // The stream's events are sent before anything is linked: they stay with the source pad.
        openStream(src, "forwarded", "application/x-rtp");
        if (linkedMidPush) {
            // As when the branch is linked on another thread just as a buffer passes its probes.
            gst_pad_add_probe(
                src, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad* pad, GstPadProbeInfo*, gpointer peer) {
                    if (!gst_pad_is_linked(pad))
                        gst_pad_link(pad, static_cast<GstPad*>(peer));
                    return GST_PAD_PROBE_OK;
                },
                sink, nullptr);
        } else {
            ASSERT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
        }
        detail::keepPushingWhateverItAnswers(src, "a test branch");
        EXPECT_EQ(gst_pad_push(src, gst_buffer_new()), GST_FLOW_OK);
        EXPECT_EQ(gst_pad_push(src, gst_buffer_new()), GST_FLOW_OK);
        EXPECT_EQ(seen, expected);
        gst_pad_set_active(src, FALSE);
        gst_pad_set_active(sink, FALSE);
        gst_object_unref(src);
        gst_object_unref(sink);
    }
}

} // namespace
} // namespace kovra::webrtc::test
