// Internal: builds a DataChannel around a webrtcbin data channel.
#pragma once

#include "webrtc/data_channel.h"

#include <gst/webrtc/webrtc.h>

namespace kovra::webrtc::detail {

/// Wraps `channel` (a new reference is taken); `webrtcbin` is used for the SCTP transport's limits.
std::shared_ptr<DataChannel> wrapDataChannel(GstWebRTCDataChannel* channel, GstElement* webrtcbin);

/// Asks `webrtcbin` for a channel and wraps it; throws WebRtcError when refused.
std::shared_ptr<DataChannel> openDataChannel(
    GstElement* webrtc, const std::string& label, const DataChannelInit& init);

/// The negotiated channel every connection with data channels holds until it closes (see
/// PeerConnection::createDataChannel); the far end never opens it.
inline constexpr int kDataSectionKeeperId = 1023;

/// Called when the owning connection closes: nothing reaches the channel's observer afterwards,
/// also not what was already queued for the main thread.
void detachDataChannel(DataChannel& channel);

} // namespace kovra::webrtc::detail
