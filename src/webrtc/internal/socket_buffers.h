// Internal: kernel socket buffers of a peer connection's ICE sockets. A key frame leaves the
// sender as a burst of hundreds of packets; with the kernel's default receive buffer (about
// 200 KiB) a receiver that is a few milliseconds late loses the tail of it, and lost packets of
// video are not repaired.
#pragma once

#include <gst/gst.h>

namespace kovra::webrtc::detail {

/// Receive buffer asked for on every ICE socket (the kernel caps it at net.core.rmem_max).
inline constexpr int kIceReceiveBufferBytes = 4 * 1024 * 1024;

/// Asks for `kIceReceiveBufferBytes` on the sockets of every ICE transport `webrtc` has now (its
/// transceivers' and its data channels'). Safe to repeat; call it again when gathering made sockets.
void enlargeIceReceiveBuffers(GstElement* webrtc);

} // namespace kovra::webrtc::detail
