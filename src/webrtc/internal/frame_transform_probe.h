// Internal: runs a FrameTransformSlot on the encoded frames that pass a pad of a send or
// receive chain (whole access units or Opus packets).
#pragma once

#include "webrtc/frame_transformer.h"

#include <gst/gst.h>

namespace kovra::webrtc::detail {

/// Adds a buffer probe to `pad` that replaces each buffer with the slot's transform of it, or
/// drops it. Timestamps, flags and metas are kept. Without a transformer buffers pass untouched.
void addFrameTransformProbe(GstPad* pad, std::shared_ptr<FrameTransformSlot> slot, MediaKind kind,
    std::string codec, std::uint32_t ssrc);

} // namespace kovra::webrtc::detail
