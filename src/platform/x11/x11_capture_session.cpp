#include "platform/x11/x11_capture_session.h"

#include "platform/hidden_windows.h"
#include "platform/x11/x11_desktop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

namespace kovra::platform {

using namespace x11;

namespace {

constexpr int cursorMargin = 32; // around the pointer, when the cursor image is not known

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

void X11CaptureStream::Session::setUp()
{
    xcb_connection_t* c = conn->get();
    if (filter.kind == ContentFilter::Kind::display) {
        const auto frame = displayFrame(*conn, filter.displayId);
        if (!frame) {
            throw CaptureError(
                CaptureError::Kind::sourceGone, "display " + std::to_string(filter.displayId) + " not found");
        }
        drawable = conn->root();
        srcX = int(frame->x);
        srcY = int(frame->y);
        srcW = int(frame->width);
        srcH = int(frame->height);
        // Window changes move the blanked-out areas and the hidden windows' places.
        watchTopLevels();
    } else {
        // Changes are asked for before the state is read: a map or resize between the two
        // would otherwise never be heard of (an unmapped window sends no frames until mapped).
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, filter.windowId, XCB_CW_EVENT_MASK, &mask);
        auto geom = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, filter.windowId), nullptr));
        auto attrs = takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, filter.windowId), nullptr));
        if (!geom || !attrs) {
            throw CaptureError(
                CaptureError::Kind::sourceGone, "window " + std::to_string(filter.windowId) + " not found");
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
        tainted.erase(ownPicture);
        visited.erase(ownPicture);
        visitedBefore.erase(ownPicture);
        // Keep the window's own picture even where others cover it. Redirected in the grab that
        // learns where the hidden windows lie: what of them the new picture copies is known.
        placeOf.clear();
        windowTop = topLevelOf(drawable);
        pickUpHidden();
        walkHiddenChains();
        std::vector<xcb_window_t> tops { windowTop };
        for (const HiddenChain& chain : hiddenChains)
            if (!chain.holders.empty())
                tops.push_back(chain.holders.back());
        xcb_translate_coordinates_cookie_t where {};
        watchTops(tops, [&] {
            if (conn->hasComposite())
                xcb_composite_redirect_window(c, drawable, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            where = xcb_translate_coordinates(c, drawable, conn->root(), 0, 0);
        });
        auto origin = takeReply(xcb_translate_coordinates_reply(c, where, nullptr));
        const auto top = placeOf.find(windowTop);
        if (origin && top != placeOf.end())
            offsetInTop = { origin->dst_x - top->second.x, origin->dst_y - top->second.y };
        taintCopiedPicture();
        if (conn->hasComposite()) {
            pixmapBorder = geom->border_width;
            if (windowMapped)
                nameWindowPixmap();
        }
    }
    // Damage read before is of another drawable (or lost with the old damage): none clears taint.
    lastDamage.clear();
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

bool X11CaptureStream::Session::refreshDisplayFrame()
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

void X11CaptureStream::Session::nameWindowPixmap()
{
    xcb_connection_t* c = conn->get();
    releaseWindowPixmap();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (auto* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, drawable, pixmap))) {
        std::free(error); // not viewable: the window is read directly until it maps
        return;
    }
    windowPixmap = pixmap;
}

void X11CaptureStream::Session::releaseWindowPixmap()
{
    if (windowPixmap) {
        xcb_free_pixmap(conn->get(), windowPixmap);
        windowPixmap = 0;
    }
}

void X11CaptureStream::Session::tearDown()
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
    if (filter.kind == ContentFilter::Kind::display) {
        const uint32_t none = 0; // a window capture after it hears of its own windows only
        xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &none);
    }
    setComposing(false);
    xcb_flush(c);
}

void X11CaptureStream::Session::addDirty(const CaptureRect& r)
{
    const CaptureRect clipped = intersectRects(r, { 0, 0, double(srcW), double(srcH) });
    if (!clipped.isEmpty()) {
        pendingDirty.push_back(clipped);
        damaged = true;
    }
}

