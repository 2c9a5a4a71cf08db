#include "platform/x11/x11_capture_stream.h"

#include "platform/screen_capture_output.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace kovra::platform {

using namespace x11;

namespace {

int64_t monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr int64_t fastestIntervalNs = 1'000'000'000 / 60;
constexpr int64_t idleWaitNs = 250'000'000; // upper bound of one wait, so stop and settings are seen
constexpr int64_t composeEveryNs = 200'000'000; // what lies under excepted windows, read again
constexpr int cursorMargin = 32; // around the pointer, when the cursor image is not known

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

// Beyond this many remembered changes a segment keeps their bounding box instead.
constexpr size_t maxStaleAreas = 64;

// Segments of one size, handed out to pictures and taken back when their last holder lets go.
// Outlives the stream while pictures are held; thread-safe.
class SegmentRing {
public:
    SegmentRing(int width, int height, int capacity)
        : width_(width)
        , height_(height)
        , capacity_(capacity)
    {
    }
    ~SegmentRing()
    {
        for (ImageSegment& s : segments_) {
            freeSegment(s);
        }
        freeSegment(scratch_);
    }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytes() const { return size_t(width_) * size_t(height_) * 4; }

    // A free segment (made when fewer than `capacity` exist), or nullptr.
    ImageSegment* acquire(XcbConnection& conn, bool& useShm)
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
    void release(ImageSegment* segment)
    {
        std::lock_guard lock(mutex_);
        segment->inUse = false;
    }

    // Notes areas changed on the screen in every segment, held ones included (capture thread).
    void noteChanged(const std::vector<CaptureRect>& areas)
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

    // A picture-sized segment that partial reads land in before their rows are copied into
    // place (capture thread), or nullptr.
    ImageSegment* scratch(XcbConnection& conn, bool& useShm)
    {
        std::lock_guard lock(mutex_);
        if (!scratch_.data && !allocate(conn, useShm, scratch_)) {
            return nullptr;
        }
        return &scratch_;
    }

private:
    static CaptureRect boundingBox(const std::vector<CaptureRect>& areas)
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

    bool allocate(XcbConnection& conn, bool& useShm, ImageSegment& s)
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

    static void freeSegment(ImageSegment& s)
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
    static bool attachShm(XcbConnection& conn, ImageSegment& s)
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

    const int width_;
    const int height_;
    const int capacity_;
    std::mutex mutex_;
    std::deque<ImageSegment> segments_; // deque: addresses stay valid as it grows
    ImageSegment scratch_;
};

// The parts of `r` outside `cut`: up to four bands.
void subtractRect(const CaptureRect& r, const CaptureRect& cut, std::vector<CaptureRect>& out)
{
    const CaptureRect inter = intersectRects(r, cut);
    if (inter.isEmpty()) {
        out.push_back(r);
        return;
    }
    const double r1 = r.x + r.width;
    const double b1 = r.y + r.height;
    const double i1 = inter.x + inter.width;
    const double j1 = inter.y + inter.height;
    const CaptureRect bands[] = { { r.x, r.y, r.width, inter.y - r.y }, { r.x, j1, r.width, b1 - j1 },
        { r.x, inter.y, inter.x - r.x, inter.height }, { i1, inter.y, r1 - i1, inter.height } };
    for (const CaptureRect& band : bands) {
        if (!band.isEmpty()) {
            out.push_back(band);
        }
    }
}

// Sets the pad byte of `count` BGRX pixels to opaque, eight at a time through the compiler's
// vector type (the plain loop stays scalar at -O2: about four times slower on a 1080p picture).
void setOpaque(uint32_t* px, size_t count)
{
    using Block = uint32_t __attribute__((vector_size(32)));
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Block block;
        std::memcpy(&block, px + i, sizeof block);
        block |= 0xff000000u;
        std::memcpy(px + i, &block, sizeof block);
    }
    for (; i < count; ++i) {
        px[i] |= 0xff000000u;
    }
}

} // namespace

std::vector<CaptureRect> blankedAreas(
    const std::vector<StackedWindow>& frontToBack, const CaptureRect& picture)
{
    std::vector<CaptureRect> keptInFront;
    std::vector<CaptureRect> blanked;
    for (const StackedWindow& w : frontToBack) {
        const CaptureRect frame = intersectRects(w.frame, picture);
        if (frame.isEmpty()) {
            continue;
        }
        if (w.kept) {
            keptInFront.push_back(frame);
            continue;
        }
        std::vector<CaptureRect> pieces { frame };
        for (const CaptureRect& cover : keptInFront) {
            std::vector<CaptureRect> rest;
            for (const CaptureRect& piece : pieces) {
                subtractRect(piece, cover, rest);
            }
            pieces = std::move(rest);
            if (pieces.empty()) {
                break;
            }
        }
        blanked.insert(blanked.end(), pieces.begin(), pieces.end());
    }
    return blanked;
}

