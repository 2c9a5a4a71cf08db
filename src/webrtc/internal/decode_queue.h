// Internal: the queue of received access units waiting for the decoder, and the
// two decisions made on it. Every waiting frame is decoded (dropping a delta
// frame would break the chain of references); only when the decoder is
// hopelessly behind is the backlog given up up to a key frame. Pictures decoded
// while several newer frames wait are stale and need not be shown, but a few in
// a row at most, so a decoder that is only just keeping up still shows
// pictures. A stream that keeps bringing frames but no picture for a few seconds
// starts its decoding afresh.
#pragma once

#include <cstddef>
#include <cstdint>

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

/// How long frames may keep arriving with no picture decoded before the stream's
/// decoding starts afresh (a new decoder, a full key frame asked for): a person
/// watching a codec swap sees the picture again within a few seconds.
constexpr int64_t kPictureOverdueNs = 3'000'000'000;

/// Whether a frame arriving at `nowNs`, with no picture decoded since
/// `waitingSinceNs` (the stream's first frame, its last picture or its last fresh
/// start), finds the picture overdue.
inline bool pictureOverdue(int64_t nowNs, int64_t waitingSinceNs, int64_t boundNs = kPictureOverdueNs)
{
    return waitingSinceNs > 0 && nowNs - waitingSinceNs >= boundNs;
}

} // namespace kovra::webrtc::detail
