// A hook on the encoded frames of one sender or receiver: senders hand each encoded frame
// to it before the RTP payloader, receivers after depayloading and before parsing/decoding
// (see media_streams.cpp). Used for end-to-end encryption of media frames.
#pragma once

#include "webrtc/media_stream_track.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::webrtc {

/// One encoded frame: a whole H.264/H.265 access unit in Annex-B byte-stream form (start
/// codes included), or one Opus packet.
struct EncodedMediaFrame {
    MediaKind kind = MediaKind::video;
    std::string codec; // "H264", "H265" or "OPUS"
    bool keyFrame = false;
    std::uint32_t ssrc = 0; // sent or received SSRC; 0 while unknown
    std::string data;
};

class FrameTransformer {
public:
    virtual ~FrameTransformer() = default;
    /// Called on a media streaming thread, one frame at a time per sender/receiver. Returns
    /// the bytes to send (or to decode) in place of frame.data, or nothing to drop the frame.
    /// Must not throw (a throw drops the frame).
    virtual std::optional<std::string> transformFrame(const EncodedMediaFrame& frame) = 0;
};

/// Holds the transformer of one direction of one transceiver; read on streaming threads, set
/// from any thread.
class FrameTransformSlot {
public:
    void set(std::shared_ptr<FrameTransformer> transformer);
    std::shared_ptr<FrameTransformer> get() const;

    /// Runs the transformer on `frame`; without one, the frame passes as it is.
    std::optional<std::string> apply(const EncodedMediaFrame& frame) const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<FrameTransformer> m_transformer;
};

} // namespace kovra::webrtc