std::vector<CaptureRect> areasToRead(const std::vector<CaptureRect>& changed, int width, int height)
{
    // Past this many pieces, one request per piece costs more than reading their bounding box.
    constexpr size_t maxPieces = 32;
    if (width <= 0 || height <= 0) {
        return {};
    }
    const CaptureRect picture { 0, 0, double(width), double(height) };
    const double pictureArea = picture.width * picture.height;
    std::vector<CaptureRect> disjoint;
    double covered = 0;
    double x0 = width, y0 = height, x1 = 0, y1 = 0; // bounding box of the clipped areas
    for (const CaptureRect& r : changed) {
        CaptureRect c = intersectRects(r, picture);
        if (c.isEmpty()) {
            continue;
        }
        const double left = std::floor(c.x), top = std::floor(c.y);
        c = { left, top, std::ceil(c.x + c.width) - left, std::ceil(c.y + c.height) - top };
        x0 = std::min(x0, c.x);
        y0 = std::min(y0, c.y);
        x1 = std::max(x1, c.x + c.width);
        y1 = std::max(y1, c.y + c.height);
        std::vector<CaptureRect> pieces { c };
        for (const CaptureRect& have : disjoint) {
            std::vector<CaptureRect> rest;
            for (const CaptureRect& piece : pieces) {
                subtractRect(piece, have, rest);
            }
            pieces = std::move(rest);
            if (pieces.empty()) {
                break;
            }
        }
        for (const CaptureRect& piece : pieces) {
            covered += piece.width * piece.height;
        }
        disjoint.insert(disjoint.end(), pieces.begin(), pieces.end());
    }
    if (disjoint.empty()) {
        return {};
    }
    if (disjoint.size() > maxPieces) {
        disjoint.assign(1, CaptureRect { x0, y0, x1 - x0, y1 - y0 });
        covered = disjoint.front().width * disjoint.front().height;
    }
    if (covered * 2 >= pictureArea) {
        return { picture };
    }
    return disjoint;
}

struct X11CaptureStream::Session {
    std::unique_ptr<XcbConnection> conn;
    ContentFilter filter;
    StreamConfiguration config;

    xcb_drawable_t drawable = 0;
    // A redirected window's own picture: read whole even where the window lies beyond the screen
    // (the window itself answers a read only for its part on the screen).
    xcb_pixmap_t windowPixmap = 0;
    int pixmapBorder = 0;
    int srcX = 0; // source rectangle in drawable coordinates
    int srcY = 0;
    int srcW = 0;
    int srcH = 0;
    bool windowMapped = true;
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t region = 0;
    bool useShm = true;
    int imageDepth = 24;

    std::shared_ptr<SegmentRing> ring;
    OutputComposer composer;

    bool damaged = true;
    bool fullDirty = true;
    std::vector<CaptureRect> pendingDirty; // source coordinates
    std::optional<CapturePoint> pointer; // source coordinates, when over the source
    bool exclusionsDirty = true;
    std::vector<CaptureRect> exclusions; // source coordinates
    // Excepted windows of a plain display capture are replaced by what lies under them, composed
    // from the other windows' Composite backing; without Composite they stay black.
    bool composing = false;
    bool subwindowsRedirected = false;
    int64_t nextComposeNs = 0;
    std::optional<CaptureError> failure;

