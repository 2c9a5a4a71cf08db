// Where the hidden windows lie in each picture. Their places are asked inside the same server grab
// as the image read, so a window that moves, maps or changes hands is filled where the image has
// it: read before, with the image after, a move landing between the two left it readable at its
// new place. The grab spans requests only, never a wait for a reply.
#include "platform/hidden_windows.h"
#include "platform/x11/x11_capture_session.h"
#include "platform/x11/x11_segment_ring.h"

#include <algorithm>
#include <functional>

namespace kovra::platform {

using namespace x11;

namespace {

constexpr int maxHolders = 16; // depth of a window under the root that is still followed

} // namespace

void X11CaptureStream::Session::walkHiddenChains()
{
    xcb_connection_t* c = conn->get();
    hiddenChains.clear();
    for (uint32_t id : hidden) {
        HiddenChain chain { id, {} };
        xcb_window_t window = id;
        for (int depth = 0; depth < maxHolders; ++depth) {
            auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
            if (!tree) {
                chain.holders.clear(); // gone (or going): checked again with every picture
                break;
            }
            chain.holders.push_back(window);
            if (tree->parent == conn->root() || !tree->parent)
                break;
            window = tree->parent;
        }
        if (!chain.holders.empty()) {
            auto& ids = heldIds[chain.holders.back()];
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
        hiddenChains.push_back(std::move(chain));
    }
    hiddenChainsKnown = true;
    if (filter.kind == ContentFilter::Kind::window && !placeOf.empty()) { // (the set-up watches its own)
        std::vector<xcb_window_t> unwatched;
        for (const HiddenChain& chain : hiddenChains)
            if (!chain.holders.empty() && !placeOf.contains(chain.holders.back()))
                unwatched.push_back(chain.holders.back());
        if (!unwatched.empty())
            watchTops(unwatched);
    }
    forgetShownTaint();
}

X11CaptureStream::Session::HiddenAsk X11CaptureStream::Session::askHiddenPlaces()
{
    xcb_connection_t* c = conn->get();
    HiddenAsk ask;
    const bool display = filter.kind == ContentFilter::Kind::display;
    for (const HiddenChain& chain : hiddenChains) {
        if (chain.holders.empty()) {
            ask.trees.push_back(xcb_query_tree(c, chain.id)); // still gone?
            ask.places.emplace_back();
            continue;
        }
        for (xcb_window_t w : chain.holders)
            ask.trees.push_back(xcb_query_tree(c, w));
        // A display holds the whole root child. A window's own picture holds a hidden window only
        // when it lies inside it; a window read off the screen holds whatever lies over it.
        const bool inside = !display
            && std::find(chain.holders.begin(), chain.holders.end(), drawable) != chain.holders.end();
        if (!display && windowPixmap && !inside) {
            ask.places.emplace_back();
            continue;
        }
        const xcb_window_t target = inside ? chain.id : chain.holders.back();
        const xcb_window_t relativeTo = display ? conn->root() : drawable;
        ask.places.push_back(HiddenAsk::Place { xcb_get_window_attributes(c, target),
            xcb_get_geometry(c, target), xcb_translate_coordinates(c, target, relativeTo, 0, 0) });
    }
    return ask;
}

std::optional<std::vector<CaptureRect>> X11CaptureStream::Session::takeHiddenPlaces(const HiddenAsk& ask)
{
    xcb_connection_t* c = conn->get();
    const bool display = filter.kind == ContentFilter::Kind::display;
    const CaptureRect picture { 0, 0, double(srcW), double(srcH) };
    bool same = true;
    std::vector<CaptureRect> frames;
    size_t tree = 0;
    for (size_t i = 0; i < hiddenChains.size(); ++i) {
        const HiddenChain& chain = hiddenChains[i];
        // Every holder still has the parent it had, the last one the root.
        if (chain.holders.empty()) {
            same = !takeReply(xcb_query_tree_reply(c, ask.trees[tree++], nullptr)) && same;
        } else {
            for (size_t h = 0; h < chain.holders.size(); ++h) {
                auto reply = takeReply(xcb_query_tree_reply(c, ask.trees[tree++], nullptr));
                const xcb_window_t parent = h + 1 < chain.holders.size() ? chain.holders[h + 1] : conn->root();
                same = reply && reply->parent == parent && same;
            }
        }
        if (!ask.places[i])
            continue;
        const HiddenAsk::Place& place = *ask.places[i];
        auto attrs = takeReply(xcb_get_window_attributes_reply(c, place.attributes, nullptr));
        auto geom = takeReply(xcb_get_geometry_reply(c, place.geometry, nullptr));
        auto where = takeReply(xcb_translate_coordinates_reply(c, place.where, nullptr));
        if (!attrs || !geom || !where || attrs->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        const double border = geom->border_width;
        CaptureRect frame { double(where->dst_x) - border, double(where->dst_y) - border,
            double(geom->width) + 2 * border, double(geom->height) + 2 * border };
        if (display) {
            noteVisit(chain.holders.back(), frame);
            frame.x -= srcX;
            frame.y -= srcY;
        } else if (!windowPixmap) {
            noteVisit(ownPicture, frame); // read off the screen: what it leaves stays there
        }
        if (const CaptureRect r = intersectRects(frame, picture); !r.isEmpty())
            frames.push_back(r);
    }
    if (!same) {
        hiddenChainsKnown = false;
        return std::nullopt;
    }
    return frames;
}

std::vector<CaptureRect> X11CaptureStream::Session::placeHidden(std::vector<CaptureRect> frames)
{
    if (frames == filled)
        return {};
    std::vector<CaptureRect> moved = std::move(filled);
    moved.insert(moved.end(), frames.begin(), frames.end());
    filled = std::move(frames);
    if (ring)
        ring->noteChanged(moved);
    for (const CaptureRect& r : moved)
        addDirty(r);
    return moved;
}

bool X11CaptureStream::Session::isHiddenTop(xcb_window_t window) const
{
    return std::any_of(hiddenChains.begin(), hiddenChains.end(),
        [window](const HiddenChain& chain) { return !chain.holders.empty() && chain.holders.back() == window; });
}

namespace {
// Past this many places a hidden window's record keeps their bounding box: a window dragged
// through many places between two pictures (or over many pictures without another program
// drawing) costs a bounded fill, which covers at least what the places did.
constexpr size_t kMaxHiddenPlaces = 64;

void boundPlaces(std::vector<CaptureRect>& places)
{
    if (places.size() > kMaxHiddenPlaces)
        places.assign(1, SegmentRing::boundingBox(places));
}
} // namespace

void X11CaptureStream::Session::noteVisit(xcb_window_t top, const CaptureRect& frame)
{
    auto& places = visited[top];
    if (std::find(places.begin(), places.end(), frame) == places.end())
        places.push_back(frame);
    boundPlaces(places);
}

void X11CaptureStream::Session::moveTop(xcb_window_t top, std::optional<CaptureRect> to)
{
    // A window read off the screen shows what a hidden window left over it too.
    const bool overWindow = filter.kind == ContentFilter::Kind::window && !windowPixmap && isHiddenTop(top);
    const auto note = [&](const CaptureRect& place) {
        noteVisit(top, place);
        if (const auto over = overWindow ? inWindow(place) : std::nullopt)
            noteVisit(ownPicture, *over);
    };
    if (const auto from = placeOf.find(top); from != placeOf.end())
        note(from->second);
    if (!to) {
        placeOf.erase(top);
        return;
    }
    placeOf[top] = *to;
    note(*to);
}

void X11CaptureStream::Session::watchTops(
    const std::vector<xcb_window_t>& tops, const std::function<void()>& inGrab)
{
    xcb_connection_t* c = conn->get();
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    std::vector<std::pair<xcb_window_t, xcb_get_geometry_cookie_t>> asked;
    xcb_grab_server(c);
    for (xcb_window_t top : tops) {
        xcb_change_window_attributes(c, top, XCB_CW_EVENT_MASK, &mask);
        asked.emplace_back(top, xcb_get_geometry(c, top));
    }
    if (inGrab)
        inGrab();
    xcb_ungrab_server(c);
    xcb_flush(c);
    for (const auto& [window, cookie] : asked)
        if (auto g = takeReply(xcb_get_geometry_reply(c, cookie, nullptr)))
            placeOf[window] = { double(g->x), double(g->y), double(g->width) + 2.0 * g->border_width,
                double(g->height) + 2.0 * g->border_width };
}

void X11CaptureStream::Session::watchTopLevels()
{
    xcb_connection_t* c = conn->get();
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Held from the selection to the last place asked: no move falls between the two unheard of.
    // The one wait inside the grab is for the list of windows, once a set-up.
    xcb_grab_server(c);
    xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &mask);
    auto tree = takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, conn->root()), nullptr));
    std::vector<std::pair<xcb_window_t, xcb_get_geometry_cookie_t>> asked;
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            asked.emplace_back(children[i], xcb_get_geometry(c, children[i]));
    }
    xcb_ungrab_server(c);
    xcb_flush(c);
    placeOf.clear();
    for (const auto& [window, cookie] : asked)
        if (auto g = takeReply(xcb_get_geometry_reply(c, cookie, nullptr)))
            placeOf[window] = { double(g->x), double(g->y), double(g->width) + 2.0 * g->border_width,
                double(g->height) + 2.0 * g->border_width };
}

