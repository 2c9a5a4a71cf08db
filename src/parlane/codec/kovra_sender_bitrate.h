#pragma once
// Hard cap on what a live RTP sender may spend: written into every encoding's maximum bitrate,
// without renegotiation. The local video track's kovraSetMaxBitrate(bps) reads its bound sender
// under its state lock and calls this.

#include <cstdint>
#include <memory>

namespace kovra::webrtc {
class RtpSender;
}

namespace parlane {

// True when `bps` (≥ 1) was written into every encoding and the parameters were handed back to
// the sender (whether it accepted them is not observed); false, changing nothing, for bps < 1, no
// sender, or a sender without encodings. Values beyond the encoding field's range saturate.
bool kovraSetMaxBitrate(const std::shared_ptr<kovra::webrtc::RtpSender>& sender, int64_t bps);

} // namespace parlane
