// Where the hidden windows lie in each picture. Their places are asked inside the same server grab
// as the image read, so a window that moves, maps or changes hands is filled where the image has
// it: read before, with the image after, a move landing between the two left it readable at its
// new place. The grab spans requests only, never a wait for a reply.
#include "platform/hidden_windows.h"
#include "platform/x11/x11_capture_session.h"
#include "platform/x11/x11_segment_ring.h"

#include <algorithm>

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
        hiddenChains.push_back(std::move(chain));
    }
    hiddenChainsKnown = true;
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
            frame.x -= srcX;
            frame.y -= srcY;
            noteHiddenPlace(chain.holders.back(), frame);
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

void X11CaptureStream::Session::noteHiddenPlace(xcb_window_t top, const CaptureRect& frame)
{
    lastPlaceOf[top] = frame;
    auto& places = visited[top];
    if (places.empty() || !(places.back() == frame))
        places.push_back(frame);
    boundPlaces(places);
}

std::vector<CaptureRect> X11CaptureStream::Session::stillTaintedPlaces()
{
    // Where each window lay from the picture before the last one to this one: the damage read for
    // this picture is of that time, and what a hidden window drew there is not another's drawing.
    std::vector<xcb_window_t> tops;
    for (const Places* places : { &tainted, &visited, &visitedBefore })
        for (const auto& [top, rects] : *places)
            tops.push_back(top);
    std::vector<CaptureRect> all;
    for (xcb_window_t top : tops) {
        std::vector<CaptureRect> lay = visitedBefore[top];
        lay.insert(lay.end(), visited[top].begin(), visited[top].end());
        auto& still = tainted[top];
        still = stillTainted(still, lastDamage, lay, { 0, 0, double(srcW), double(srcH) });
        boundPlaces(still);
        all.insert(all.end(), still.begin(), still.end());
    }
    std::erase_if(tainted, [](const auto& entry) { return entry.second.empty(); });
    lastDamage.clear();
    visitedBefore = std::move(visited);
    visited.clear();
    std::erase_if(visitedBefore, [](const auto& entry) { return entry.second.empty(); });
    return all;
}

void X11CaptureStream::Session::forgetShownTaint()
{
    xcb_connection_t* c = conn->get();
    for (auto it = tainted.begin(); it != tainted.end();) {
        if (isHiddenTop(it->first)) {
            ++it;
            continue;
        }
        auto attrs = takeReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, it->first), nullptr));
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) {
            visited.erase(it->first);
            visitedBefore.erase(it->first);
            it = tainted.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace kovra::platform
