// Internal: builds a DataChannel around a webrtcbin data channel.
#pragma once

#include "webrtc/data_channel.h"

#include <gst/webrtc/webrtc.h>

namespace kovra::webrtc::detail {

/// Wraps `channel` (a new reference is taken); `webrtcbin` is used for the SCTP transport's limits.
std::shared_ptr<DataChannel> wrapDataChannel(GstWebRTCDataChannel* channel, GstElement* webrtcbin);

/// Called when the owning connection closes: nothing reaches the channel's observer afterwards,
/// also not what was already queued for the main thread.
void detachDataChannel(DataChannel& channel);

} // namespace kovra::webrtc::detail
