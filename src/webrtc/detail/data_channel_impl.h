// Internal: builds a DataChannel around a webrtcbin data channel.
#pragma once

#include "webrtc/data_channel.h"

#include <gst/webrtc/webrtc.h>

namespace kovra::webrtc::detail {

/// Wraps `channel` (a new reference is taken); `webrtcbin` is used for the SCTP transport's limits.
std::shared_ptr<DataChannel> wrapDataChannel(GstWebRTCDataChannel* channel, GstElement* webrtcbin);

} // namespace kovra::webrtc::detail