    // Binds the session to its filter: finds the source and sets up Damage. Throws CaptureError.
    void setUp()
    {
        xcb_connection_t* c = conn->get();
        if (filter.kind == ContentFilter::Kind::display) {
            const auto frame = displayFrame(*conn, filter.displayId);
            if (!frame) {
                throw CaptureError(CaptureError::Kind::sourceGone,
                    "display " + std::to_string(filter.displayId) + " not found");
            }
            drawable = conn->root();
            srcX = int(frame->x);
            srcY = int(frame->y);
            srcW = int(frame->width);
            srcH = int(frame->height);
            // Window changes move the blanked-out areas.
            const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, drawable, XCB_CW_EVENT_MASK, &mask);
        } else {
            // Changes are asked for before the state is read: a map or resize between the two
            // would otherwise never be heard of (an unmapped window sends no frames until mapped).
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, filter.windowId, XCB_CW_EVENT_MASK, &mask);
            auto geom = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, filter.windowId), nullptr));
            auto attrs = takeReply(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, filter.windowId), nullptr));
            if (!geom || !attrs) {
                throw CaptureError(CaptureError::Kind::sourceGone,
                    "window " + std::to_string(filter.windowId) + " not found");
            }
            if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
                throw CaptureError(CaptureError::Kind::unsupportedHere,
                    "window " + std::to_string(filter.windowId) + " has no picture");
            }
            drawable = filter.windowId;
            srcX = 0;
            srcY = 0;
            srcW = geom->width;
            srcH = geom->height;
            windowMapped = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            // Keep the window's own picture even where others cover it.
            if (conn->hasComposite()) {
                xcb_composite_redirect_window(c, drawable, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
                pixmapBorder = geom->border_width;
                if (windowMapped)
                    nameWindowPixmap();
            }
        }
        damage = xcb_generate_id(c);
        xcb_damage_create(c, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region, 0, nullptr);
        xcb_flush(c);
        damaged = true;
        fullDirty = true;
        exclusionsDirty = true;
        pendingDirty.clear();
    }

    // Follows a display that moved or changed size; false (and `failure`) when it is gone.
    bool refreshDisplayFrame()
    {
        const auto frame = displayFrame(*conn, filter.displayId);
        if (!frame) {
            failure = CaptureError(CaptureError::Kind::sourceGone, "the captured display went away");
            return false;
        }
        if (int(frame->x) != srcX || int(frame->y) != srcY || int(frame->width) != srcW
            || int(frame->height) != srcH) {
            srcX = int(frame->x);
            srcY = int(frame->y);
            srcW = int(frame->width);
            srcH = int(frame->height);
            fullDirty = true;
            exclusionsDirty = true;
        }
        return true;
    }

    // The picture of the window as it is now (after a map or a resize a new one stands).
    void nameWindowPixmap()
    {
        xcb_connection_t* c = conn->get();
        releaseWindowPixmap();
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        if (auto* error
            = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, drawable, pixmap))) {
            std::free(error); // not viewable: the window is read directly until it maps
            return;
        }
        windowPixmap = pixmap;
    }

    void releaseWindowPixmap()
    {
        if (windowPixmap) {
            xcb_free_pixmap(conn->get(), windowPixmap);
            windowPixmap = 0;
        }
    }

    // What reads the picture, and where the window's content starts in it.
    xcb_drawable_t readable() const { return windowPixmap ? windowPixmap : drawable; }
    int readOffset() const { return windowPixmap ? pixmapBorder : 0; }

    void tearDown()
    {
        xcb_connection_t* c = conn->get();
        releaseWindowPixmap();
        if (damage) {
            xcb_damage_destroy(c, damage);
            damage = 0;
        }
        if (region) {
            xcb_xfixes_destroy_region(c, region);
            region = 0;
        }
        if (filter.kind == ContentFilter::Kind::window && drawable && conn->hasComposite()) {
            xcb_composite_unredirect_window(c, drawable, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
        setComposing(false);
        xcb_flush(c);
    }

    void addDirty(const CaptureRect& r)
    {
        const CaptureRect clipped = intersectRects(r, { 0, 0, double(srcW), double(srcH) });
        if (!clipped.isEmpty()) {
            pendingDirty.push_back(clipped);
            damaged = true;
        }
    }

    // Handles one event; sets `failure` when the source is gone.
    void handleEvent(xcb_generic_event_t* event)
    {
        const uint8_t type = event->response_type & 0x7f;
        if (conn->hasDamage() && type == conn->damageEventBase() + XCB_DAMAGE_NOTIFY) {
            damaged = true;
            return;
        }
        switch (type) {
        case XCB_CONFIGURE_NOTIFY: {
            auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (filter.kind == ContentFilter::Kind::window && e->window == drawable) {
                if (e->width != srcW || e->height != srcH) {
                    srcW = e->width;
                    srcH = e->height;
                    fullDirty = true;
                    damaged = true;
                    if (windowPixmap && conn->hasComposite())
                        nameWindowPixmap();
                }
                pixmapBorder = e->border_width;
            } else {
                exclusionsDirty = true;
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            if (filter.kind == ContentFilter::Kind::window
                && reinterpret_cast<xcb_map_notify_event_t*>(event)->window == drawable) {
                windowMapped = true;
                if (conn->hasComposite())
                    nameWindowPixmap();
                fullDirty = true;
                damaged = true;
            }
            exclusionsDirty = true;
            break;
        case XCB_UNMAP_NOTIFY:
            if (filter.kind == ContentFilter::Kind::window
                && reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == drawable) {
                windowMapped = false;
                releaseWindowPixmap();
            }
            exclusionsDirty = true;
            break;
        case XCB_DESTROY_NOTIFY:
            if (filter.kind == ContentFilter::Kind::window
                && reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == drawable) {
                failure = CaptureError(CaptureError::Kind::sourceGone, "the captured window was closed");
            }
            exclusionsDirty = true;
            break;
        case XCB_CREATE_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_GRAVITY_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
            exclusionsDirty = true;
            break;
        default:
            break;
        }
    }

    // Areas of the display to blank: excepted windows, and windows of applications left out,
    // each where no window kept in the picture lies in front of it.
    void refreshExclusions()
    {
        exclusionsDirty = false;
        exclusions.clear();
        if (filter.kind != ContentFilter::Kind::display
            || (!filter.includedProcessIds && filter.exceptedWindowIds.empty())) {
            return;
        }
        std::vector<StackedWindow> frontToBack;
        const auto listed = listTopLevelWindows(*conn, false);
        // Excepted windows the window manager does not list (override-redirect covers) lie on top.
        for (uint32_t id : filter.exceptedWindowIds) {
            const bool inList = std::any_of(listed.begin(), listed.end(),
                [id](const TopLevelWindow& w) { return w.info.windowId == id; });
            if (auto w = inList ? std::nullopt : describeWindow(*conn, id); w && w->info.isOnScreen) {
                frontToBack.push_back(StackedWindow { { w->info.frame.x - srcX, w->info.frame.y - srcY,
                                                          w->info.frame.width, w->info.frame.height },
                    false });
            }
        }
        for (const TopLevelWindow& w : listed) {
            const bool excepted
                = std::find(filter.exceptedWindowIds.begin(), filter.exceptedWindowIds.end(), w.info.windowId)
                != filter.exceptedWindowIds.end();
            const bool otherApp = filter.includedProcessIds && w.processId > 0
                && std::find(
                       filter.includedProcessIds->begin(), filter.includedProcessIds->end(), w.processId)
                    == filter.includedProcessIds->end();
            frontToBack.push_back(StackedWindow {
                { w.info.frame.x - srcX, w.info.frame.y - srcY, w.info.frame.width, w.info.frame.height },
                !excepted && !otherApp });
        }
        exclusions = blankedAreas(frontToBack, { 0, 0, double(srcW), double(srcH) });
        setComposing(!filter.includedProcessIds && conn->hasComposite() && !exclusions.empty());
    }

    // Every top-level window keeps its own picture (automatic redirection: the server still draws
    // the screen) while something is composed under excepted windows.
    void setComposing(bool on)
    {
        composing = on;
        if (on == subwindowsRedirected)
            return;
        xcb_connection_t* c = conn->get();
        if (on) {
            xcb_composite_redirect_subwindows(c, conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            // A window's new backing starts as a copy of the screen, where the excepted windows
            // already lie on top: every other window is asked to draw itself again.
            exposeBelow(conn->root(), 0);
        } else
            xcb_composite_unredirect_subwindows(c, conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c);
        subwindowsRedirected = on;
        nextComposeNs = 0;
    }

    // Clears every mapped window under `parent` (not the excepted ones) with exposures, so its
    // client paints it afresh. Bounded in depth and count.
    void exposeBelow(xcb_window_t parent, int depth)
    {
        constexpr int maxDepth = 4;
        xcb_connection_t* c = conn->get();
        auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
        if (!tree || depth > maxDepth)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = std::min(xcb_query_tree_children_length(tree.get()), 512);
        for (int i = 0; i < count; ++i) {
            if (std::find(filter.exceptedWindowIds.begin(), filter.exceptedWindowIds.end(), children[i])
                != filter.exceptedWindowIds.end())
                continue;
            auto attrs = takeReply(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
            if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE
                || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
                continue;
            xcb_clear_area(c, 1, children[i], 0, 0, 0, 0);
            exposeBelow(children[i], depth + 1);
        }
    }

    // Copies a tightly packed BGRX area read at (x, y) of the source into the segment, clipped.
    void place(ImageSegment& segment, const uint8_t* from, size_t available, int x, int y, int w, int h) const
    {
        const size_t rowBytes = size_t(w) * 4;
        for (int row = 0; row < h && size_t(row + 1) * rowBytes <= available; ++row)
            std::memcpy(segment.data + (size_t(y + row) * size_t(srcW) + size_t(x)) * 4,
                from + size_t(row) * rowBytes, rowBytes);
    }

    // What lies under the excepted windows in `area` (source coordinates, whole pixels): the root
    // pixmap of the wallpaper (black without one), then every other mapped top-level window from
    // the back, read from its own backing.
    void composeUnder(ImageSegment& segment, const CaptureRect& area)
    {
        xcb_connection_t* c = conn->get();
        const int ax = int(area.x), ay = int(area.y), aw = int(area.width), ah = int(area.height);
        auto* px = reinterpret_cast<uint32_t*>(segment.data);
        for (int y = ay; y < ay + ah; ++y)
            std::fill(px + size_t(y) * srcW + ax, px + size_t(y) * srcW + ax + aw, 0xff000000u);
        auto readInto = [&](xcb_drawable_t from, int fromX, int fromY, int x, int y, int w, int h) {
            auto reply = takeReply(xcb_get_image_reply(c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, from, int16_t(fromX), int16_t(fromY), uint16_t(w),
                    uint16_t(h), ~0u),
                nullptr));
            if (reply && (reply->depth == 24 || reply->depth == 32))
                place(segment, xcb_get_image_data(reply.get()),
                    size_t(xcb_get_image_data_length(reply.get())), x, y, w, h);
        };
        if (const auto ids = conn->cardinals(conn->root(), conn->atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP);
            ids && !ids->empty() && (*ids)[0]) {
            auto g = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, (*ids)[0]), nullptr));
            if (g) {
                const CaptureRect inPixmap
                    = intersectRects({ double(ax + srcX), double(ay + srcY), double(aw), double(ah) },
                        { 0, 0, double(g->width), double(g->height) });
                if (!inPixmap.isEmpty())
                    readInto((*ids)[0], int(inPixmap.x), int(inPixmap.y), int(inPixmap.x) - srcX,
                        int(inPixmap.y) - srcY, int(inPixmap.width), int(inPixmap.height));
            }
        }
        auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, conn->root()), nullptr));
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count; ++i) { // bottom to top
            const xcb_window_t w = children[i];
            if (std::find(filter.exceptedWindowIds.begin(), filter.exceptedWindowIds.end(), w)
                != filter.exceptedWindowIds.end())
                continue;
            auto attrs
                = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
            if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE
                || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
                continue;
            auto g = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
            if (!g)
                continue;
            const CaptureRect frame { double(g->x - srcX), double(g->y - srcY),
                double(g->width + 2 * g->border_width), double(g->height + 2 * g->border_width) };
            const CaptureRect part = intersectRects(frame, area);
            if (part.isEmpty())
                continue;
            readInto(w, int(part.x - frame.x) - g->border_width, int(part.y - frame.y) - g->border_width,
                int(part.x), int(part.y), int(part.width), int(part.height));
        }
        // The pad byte read from depth-24 drawables is undefined.
        for (int y = ay; y < ay + ah; ++y)
            setOpaque(px + size_t(y) * srcW + ax, size_t(aw));
    }

    // Pointer position over the source, or nullopt when it is elsewhere.
    std::optional<CapturePoint> queryPointer()
    {
        xcb_connection_t* c = conn->get();
        auto reply = takeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, drawable), nullptr));
        if (!reply || !reply->same_screen) {
            return std::nullopt;
        }
        const double x = double(reply->win_x) - srcX;
        const double y = double(reply->win_y) - srcY;
        if (x < 0 || y < 0 || x >= srcW || y >= srcH) {
            return std::nullopt;
        }
        return CapturePoint { x, y };
    }

    // Notes pointer motion as damage around the old and new positions.
    void pollPointer()
    {
        const auto now = queryPointer();
        if (now == pointer) {
            return;
        }
        for (const auto& p : { pointer, now }) {
            if (p) {
                addDirty(
                    { p->x - cursorMargin, p->y - cursorMargin, 2.0 * cursorMargin, 2.0 * cursorMargin });
            }
        }
        pointer = now;
    }

    // Changed areas since the last picture (clears the server's damage).
    void collectDamage()
    {
        xcb_connection_t* c = conn->get();
        xcb_damage_subtract(c, damage, XCB_NONE, region);
        auto reply = takeReply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
        if (!reply) {
            return;
        }
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        for (int i = 0; i < count; ++i) {
            addDirty({ double(rects[i].x) - srcX, double(rects[i].y) - srcY, double(rects[i].width),
                double(rects[i].height) });
        }
    }

    // Reads `areas` of the source (whole pixels, disjoint) into their places in `segment`, all
    // requests sent before the first reply is awaited. Areas as wide as the picture land in place
    // through shared memory; narrower ones go through the ring's scratch segment, row by row.
    // False when a read failed (`failure` set when the source or the connection is gone).
    bool readImage(ImageSegment& segment, const std::vector<CaptureRect>& areas, SegmentRing& ring)
    {
        xcb_connection_t* c = conn->get();
        enum class Road { inPlace, scratch, plain };
        struct Request {
            int x, y, w, h;
            Road road;
            size_t offset;
            xcb_shm_get_image_cookie_t shm;
            xcb_get_image_cookie_t plain;
        };
        std::vector<Request> requests;
        requests.reserve(areas.size());
        ImageSegment* scratch = nullptr;
        size_t scratchUsed = 0;
        for (const CaptureRect& a : areas) {
            Request r { int(a.x), int(a.y), int(a.width), int(a.height), Road::plain, 0, {}, {} };
            const size_t bytes = size_t(r.w) * size_t(r.h) * 4;
            if (segment.seg && r.w == srcW) {
                r.road = Road::inPlace;
                r.offset = size_t(r.y) * size_t(srcW) * 4;
            } else if (segment.seg) {
                if (!scratch) {
                    scratch = ring.scratch(*conn, useShm);
                }
                if (scratch && scratch->seg && scratchUsed + bytes <= scratch->size) {
                    r.road = Road::scratch;
                    r.offset = scratchUsed;
                    scratchUsed += bytes;
                }
            }
            const auto x = int16_t(srcX + r.x + readOffset()), y = int16_t(srcY + r.y + readOffset());
            const auto w = uint16_t(r.w), h = uint16_t(r.h);
            if (r.road == Road::plain) {
                r.plain = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, readable(), x, y, w, h, ~0u);
            } else {
                const ImageSegment& into = r.road == Road::inPlace ? segment : *scratch;
                r.shm = xcb_shm_get_image(
                    c, readable(), x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.seg, uint32_t(r.offset));
            }
            requests.push_back(r);
        }
        bool ok = true;
        auto failed = [&](xcb_generic_error_t* error) {
            if (ok) {
                noteReadError(error);
            } else {
                std::free(error);
            }
            ok = false;
        };
        for (const Request& r : requests) {
            xcb_generic_error_t* error = nullptr;
            if (r.road == Road::plain) {
                auto reply = takeReply(xcb_get_image_reply(c, r.plain, &error));
                if (!reply) {
                    failed(error);
                    continue;
                }
                imageDepth = reply->depth;
                if (ok) {
                    copyRows(xcb_get_image_data(reply.get()), size_t(xcb_get_image_data_length(reply.get())),
                        segment, r.x, r.y, r.w, r.h);
                }
                continue;
            }
            auto reply = takeReply(xcb_shm_get_image_reply(c, r.shm, &error));
            if (!reply) {
                failed(error);
                continue;
            }
            imageDepth = reply->depth;
            if (ok && r.road == Road::scratch) {
                copyRows(
                    scratch->data + r.offset, size_t(r.w) * size_t(r.h) * 4, segment, r.x, r.y, r.w, r.h);
            }
        }
        return ok;
    }

    // Rows of a `w` × `h` area read tightly packed, into their place in `segment`.
    void copyRows(
        const uint8_t* from, size_t available, ImageSegment& segment, int x, int y, int w, int h) const
    {
        const size_t rowBytes = size_t(w) * 4;
        for (int row = 0; row < h && size_t(row + 1) * rowBytes <= available; ++row) {
            std::memcpy(segment.data + (size_t(y + row) * size_t(srcW) + size_t(x)) * 4,
                from + size_t(row) * rowBytes, rowBytes);
        }
    }

    void noteReadError(xcb_generic_error_t* error)
    {
        if (error) {
            if (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE) {
                failure = CaptureError(CaptureError::Kind::sourceGone, "the captured window was closed");
            }
            std::free(error);
        } else if (conn->hasError()) {
            failure = CaptureError(CaptureError::Kind::needsRestart, "the X display connection was lost");
        }
    }

    // In the areas just read: alpha to opaque (the X server leaves the pad byte undefined at
    // depth 24), excluded areas black. Only a BGRA output reads the alpha: a picture converted to
    // YUV here never does, and the pass over the whole picture cost 0.6 ms a frame (4 % of a core
    // at 60 frames a second). A change of output format reads the whole picture again, so no
    // segment carries undefined bytes into a BGRA picture.
    void finishPixels(ImageSegment& segment, const std::vector<CaptureRect>& areas)
    {
        const bool opaque = imageDepth != 32 && config.pixelFormat == PixelFormat::Bgra;
        auto* px = reinterpret_cast<uint32_t*>(segment.data);
        for (const CaptureRect& a : areas) {
            if (!opaque) {
                break;
            }
            const int x = int(a.x), w = int(a.width);
            if (w == srcW) {
                setOpaque(px + size_t(a.y) * size_t(srcW), size_t(w) * size_t(a.height));
                continue;
            }
            for (int y = int(a.y); y < int(a.y + a.height); ++y) {
                setOpaque(px + size_t(y) * size_t(srcW) + size_t(x), size_t(w));
            }
        }
        for (const CaptureRect& a : areas) {
            for (const CaptureRect& excluded : exclusions) {
                const CaptureRect r = intersectRects(excluded, a);
                if (r.isEmpty()) {
                    continue;
                }
                const int x0 = std::max(0, int(r.x)), y0 = std::max(0, int(r.y));
                const int x1 = std::min(srcW, int(std::ceil(r.x + r.width)));
                const int y1 = std::min(srcH, int(std::ceil(r.y + r.height)));
                if (composing) {
                    composeUnder(segment, { double(x0), double(y0), double(x1 - x0), double(y1 - y0) });
                    continue;
                }
                for (int y = y0; y < y1; ++y) {
                    std::fill(px + size_t(y) * srcW + x0, px + size_t(y) * srcW + x1, 0xff000000u);
                }
            }
        }
    }

    // Draws the pointer's cursor image (premultiplied ARGB) over the picture; where it was drawn.
    std::optional<CaptureRect> drawCursor(ImageSegment& segment)
    {
        if (!conn->hasXfixes() || !pointer) {
            return std::nullopt;
        }
        xcb_connection_t* c = conn->get();
        auto image = takeReply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
        if (!image) {
            return std::nullopt;
        }
        const uint32_t* cursor = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        const int left = int(pointer->x) - image->xhot;
        const int top = int(pointer->y) - image->yhot;
        auto* px = reinterpret_cast<uint32_t*>(segment.data);
        for (int cy = 0; cy < image->height; ++cy) {
            const int y = top + cy;
            if (y < 0 || y >= srcH) {
                continue;
            }
            for (int cx = 0; cx < image->width; ++cx) {
                const int x = left + cx;
                if (x < 0 || x >= srcW) {
                    continue;
                }
                const uint32_t s = cursor[size_t(cy) * image->width + cx];
                const uint32_t a = s >> 24;
                if (a == 0) {
                    continue;
                }
                uint32_t& d = px[size_t(y) * srcW + x];
                uint32_t out = 0xff000000u;
                for (int shift = 0; shift < 24; shift += 8) {
                    const uint32_t sc = (s >> shift) & 0xff;
                    const uint32_t dc = (d >> shift) & 0xff;
                    out |= std::min<uint32_t>(255, sc + dc * (255 - a) / 255) << shift;
                }
                d = out;
            }
        }
        const CaptureRect drawn
            = intersectRects({ double(left), double(top), double(image->width), double(image->height) },
                { 0, 0, double(srcW), double(srcH) });
        return drawn.isEmpty() ? std::nullopt : std::optional<CaptureRect>(drawn);
    }
};

