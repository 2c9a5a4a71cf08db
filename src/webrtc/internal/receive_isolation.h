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

/// Main thread, before `webrtc` changes state on its way down: what its transports receive from
/// now on goes no further than their receive queues, and a packet already past one has gone
/// through (decryption, the SCTP decoder) by the time this returns. The SCTP decoder makes a pad
/// for a stream the peer resets, on the streaming thread, while its own state change takes its
/// pads down: the peer's answer to the channels closed just before must not meet that.
void stopReceiving(GstElement* webrtc);

} // namespace kovra::webrtc::detail