void X11CaptureStream::Session::handleEvent(xcb_generic_event_t* event)
{
    if (!fromServer(event))
        return; // another client's copy: no window moved, nothing was drawn
    const uint8_t type = event->response_type & 0x7f;
    if (conn->hasDamage() && type == conn->damageEventBase() + XCB_DAMAGE_NOTIFY) {
        damaged = true;
        return;
    }
    switch (type) {
    case XCB_CONFIGURE_NOTIFY: {
        // A window manager's own notice to its program (sent, not the server's): root
        // coordinates and the border the program asked for, which the manager took away. Read as
        // the window's, the picture was read past its pixmap's edge and every read was refused.
        if (event->response_type & 0x80)
            break;
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        // A root child's change is heard from the root, or (a window capture's) from itself.
        const CaptureRect frame { double(e->x), double(e->y), double(e->width) + 2.0 * e->border_width,
            double(e->height) + 2.0 * e->border_width };
        if (e->event == conn->root()
            || (e->event == e->window && e->window != drawable && placeOf.contains(e->window)))
            moveTop(e->window, frame);
        else if (e->window == drawable && drawable == windowTop)
            placeOf[drawable] = frame; // where the captured window lies, no visit
        if (filter.kind == ContentFilter::Kind::window && e->window == drawable) {
            if (e->width != srcW || e->height != srcH) {
                srcW = e->width;
                srcH = e->height;
                fullDirty = true;
                damaged = true;
                if (windowPixmap && conn->hasComposite()) {
                    taintCopiedPicture();
                    nameWindowPixmap();
                }
            }
            pixmapBorder = e->border_width;
        } else {
            exclusionsDirty = true;
        }
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
        const xcb_window_t w = e->window;
        // Heard from the window itself (and from the root too when it is a root child).
        if (filter.kind == ContentFilter::Kind::window && w == drawable && e->event == drawable) {
            windowMapped = true;
            if (conn->hasComposite()) {
                taintCopiedPicture();
                nameWindowPixmap();
            }
            fullDirty = true;
            damaged = true;
        }
        moveTop(w, placeOf.contains(w) ? std::optional(placeOf[w]) : std::nullopt);
        exclusionsDirty = true;
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window;
        if (filter.kind == ContentFilter::Kind::window && w == drawable) {
            windowMapped = false;
            releaseWindowPixmap();
        }
        // What an unmapped window showed stays where nothing draws again.
        moveTop(w, placeOf.contains(w) ? std::optional(placeOf[w]) : std::nullopt);
        exclusionsDirty = true;
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const xcb_window_t w = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
        if (filter.kind == ContentFilter::Kind::window && w == drawable) {
            failure = CaptureError(CaptureError::Kind::sourceGone, "the captured window was closed");
        }
        moveTop(w, std::nullopt);
        exclusionsDirty = true;
        break;
    }
    case XCB_CREATE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_create_notify_event_t*>(event);
        if (e->parent == conn->root())
            placeOf[e->window] = { double(e->x), double(e->y), double(e->width) + 2.0 * e->border_width,
                double(e->height) + 2.0 * e->border_width };
        exclusionsDirty = true;
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
        if (e->parent != conn->root()) {
            moveTop(e->window, std::nullopt); // no longer a root child
        } else {
            // The event gives no size: asked (rare: a window manager letting a window go).
            xcb_connection_t* c = conn->get();
            auto g = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, e->window), nullptr));
            if (g)
                moveTop(e->window,
                    CaptureRect { double(e->x), double(e->y), double(g->width) + 2.0 * g->border_width,
                        double(g->height) + 2.0 * g->border_width });
        }
        exclusionsDirty = true;
        break;
    }
    case XCB_GRAVITY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_gravity_notify_event_t*>(event);
        if (const auto place = placeOf.find(e->window); place != placeOf.end())
            moveTop(e->window,
                CaptureRect { double(e->x), double(e->y), place->second.width, place->second.height });
        exclusionsDirty = true;
        break;
    }
    case XCB_CIRCULATE_NOTIFY:
        exclusionsDirty = true;
        break;
    default:
        break;
    }
}