X11CaptureStream::X11CaptureStream(std::string displayName, ContentFilter filter,
    StreamConfiguration configuration, StopHandler onStop, ScreenCapture::SystemAudioMaker audioMaker)
    : displayName_(std::move(displayName))
    , filter_(std::move(filter))
    , configuration_(std::move(configuration))
    , onStop_(std::move(onStop))
    , audioMaker_(std::move(audioMaker))
{
}

X11CaptureStream::~X11CaptureStream()
{
    stop();
    if (thread_.joinable()) {
        // Destroyed from its own stop handler: the thread touches nothing after that call.
        thread_.detach();
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void X11CaptureStream::addOutput(StreamOutputType type, SampleHandler handler)
{
    std::lock_guard lock(mutex_);
    switch (type) {
    case StreamOutputType::screen:
        screenHandler_ = std::move(handler);
        return;
    case StreamOutputType::audio:
        audioHandler_ = std::move(handler);
        hasAudioOutput_ = true;
        return;
    case StreamOutputType::microphone:
        break;
    }
    throw CaptureError(
        CaptureError::Kind::unsupportedHere, "microphone output is not offered by X11 capture");
}

void X11CaptureStream::removeOutput(StreamOutputType type)
{
    std::lock_guard lock(mutex_);
    if (type == StreamOutputType::screen && screenHandler_) {
        screenHandler_ = nullptr;
        return;
    }
    if (type == StreamOutputType::audio && hasAudioOutput_) {
        audioHandler_ = nullptr;
        hasAudioOutput_ = false;
        return;
    }
    throw CaptureError(CaptureError::Kind::invalidArgument, "no such stream output");
}

void X11CaptureStream::start()
{
    if (captureThread_ == std::this_thread::get_id()) {
        throw CaptureError(
            CaptureError::Kind::invalidArgument, "a stream cannot be started from its own thread");
    }
    std::lock_guard control(controlMutex_);
    if (running_) {
        return;
    }
    if (thread_.joinable()) {
        thread_.join(); // an earlier run that ended on its own
    }
    auto session = std::make_unique<Session>();
    {
        std::lock_guard lock(mutex_);
        session->filter = filter_;
        session->config = configuration_;
        settingsChanged_ = false;
    }
    session->conn = XcbConnection::open(displayName_);
    if (!session->conn) {
        throw CaptureError(CaptureError::Kind::needsRestart, "the X display does not open");
    }
    if (session->conn->rootBitsPerPixel() != 32 || !session->conn->imageLsbFirst()) {
        throw CaptureError(
            CaptureError::Kind::unsupportedHere, "the X display does not use 32-bit BGRX pixels");
    }
    if (!session->conn->hasDamage() || !session->conn->hasXfixes()) {
        throw CaptureError(
            CaptureError::Kind::unsupportedHere, "the X display lacks the DAMAGE or XFIXES extension");
    }
    session->useShm = session->conn->hasShm();
    session->setUp();
    if (wakeFd_ < 0) {
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            throw CaptureError(CaptureError::Kind::transient, "no event descriptor for the capture thread");
        }
    }
    stopRequested_ = false;
    running_ = true;
    const StreamConfiguration configuration = session->config;
    const ContentFilter filter = session->filter;
    thread_ = std::thread([this, s = session.release()]() mutable { run(std::unique_ptr<Session>(s)); });
    startAudio(configuration, filter);
}

void X11CaptureStream::startAudio(const StreamConfiguration& configuration, const ContentFilter& filter)
{
    if (!configuration.capturesAudio || !audioMaker_ || audio_) {
        return;
    }
    SystemAudioCaptureOptions options;
    options.sampleRate = configuration.sampleRate;
    options.channelCount = configuration.channelCount;
    // Some applications' windows only: what those applications play only.
    if (filter.kind == ContentFilter::Kind::display && filter.includedProcessIds)
        options.processIds = *filter.includedProcessIds;
    try {
        audio_ = audioMaker_(options);
        if (!audio_) {
            return; // no sound server: pictures only
        }
        audio_->start([this](const std::shared_ptr<AudioPcmBuffer>& buffer, int64_t presentationTimeNs) {
            audioThread_ = std::this_thread::get_id();
            SampleHandler handler;
            {
                std::lock_guard lock(mutex_);
                handler = audioHandler_;
            }
            if (!handler) {
                return;
            }
            CaptureSample sample;
            sample.audioBuffer = buffer;
            sample.presentationTimeNs = presentationTimeNs;
            try {
                handler(sample, StreamOutputType::audio);
            } catch (...) {
                // A consumer's fault must not end the recording.
            }
        });
    } catch (const CaptureError&) {
        audio_.reset(); // the output has no monitor, or the server refused: pictures only
    }
}

void X11CaptureStream::stop()
{
    stopRequested_ = true;
    wake();
    if (captureThread_ == std::this_thread::get_id() || audioThread_ == std::this_thread::get_id()) {
        return; // from a handler: the threads end after it
    }
    std::lock_guard control(controlMutex_);
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void X11CaptureStream::wake()
{
    if (const int fd = wakeFd_.load(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd, &one, sizeof one);
    }
}

void X11CaptureStream::updateConfiguration(const StreamConfiguration& configuration)
{
    validateStreamConfiguration(configuration);
    {
        std::lock_guard lock(mutex_);
        configuration_ = configuration;
        settingsChanged_ = true;
    }
    wake();
}

void X11CaptureStream::updateContentFilter(const ContentFilter& filter)
{
    bool otherSound = false;
    StreamConfiguration configuration;
    {
        std::lock_guard lock(mutex_);
        otherSound = filter.includedProcessIds != filter_.includedProcessIds;
        filter_ = filter;
        configuration = configuration_;
        settingsChanged_ = true;
    }
    wake();
    // The sound follows the applications the picture shows (not from the sound's own thread).
    if (!otherSound || audioThread_ == std::this_thread::get_id())
        return;
    std::lock_guard control(controlMutex_);
    if (!audio_)
        return;
    audio_->stop();
    audio_.reset();
    startAudio(configuration, filter);
}

void X11CaptureStream::deliver(const CaptureSample& sample)
{
    SampleHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = screenHandler_;
    }
    if (!handler) {
        return;
    }
    try {
        handler(sample, StreamOutputType::screen);
    } catch (...) {
        // A consumer's fault must not end the capture thread.
    }
}

void X11CaptureStream::run(std::unique_ptr<Session> s)
{
    captureThread_ = std::this_thread::get_id();
    xcb_connection_t* c = s->conn->get();
    const int xfd = xcb_get_file_descriptor(c);
    int64_t lastFrameNs = INT64_MIN / 2;
    int64_t nextPointerPollNs = 0;

    auto interval
        = [&s]() { return std::max<int64_t>(s->config.minimumFrameInterval.count(), fastestIntervalNs); };

    auto capture = [&](int64_t now) {
        if (s->filter.kind == ContentFilter::Kind::window && !s->windowMapped) {
            s->damaged = false;
            return;
        }
        if (s->filter.kind == ContentFilter::Kind::display && !s->refreshDisplayFrame()) {
            return;
        }
        s->collectDamage();
        if (s->fullDirty) {
            s->pendingDirty.assign(1, CaptureRect { 0, 0, double(s->srcW), double(s->srcH) });
            s->fullDirty = false;
        }
        s->damaged = false;
        if (s->pendingDirty.empty() || s->srcW <= 0 || s->srcH <= 0) {
            return; // damage elsewhere on the screen
        }
        if (!s->ring || s->ring->width() != s->srcW || s->ring->height() != s->srcH) {
            s->ring = std::make_shared<SegmentRing>(s->srcW, s->srcH, s->config.queueDepth + 1);
        }
        if (s->exclusionsDirty) {
            // What was blanked and what is blanked now both change in every picture.
            std::vector<CaptureRect> moved = s->exclusions;
            s->refreshExclusions();
            moved.insert(moved.end(), s->exclusions.begin(), s->exclusions.end());
            s->ring->noteChanged(moved);
        }
        ImageSegment* segment = s->ring->acquire(*s->conn, s->useShm);
        if (!segment) {
            ++dropped_;
            s->damaged = true; // keep the dirty areas for the next picture
            return;
        }
        auto ring = s->ring;
        auto giveBack = [ring, segment]() { ring->release(segment); };
        // The segment holds an older picture: only what changed since then (and its old cursor)
        // is read again.
        s->ring->noteChanged(s->pendingDirty);
        std::vector<CaptureRect> changed = segment->stale;
        if (segment->cursor) {
            changed.push_back(*segment->cursor);
        }
        const std::vector<CaptureRect> areas = segment->filled
            ? areasToRead(changed, s->srcW, s->srcH)
            : std::vector<CaptureRect> { { 0, 0, double(s->srcW), double(s->srcH) } };
        if (!s->readImage(*segment, areas, *s->ring)) {
            segment->filled = false;
            giveBack();
            if (!s->failure) {
                s->damaged = true;
            }
            return;
        }
        for (const CaptureRect& a : areas) {
            copied_ += uint64_t(a.width) * uint64_t(a.height);
        }
        segment->filled = true;
        segment->stale.clear();
        segment->cursor.reset();
        s->finishPixels(*segment, areas);
        if (s->config.showsCursor) {
            s->pointer = s->queryPointer();
            segment->cursor = s->drawCursor(*segment);
        }

        // Crop and placement in the output picture.
        const CaptureRect crop = effectiveCrop(s->config, s->srcW, s->srcH);
        if (crop.isEmpty()) {
            giveBack();
            s->pendingDirty.clear();
            return;
        }
        ContentPlacement place;
        PixelBuffer::Ptr picture;
        const PixelPlane plane { segment->data, s->srcW * 4, s->srcW, s->srcH };
        const bool whole = int(crop.width) == s->srcW && int(crop.height) == s->srcH;
        const bool nativeSize
            = s->config.width == 0 || (s->config.width == s->srcW && s->config.height == s->srcH);
        if (s->config.pixelFormat == PixelFormat::Bgra && whole && nativeSize) {
            // The segment itself is the picture; it returns to the ring when the last holder lets go.
            place = { s->srcW, s->srcH, 1 };
            picture = PixelBuffer::wrap(s->srcW, s->srcH, PixelFormat::Bgra, { plane }, giveBack);
            if (!picture) {
                giveBack();
                return;
            }
        } else {
            auto source = PixelBuffer::wrap(s->srcW, s->srcH, PixelFormat::Bgra, { plane }, [] {});
            const auto result = source ? s->composer.compose(*source, s->config, crop, picture, place)
                                       : OutputComposer::Result::failed;
            giveBack();
            if (result == OutputComposer::Result::dropped) {
                ++dropped_;
                s->damaged = true;
                return;
            }
            if (result != OutputComposer::Result::ok) {
                return;
            }
        }

        FrameInfo info;
        info.status = FrameStatus::complete;
        info.contentRect = { 0, 0, crop.width, crop.height };
        info.scaleFactor = place.scale;
        // X11 has no compositor that stamps when a picture reached the screen: no display time.
        info.dirtyRects = dirtyRectsInPicture(s->pendingDirty, crop, place.scale);
        s->pendingDirty.clear();
        if (s->pointer) {
            info.cursorPosition = s->pointer;
        }
        CaptureSample sample;
        sample.imageBuffer = std::move(picture);
        sample.presentationTimeNs = now;
        sample.info = std::move(info);
        deliver(sample);
    };

    while (!stopRequested_ && !s->failure) {
        // Settings given since the last round.
        bool changed = false;
        ContentFilter filter;
        StreamConfiguration config;
        {
            std::lock_guard lock(mutex_);
            if (settingsChanged_) {
                changed = true;
                settingsChanged_ = false;
                filter = filter_;
                config = configuration_;
            }
        }
        if (changed) {
            s->config = config;
            s->fullDirty = true;
            s->damaged = true;
            if (!(filter == s->filter)) {
                s->tearDown();
                s->filter = filter;
                try {
                    s->setUp();
                } catch (const CaptureError& e) {
                    s->failure = e;
                    break;
                }
            }
        }

        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            s->handleEvent(event);
            std::free(event);
        }
        if (s->conn->hasError()) {
            s->failure = CaptureError(CaptureError::Kind::needsRestart, "the X display connection was lost");
            break;
        }
        if (s->failure) {
            break;
        }

        const int64_t now = monotonicNs();
        // Windows under the excepted ones report no damage on the screen: read them again a few
        // times a second.
        if (s->composing && now >= s->nextComposeNs) {
            for (const CaptureRect& r : s->exclusions)
                s->addDirty(r);
            s->nextComposeNs = now + composeEveryNs;
        }
        if (s->config.showsCursor && now >= nextPointerPollNs) {
            s->pollPointer();
            nextPointerPollNs = now + interval();
        }
        if (s->damaged && now - lastFrameNs >= interval()) {
            capture(now);
            lastFrameNs = now;
        }
        if (s->failure) {
            break;
        }

        // Events read while waiting for replies are already queued: handle them before sleeping.
        bool queued = false;
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
            s->handleEvent(event);
            std::free(event);
            queued = true;
        }
        int64_t waitNs = idleWaitNs;
        if (s->damaged) {
            waitNs = std::min(waitNs, lastFrameNs + interval() - monotonicNs());
        }
        if (s->config.showsCursor) {
            waitNs = std::min(waitNs, nextPointerPollNs - monotonicNs());
        }
        if (s->composing) {
            waitNs = std::min(waitNs, s->nextComposeNs - monotonicNs());
        }
        if (queued) {
            waitNs = 0;
        }
        waitNs = std::max<int64_t>(waitNs, 0);
        pollfd fds[2] = { { xfd, POLLIN, 0 }, { wakeFd_, POLLIN, 0 } };
        const timespec timeout { time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000) };
        if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) {
            uint64_t drained = 0;
            [[maybe_unused]] auto n = read(wakeFd_, &drained, sizeof drained);
        }
    }

    const std::optional<CaptureError> failure = s->failure;
    if (!s->conn->hasError()) {
        s->tearDown();
    }
    s.reset(); // closes the connection; pictures still held keep their segments
    StopHandler onStop;
    if (failure && !stopRequested_) {
        std::lock_guard lock(mutex_);
        onStop = onStop_;
    }
    running_ = false;
    // Nothing of `this` is touched after the stop handler: it may destroy the stream.
    if (onStop) {
        try {
            onStop(*failure);
        } catch (...) {
        }
    }
}

} // namespace kovra::platform
