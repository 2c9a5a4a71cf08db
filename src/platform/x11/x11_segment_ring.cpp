#include "platform/x11/x11_segment_ring.h"

#include <cstring>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

namespace kovra::platform::x11 {

namespace {

// Beyond this many remembered changes a segment keeps their bounding box instead.
constexpr size_t maxStaleAreas = 64;

} // namespace

SegmentRing::SegmentRing(int width, int height, int capacity)
    : width_(width)
    , height_(height)
    , capacity_(capacity)
{
}

SegmentRing::~SegmentRing()
{
    for (ImageSegment& s : segments_) {
        freeSegment(s);
    }
    freeSegment(scratch_);
}

ImageSegment* SegmentRing::acquire(XcbConnection& conn, bool& useShm)
{
    std::lock_guard lock(mutex_);
    for (ImageSegment& s : segments_) {
        if (!s.inUse) {
            s.inUse = true;
            return &s;
        }
    }
    if (int(segments_.size()) >= capacity_) {
        return nullptr;
    }
    ImageSegment s;
    if (!allocate(conn, useShm, s)) {
        return nullptr;
    }
    s.inUse = true;
    segments_.push_back(s);
    return &segments_.back();
}

void SegmentRing::release(ImageSegment* segment)
{
    std::lock_guard lock(mutex_);
    segment->inUse = false;
}

void SegmentRing::noteChanged(const std::vector<CaptureRect>& areas)
{
    if (areas.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (ImageSegment& s : segments_) {
        if (!s.filled) {
            continue;
        }
        s.stale.insert(s.stale.end(), areas.begin(), areas.end());
        if (s.stale.size() > maxStaleAreas) {
            s.stale.assign(1, boundingBox(s.stale));
        }
    }
}

ImageSegment* SegmentRing::scratch(XcbConnection& conn, bool& useShm)
{
    std::lock_guard lock(mutex_);
    if (!scratch_.data && !allocate(conn, useShm, scratch_)) {
        return nullptr;
    }
    return &scratch_;
}

CaptureRect SegmentRing::boundingBox(const std::vector<CaptureRect>& areas)
{
    double x0 = areas.front().x, y0 = areas.front().y;
    double x1 = x0 + areas.front().width, y1 = y0 + areas.front().height;
    for (const CaptureRect& r : areas) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return { x0, y0, x1 - x0, y1 - y0 };
}

bool SegmentRing::allocate(XcbConnection& conn, bool& useShm, ImageSegment& s)
{
    s.size = bytes();
    if (useShm) {
        if (!attachShm(conn, s)) {
            useShm = false;
        }
    }
    if (!s.data) {
        s.data = static_cast<uint8_t*>(std::malloc(s.size));
    }
    return s.data != nullptr;
}

void SegmentRing::freeSegment(ImageSegment& s)
{
    if (!s.data) {
        return;
    }
    if (s.seg) {
        shmdt(s.data);
    } else {
        std::free(s.data);
    }
}

bool SegmentRing::attachShm(XcbConnection& conn, ImageSegment& s)
{
    const int id = shmget(IPC_PRIVATE, s.size, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    // The segment goes over an ordinary mapping made for it: tools that follow mappings
    // (ThreadSanitizer does not see shmat) then start the range afresh instead of keeping
    // the history of whatever used those addresses before.
    void* reserved = mmap(nullptr, s.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* addr = reserved == MAP_FAILED ? shmat(id, nullptr, 0) : shmat(id, reserved, SHM_REMAP);
    if (addr == reinterpret_cast<void*>(-1) && reserved != MAP_FAILED) {
        munmap(reserved, s.size);
        addr = shmat(id, nullptr, 0);
    }
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn.get());
    xcb_generic_error_t* error
        = xcb_request_check(conn.get(), xcb_shm_attach_checked(conn.get(), seg, id, 0));
    // Marked for removal now: it goes away once both sides have detached.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(addr);
        return false;
    }
    s.data = static_cast<uint8_t*>(addr);
    s.seg = seg;
    return true;
}

} // namespace kovra::platform::x11
