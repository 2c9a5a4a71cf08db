// Which areas of a captured picture to blank and to read again.
#include "platform/screen_capture_output.h"
#include "platform/x11/x11_capture_stream.h"

#include <algorithm>

namespace kovra::platform {

namespace {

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

std::vector<CaptureRect> stillTainted(const std::vector<CaptureRect>& tainted,
    const std::vector<CaptureRect>& drawn, const std::vector<CaptureRect>& visited, const CaptureRect& picture)
{
    constexpr size_t maxPieces = 32;
    std::vector<CaptureRect> pieces;
    for (const CaptureRect& r : tainted)
        if (const CaptureRect c = intersectRects(r, picture); !c.isEmpty())
            pieces.push_back(c);
    for (const CaptureRect& d : drawn) {
        std::vector<CaptureRect> rest;
        for (const CaptureRect& piece : pieces)
            subtractRect(piece, d, rest);
        pieces = std::move(rest);
    }
    for (const CaptureRect& r : visited)
        if (const CaptureRect c = intersectRects(r, picture); !c.isEmpty()
            && std::find(pieces.begin(), pieces.end(), c) == pieces.end())
            pieces.push_back(c);
    if (pieces.size() <= maxPieces)
        return pieces;
    double x0 = picture.x + picture.width, y0 = picture.y + picture.height, x1 = picture.x, y1 = picture.y;
    for (const CaptureRect& p : pieces) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x + p.width);
        y1 = std::max(y1, p.y + p.height);
    }
    return { { x0, y0, x1 - x0, y1 - y0 } };
}

} // namespace kovra::platform
