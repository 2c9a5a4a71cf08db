// What a source pad sends before its first buffer: stream-start, caps and a time segment.
#pragma once

#include <gst/gst.h>

namespace kovra::webrtc::test {

/// Pushes a stream's opening events on `pad`: stream-start `streamId`, the caps `caps` (a caps
/// string) and a time segment. On an unlinked pad they stay there as its sticky events.
inline void openStream(GstPad* pad, const char* streamId, const char* caps)
{
    gst_pad_push_event(pad, gst_event_new_stream_start(streamId));
    GstCaps* parsed = gst_caps_from_string(caps);
    gst_pad_push_event(pad, gst_event_new_caps(parsed));
    gst_caps_unref(parsed);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
}

} // namespace kovra::webrtc::test