std::optional<CaptureRect> X11CaptureStream::Session::inWindow(const CaptureRect& frame) const
{
    const CaptureRect picture { 0, 0, double(srcW), double(srcH) };
    const auto top = placeOf.find(windowTop);
    if (top == placeOf.end() || !offsetInTop)
        return picture;
    const double x = top->second.x + offsetInTop->x, y = top->second.y + offsetInTop->y;
    const CaptureRect over = intersectRects({ frame.x - x, frame.y - y, frame.width, frame.height }, picture);
    return over.isEmpty() ? std::nullopt : std::optional(over);
}

void X11CaptureStream::Session::taintCopiedPicture()
{
    for (const HiddenChain& chain : hiddenChains) {
        // One inside the window is part of its picture anyway: filled where it lies.
        if (chain.holders.empty()
            || std::find(chain.holders.begin(), chain.holders.end(), drawable) != chain.holders.end())
            continue;
        if (const auto place = placeOf.find(chain.holders.back()); place != placeOf.end())
            if (const auto over = inWindow(place->second))
                noteVisit(ownPicture, *over);
    }
}

std::vector<CaptureRect> X11CaptureStream::Session::stillTaintedPlaces()
{
    // Where each window lay from the picture before the last one to this one: the damage read for
    // this picture is of that time, and what a hidden window drew there is not another's drawing.
    // Kept in root coordinates over the whole screen, given clipped to this display.
    constexpr CaptureRect everywhere { -32768, -32768, 65536, 65536 };
    // A window capture keeps its own picture's taint only, in its own coordinates.
    const bool display = filter.kind == ContentFilter::Kind::display;
    std::vector<xcb_window_t> tops;
    for (const auto& [top, rects] : tainted)
        if (display == (top != ownPicture))
            tops.push_back(top);
    if (!display && !tainted.contains(ownPicture))
        tops.push_back(ownPicture);
    for (const HiddenChain& chain : hiddenChains)
        if (display && !chain.holders.empty() && !tainted.contains(chain.holders.back()))
            tops.push_back(chain.holders.back());
    const CaptureRect picture { double(srcX), double(srcY), double(srcW), double(srcH) };
    std::vector<CaptureRect> all;
    for (xcb_window_t top : tops) {
        std::vector<CaptureRect> lay;
        for (const Places* places : { &visitedBefore, &visited })
            if (const auto it = places->find(top); it != places->end())
                lay.insert(lay.end(), it->second.begin(), it->second.end());
        auto& still = tainted[top];
        still = stillTainted(still, lastDamage, lay, everywhere);
        boundPlaces(still);
        for (const CaptureRect& r : still)
            if (const CaptureRect c = intersectRects(r, picture); !c.isEmpty())
                all.push_back({ c.x - srcX, c.y - srcY, c.width, c.height });
    }
    std::erase_if(tainted, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(heldIds,
        [this](const auto& entry) { return !tainted.contains(entry.first) && !isHiddenTop(entry.first); });
    lastDamage.clear();
    visitedBefore = std::move(visited);
    visited.clear();
    return all;
}

void X11CaptureStream::Session::forgetShownTaint()
{
    xcb_connection_t* c = conn->get();
    const auto stillHidden = [this](xcb_window_t top) {
        const auto ids = heldIds.find(top);
        return ids != heldIds.end()
            && std::any_of(ids->second.begin(), ids->second.end(),
                [this](uint32_t id) { return std::find(hidden.begin(), hidden.end(), id) != hidden.end(); });
    };
    for (auto it = tainted.begin(); it != tainted.end();) {
        // A window that let a hidden one go (reparented elsewhere) still left that one's pixels.
        if (it->first == ownPicture || isHiddenTop(it->first) || stillHidden(it->first)) {
            ++it;
            continue;
        }
        auto attrs = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, it->first), nullptr));
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) {
            visited.erase(it->first);
            visitedBefore.erase(it->first);
            heldIds.erase(it->first);
            it = tainted.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace kovra::platform