void X11CaptureStream::Session::refreshExclusions()
{
    exclusionsDirty = false;
    exclusions.clear();
    leftOutTopLevels.clear();
    const auto isHidden
        = [this](uint32_t id) { return std::find(hidden.begin(), hidden.end(), id) != hidden.end(); };
    const CaptureRect picture { 0, 0, double(srcW), double(srcH) };
    if (filter.kind == ContentFilter::Kind::window)
        return; // hidden windows only (placeHidden)
    std::vector<uint32_t> excepted;
    for (uint32_t id : filter.exceptedWindowIds) {
        if (isHidden(id))
            continue; // filled, never composed under
        excepted.push_back(id);
        if (const xcb_window_t top = topLevelOf(id); top && top != id)
            leftOutTopLevels.push_back(top);
    }
    if (!filter.includedProcessIds && excepted.empty())
        return;
    std::vector<StackedWindow> frontToBack;
    const auto listed = listTopLevelWindows(*conn, false);
    // Excepted windows the window manager does not list (override-redirect covers) lie on top.
    for (uint32_t id : excepted) {
        const bool inList = std::any_of(
            listed.begin(), listed.end(), [id](const TopLevelWindow& w) { return w.info.windowId == id; });
        if (auto w = inList ? std::nullopt : describeWindow(*conn, id); w && w->info.isOnScreen) {
            frontToBack.push_back(StackedWindow {
                { w->info.frame.x - srcX, w->info.frame.y - srcY, w->info.frame.width, w->info.frame.height },
                false });
        }
    }
    for (const TopLevelWindow& w : listed) {
        if (isHidden(w.info.windowId))
            continue;
        const bool isExcepted
            = std::find(excepted.begin(), excepted.end(), w.info.windowId) != excepted.end();
        const bool otherApp = filter.includedProcessIds && w.processId > 0
            && std::find(filter.includedProcessIds->begin(), filter.includedProcessIds->end(), w.processId)
                == filter.includedProcessIds->end();
        frontToBack.push_back(StackedWindow {
            { w.info.frame.x - srcX, w.info.frame.y - srcY, w.info.frame.width, w.info.frame.height },
            !isExcepted && !otherApp });
    }
    exclusions = blankedAreas(frontToBack, picture);
    // Composed from the moment a window is excepted, mapped or not: a window's backing starts as
    // a copy of the screen, so windows redirected after an excepted cover drew would show it.
    setComposing(!filter.includedProcessIds && conn->hasComposite());
}

bool X11CaptureStream::Session::pickUpHidden()
{
    const uint64_t now = HiddenWindows::generation();
    if (hiddenRead && now == hiddenGeneration)
        return false;
    const bool had = !hidden.empty();
    hiddenRead = true;
    hiddenGeneration = now;
    hidden = HiddenWindows::ids();
    hiddenChainsKnown = false;
    if (hidden.empty() && !had)
        return false;
    exclusionsDirty = true;
    return true;
}

std::vector<CaptureRect> X11CaptureStream::Session::followExclusions()
{
    if (!exclusionsDirty)
        return {};
    std::vector<CaptureRect> moved = exclusions;
    refreshExclusions();
    moved.insert(moved.end(), exclusions.begin(), exclusions.end());
    if (ring)
        ring->noteChanged(moved);
    for (const CaptureRect& r : moved)
        addDirty(r);
    return moved;
}

void X11CaptureStream::Session::handleQueuedEvents()
{
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn->get())) {
        handleEvent(event);
        std::free(event);
    }
}

xcb_window_t X11CaptureStream::Session::topLevelOf(xcb_window_t window)
{
    xcb_connection_t* c = conn->get();
    for (int depth = 0; depth < 16 && window; ++depth) {
        auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return 0;
        if (tree->parent == conn->root() || !tree->parent)
            return window;
        window = tree->parent;
    }
    return 0;
}

bool X11CaptureStream::Session::leftOut(xcb_window_t window) const
{
    const auto in
        = [window](const auto& list) { return std::find(list.begin(), list.end(), window) != list.end(); };
    return in(filter.exceptedWindowIds) || in(hidden) || in(leftOutTopLevels)
        || std::any_of(hiddenChains.begin(), hiddenChains.end(), [window](const HiddenChain& chain) {
               return !chain.holders.empty() && chain.holders.back() == window;
           });
}

