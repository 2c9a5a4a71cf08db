// Internal: a peer connection's receiving side keeps running whatever one of its streams answers.
#pragma once

#include <gst/gst.h>

namespace kovra::webrtc::detail {

/// Inside `webrtc`, now and for elements made later: what the ICE sources feed (their caps
/// filters) and the transports' RTP receive queues hand on what they receive whatever the stream
/// behind answers. A source or queue pauses for good on a fatal answer (flushing, end of stream,
/// an error) of what it pushes into, and every stream of the connection comes through them: one
/// section going inactive while its sender still sends would otherwise silence the whole
/// connection, media, reports and data.
void keepReceivingWhateverStreamsAnswer(GstElement* webrtc);

} // namespace kovra::webrtc::detail
