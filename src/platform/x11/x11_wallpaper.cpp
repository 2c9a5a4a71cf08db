// The desktop picture on X11: EWMH desktop windows read from their Composite backing, else the
// root pixmap that wallpaper setters publish in _XROOTPMAP_ID (or ESETROOT_PMAP_ID).
#include "platform/wallpaper.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <xcb/composite.h>

namespace kovra::platform {

namespace {

using namespace x11;

constexpr auto kRepaintWait = std::chrono::milliseconds(150);

// One ZPixmap read of `drawable` at (x, y, w, h) as an RGB32 picture; null when it fails or
// the depth is not the usual 24/32 bits.
QImage readArea(XcbConnection& conn, xcb_drawable_t drawable, int x, int y, int w, int h)
{
    xcb_connection_t* c = conn.get();
    auto reply = takeReply(xcb_get_image_reply(c,
        xcb_get_image(
            c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
        nullptr));
    if (!reply || (reply->depth != 24 && reply->depth != 32) || conn.rootBitsPerPixel() != 32)
        return {};
    const auto length = size_t(xcb_get_image_data_length(reply.get()));
    if (length < size_t(w) * size_t(h) * 4)
        return {};
    QImage image(w, h, QImage::Format_RGB32);
    const uint8_t* data = xcb_get_image_data(reply.get());
    for (int row = 0; row < h; ++row)
        std::memcpy(image.scanLine(row), data + size_t(row) * size_t(w) * 4, size_t(w) * 4);
    return image;
}

class X11Wallpaper final : public Wallpaper {
public:
    explicit X11Wallpaper(std::unique_ptr<XcbConnection> conn)
        : conn_(std::move(conn))
    {
    }

    std::optional<QImage> capture(const QRect& area, std::string* why) override
    {
        std::lock_guard lock(mutex_);
        if (area.isEmpty()) {
            if (why)
                *why = "empty area";
            return std::nullopt;
        }
        if (auto picture = fromDesktopWindows(area))
            return picture;
        if (auto picture = fromRootPixmap(area))
            return picture;
        if (why)
            *why = "no wallpaper window";
        return std::nullopt;
    }

    bool hasComposite() const override { return conn_->hasComposite(); }

private:
    std::optional<QImage> fromDesktopWindows(const QRect& area)
    {
        // Without Composite a desktop window reads only where nothing covers it.
        if (!conn_->hasComposite())
            return std::nullopt;
        std::vector<TopLevelWindow> desktops;
        for (auto& w : listTopLevelWindows(*conn_, false))
            if (w.isDesktop && w.info.isOnScreen)
                desktops.push_back(std::move(w));
        if (desktops.empty())
            return std::nullopt;
        QImage picture(area.size(), QImage::Format_RGB32);
        picture.fill(Qt::black);
        bool any = false;
        xcb_connection_t* c = conn_->get();
        // Back to front, so the frontmost desktop window wins where they overlap.
        for (auto it = desktops.rbegin(); it != desktops.rend(); ++it) {
            const auto& f = it->info.frame;
            const QRect frame(int(f.x), int(f.y), int(f.width), int(f.height));
            const QRect part = frame.intersected(area);
            if (part.isEmpty())
                continue;
            const xcb_window_t id = it->info.windowId;
            // Its new backing starts as a copy of the screen, windows above included: the window
            // is cleared with exposures and given a moment to paint itself again.
            xcb_composite_redirect_window(c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_clear_area(c, 1, id, 0, 0, 0, 0);
            xcb_flush(c);
            std::this_thread::sleep_for(kRepaintWait);
            const QImage read = readArea(
                *conn_, id, part.x() - frame.x(), part.y() - frame.y(), part.width(), part.height());
            xcb_composite_unredirect_window(c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(c);
            if (read.isNull())
                continue;
            for (int row = 0; row < read.height(); ++row)
                std::memcpy(picture.scanLine(part.y() - area.y() + row) + size_t(part.x() - area.x()) * 4,
                    read.constScanLine(row), size_t(read.width()) * 4);
            any = true;
        }
        return any ? std::optional(picture) : std::nullopt;
    }

    std::optional<QImage> fromRootPixmap(const QRect& area)
    {
        for (const char* name : { "_XROOTPMAP_ID", "ESETROOT_PMAP_ID" }) {
            const auto ids = conn_->cardinals(conn_->root(), conn_->atom(name), XCB_ATOM_PIXMAP);
            if (!ids || ids->empty() || (*ids)[0] == 0)
                continue;
            xcb_connection_t* c = conn_->get();
            auto geometry = takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, (*ids)[0]), nullptr));
            if (!geometry)
                continue;
            const QRect part = area.intersected(QRect(0, 0, geometry->width, geometry->height));
            if (part.isEmpty())
                continue;
            QImage read = readArea(*conn_, (*ids)[0], part.x(), part.y(), part.width(), part.height());
            if (!read.isNull())
                return read;
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::unique_ptr<XcbConnection> conn_;
};

} // namespace

std::unique_ptr<Wallpaper> createWallpaper(const std::string& displayName)
{
    auto conn = XcbConnection::open(displayName);
    if (!conn)
        return nullptr;
    return std::make_unique<X11Wallpaper>(std::move(conn));
}

} // namespace kovra::platform
