// Picture-sized blocks of memory the X server writes captured pictures into.
#pragma once

#include "platform/screen_capture.h"
#include "platform/x11/xcb_connection.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>
#include <xcb/shm.h>

namespace kovra::platform::x11 {

// A picture-sized block of memory the X server writes into: an MIT-SHM segment, or plain memory
// when shared memory cannot be attached.
struct ImageSegment {
    uint8_t* data = nullptr;
    size_t size = 0;
    xcb_shm_seg_t seg = 0; // 0 for plain memory
    bool inUse = false;
    // Capture thread only: whether it holds a whole picture, what changed on the screen since it
    // was filled, and where a cursor image was drawn over it.
    bool filled = false;
    std::vector<CaptureRect> stale;
    std::optional<CaptureRect> cursor;
};

// Segments of one size, handed out to pictures and taken back when their last holder lets go.
// Outlives the stream while pictures are held; thread-safe.
class SegmentRing {
public:
    SegmentRing(int width, int height, int capacity);
    ~SegmentRing();
    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytes() const { return size_t(width_) * size_t(height_) * 4; }

    // A free segment (made when fewer than `capacity` exist), or nullptr.
    ImageSegment* acquire(XcbConnection& conn, bool& useShm);
    void release(ImageSegment* segment);

    // Notes areas changed on the screen in every segment, held ones included (capture thread).
    void noteChanged(const std::vector<CaptureRect>& areas);

    // A picture-sized segment that partial reads land in before their rows are copied into
    // place (capture thread), or nullptr.
    ImageSegment* scratch(XcbConnection& conn, bool& useShm);

    /// The smallest rectangle holding every one of `areas` (an empty one for none).
    static CaptureRect boundingBox(const std::vector<CaptureRect>& areas);

private:

    bool allocate(XcbConnection& conn, bool& useShm, ImageSegment& s);

    static void freeSegment(ImageSegment& s);
    static bool attachShm(XcbConnection& conn, ImageSegment& s);

    const int width_;
    const int height_;
    const int capacity_;
    std::mutex mutex_;
    std::deque<ImageSegment> segments_; // deque: addresses stay valid as it grows
    ImageSegment scratch_;
};

} // namespace kovra::platform::x11