void X11CaptureStream::Session::setComposing(bool on)
{
    composing = on;
    if (on == subwindowsRedirected)
        return;
    xcb_connection_t* c = conn->get();
    if (on) {
        xcb_composite_redirect_subwindows(c, conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // A window's new backing starts as a copy of the screen, where excepted windows already
        // shown lie on top: every other window is asked to draw itself again. With none shown yet
        // the copies are right, and cleared ones would be blank until their clients draw.
        if (!exclusions.empty())
            exposeBelow(conn->root(), 0);
    } else
        xcb_composite_unredirect_subwindows(c, conn->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
    subwindowsRedirected = on;
    nextComposeNs = 0;
}

void X11CaptureStream::Session::exposeBelow(xcb_window_t parent, int depth)
{
    constexpr int maxDepth = 4;
    xcb_connection_t* c = conn->get();
    auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
    if (!tree || depth > maxDepth)
        return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = std::min(xcb_query_tree_children_length(tree.get()), 512);
    for (int i = 0; i < count; ++i) {
        if (leftOut(children[i]))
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

void X11CaptureStream::Session::place(
    ImageSegment& segment, const uint8_t* from, size_t available, int x, int y, int w, int h) const
{
    const size_t rowBytes = size_t(w) * 4;
    for (int row = 0; row < h && size_t(row + 1) * rowBytes <= available; ++row)
        std::memcpy(segment.data + (size_t(y + row) * size_t(srcW) + size_t(x)) * 4,
            from + size_t(row) * rowBytes, rowBytes);
}

void X11CaptureStream::Session::composeUnder(ImageSegment& segment, const CaptureRect& area)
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
            place(segment, xcb_get_image_data(reply.get()), size_t(xcb_get_image_data_length(reply.get())), x,
                y, w, h);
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
        if (leftOut(w))
            continue;
        auto attrs = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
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

std::optional<CapturePoint> X11CaptureStream::Session::queryPointer()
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

void X11CaptureStream::Session::pollPointer()
{
    const auto now = queryPointer();
    if (now == pointer) {
        return;
    }
    for (const auto& p : { pointer, now }) {
        if (p) {
            addDirty({ p->x - cursorMargin, p->y - cursorMargin, 2.0 * cursorMargin, 2.0 * cursorMargin });
        }
    }
    pointer = now;
}

void X11CaptureStream::Session::collectDamage()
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
        const CaptureRect r { double(rects[i].x), double(rects[i].y), double(rects[i].width),
            double(rects[i].height) };
        addDirty({ r.x - srcX, r.y - srcY, r.width, r.height });
        lastDamage.push_back(r); // a window's own coordinates for a window capture
    }
    if (lastDamage.size() > 4096)
        lastDamage.clear(); // pictures kept failing: what was tainted stays so a while longer
}

bool X11CaptureStream::Session::readImage(ImageSegment& segment, const std::vector<CaptureRect>& areas,
    SegmentRing& ring, const std::function<void()>& afterRequests)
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
    if (afterRequests)
        afterRequests();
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
            copyRows(scratch->data + r.offset, size_t(r.w) * size_t(r.h) * 4, segment, r.x, r.y, r.w, r.h);
        }
    }
    return ok;
}

void X11CaptureStream::Session::copyRows(
    const uint8_t* from, size_t available, ImageSegment& segment, int x, int y, int w, int h) const
{
    const size_t rowBytes = size_t(w) * 4;
    for (int row = 0; row < h && size_t(row + 1) * rowBytes <= available; ++row) {
        std::memcpy(segment.data + (size_t(y + row) * size_t(srcW) + size_t(x)) * 4,
            from + size_t(row) * rowBytes, rowBytes);
    }
}

void X11CaptureStream::Session::noteReadError(xcb_generic_error_t* error)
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

void X11CaptureStream::Session::finishPixels(ImageSegment& segment, const std::vector<CaptureRect>& areas)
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
    // Whole, in every picture: nothing of a hidden window is read into one, nor left in it.
    for (const CaptureRect& r : filled) {
        const int x0 = std::max(0, int(r.x)), y0 = std::max(0, int(r.y));
        const int x1 = std::min(srcW, int(std::ceil(r.x + r.width)));
        const int y1 = std::min(srcH, int(std::ceil(r.y + r.height)));
        for (int y = y0; y < y1; ++y) {
            std::fill(px + size_t(y) * srcW + x0, px + size_t(y) * srcW + x1, HiddenWindows::fill);
        }
    }
}

std::optional<CaptureRect> X11CaptureStream::Session::drawCursor(ImageSegment& segment)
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

} // namespace kovra::platform
