// Internal: the queue of received access units waiting for the decoder, and the
// two decisions made on it. Every waiting frame is decoded (dropping a delta
// frame would break the chain of references); only when the decoder is
// hopelessly behind is the backlog given up up to a key frame. Pictures decoded
// while several newer frames wait are stale and need not be shown, but a few in
// a row at most, so a decoder that is only just keeping up still shows
// pictures.
#pragma once

#include <cstddef>

namespace kovra::webrtc::detail {

/// Access units waiting beyond this mean the decoder cannot keep up (a few
/// hundred milliseconds).
constexpr size_t kMaxWaitingFrames = 16;
/// A decoded picture is stale when this many newer frames wait for the decoder.
constexpr size_t kStaleWhenWaiting = 2;
/// Stale decoded pictures skipped in a row at most before one is shown anyway.
constexpr int kMaxStalePicturesSkipped = 2;

struct BacklogCut {
    size_t discard = 0; ///< oldest waiting frames to discard
    bool awaitKeyFrame = false; ///< decode nothing more until a key frame arrives
                                ///< (and ask for one)
    bool operator==(const BacklogCut&) const = default;
};

/// What to cut from the waiting frames (`isKey` for each, oldest first, the
/// newest just added). Within `limit`, nothing. Beyond it, every frame before
/// the newest waiting key frame, from which decoding resumes; when no key frame
/// waits behind the oldest one, everything, and decoding waits for the next key
/// frame.
template <typename Frames, typename IsKey>
BacklogCut cutBacklog(const Frames& waiting, IsKey isKey, size_t limit = kMaxWaitingFrames)
{
    if (waiting.size() <= limit)
        return {};
    for (size_t i = waiting.size(); i-- > 1;)
        if (isKey(waiting[i]))
            return { i, false };
    return { waiting.size(), true };
}

/// Whether a picture just decoded is shown: unless the decoder is clearly
/// behind (`framesWaiting` newer frames, two or more; one is the normal jitter
/// of arrivals), and then still after `skippedInARow` stale ones were left out.
inline bool showDecodedPicture(size_t framesWaiting, int skippedInARow)
{
    return framesWaiting < kStaleWhenWaiting || skippedInARow >= kMaxStalePicturesSkipped;
}

} // namespace kovra::webrtc::detail
