// Internal: pausing one subscriber's forwarded stream. While paused its packets are dropped; on
// resume packets stay dropped until one that starts a key frame (a key frame is asked of the
// publisher meanwhile), and sequence numbers are shifted so the subscriber sees no gap to
// recover. A pad probe on that subscriber's branch only.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::webrtc::detail {

/// True when an RTP payload of `encodingName` ("H264", "H265"; upper case) begins a picture a
/// decoder can start from (an IDR or CRA slice, or the parameter sets sent ahead of one). Other
/// codecs have no such dependency: always true. Short or malformed payloads are false.
bool rtpPayloadStartsKeyFrame(const std::string& encodingName, const uint8_t* payload, size_t size);

/// The per-packet decision of a gate, without GStreamer: whether to pass `seq` and as which
/// sequence number. Streaming thread only, apart from `active`.
class ForwardGate {
public:
    std::atomic<bool> active { true };

    /// nullopt: drop the packet. `startsKeyFrame` is only asked while waiting for one.
    template <typename KeyTest> std::optional<uint16_t> onPacket(uint16_t seq, KeyTest startsKeyFrame)
    {
        if (!active.load()) {
            waitingForKey_ = true;
            return std::nullopt;
        }
        if (waitingForKey_) {
            if (!startsKeyFrame()) {
                askedForKey_ = true;
                return std::nullopt;
            }
            waitingForKey_ = false;
            if (haveLast_)
                offset_ = uint16_t(seq - uint16_t(lastOut_ + 1));
        }
        lastOut_ = uint16_t(seq - offset_);
        haveLast_ = true;
        return lastOut_;
    }

    /// True once after packets were held back waiting for a key frame (the caller asks for one).
    bool takeKeyFrameWish()
    {
        const bool wish = askedForKey_;
        askedForKey_ = false;
        return wish;
    }

private:
    bool waitingForKey_ = false;
    bool askedForKey_ = false;
    bool haveLast_ = false;
    uint16_t lastOut_ = 0;
    uint16_t offset_ = 0;
};

/// Adds a buffer probe on `pad` running `gate` over RTP packets of `encodingName`;
/// `requestKeyFrame` is called (streaming thread) when a resumed branch waits for a key frame.
void addForwardGateProbe(GstPad* pad, std::shared_ptr<ForwardGate> gate, std::string encodingName,
    std::function<void()> requestKeyFrame);

} // namespace kovra::webrtc::detail
