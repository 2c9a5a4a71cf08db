// What a hidden window leaves where the window under it never draws again, against a private
// Xvfb: a display capture's session driven picture by picture in the stream's own order, with the
// other client's moves landing at the instants that matter, a window capture whose own picture
// starts as a copy of the screen under a hidden window, and a window no longer hidden.
#include "capture_test_support.h"
#include "platform/hidden_windows.h"
#include "platform/x11/x11_capture_session.h"
#include "platform/x11/x11_screen_capture.h"
#include "support/xvfb_server.h"
#include "x11_painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

using namespace kovra::platform;
using kovra::test::Painter;
using kovra::test::pixelAt;
using kovra::test::SampleCollector;
using kovra::test::XvfbServer;

namespace {

constexpr uint32_t red = 0xff0000;

class X11CaptureTaintTest : public ::testing::Test {
public:
    void SetUp() override
    {
        server_ = std::make_unique<XvfbServer>();
        if (!server_->ok())
            GTEST_SKIP() << "Xvfb did not start";
        painter_ = std::make_unique<Painter>(server_->display());
    }
    void TearDown() override { HiddenWindows::set({}); }

    // A window that never draws again (no background), painted once (mapped first when `map`).
    xcb_window_t silentWindow(int w = 640, int h = 480, bool map = true)
    {
        const xcb_window_t silent = xcb_generate_id(painter_->c());
        const uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_create_window(painter_->c(), XCB_COPY_FROM_PARENT, silent, painter_->root(), 0, 0, uint16_t(w),
            uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP, &none);
        if (map) {
            painter_->map(silent);
            painter_->fill(silent, 0, 0, w, h, 0x00ff00);
        }
        return silent;
    }

    std::unique_ptr<X11CaptureStream::Session> displaySession()
    {
        auto s = std::make_unique<X11CaptureStream::Session>();
        s->conn = kovra::platform::x11::XcbConnection::open(server_->display());
        s->filter = ContentFilter::forDisplay(X11ScreenCapture::open(server_->display())->mainDisplayId());
        s->setUp();
        return s;
    }

    // The events already on the connection, handled as the stream's loop does before a picture.
    static void handleArrived(X11CaptureStream::Session& s)
    {
        xcb_connection_t* c = s.conn->get();
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        s.handleQueuedEvents();
    }

    // One picture's fills, in the stream's order: events handled, damage read, `between` (another
    // client at work), hidden places asked in a grab, the events that came with the answers
    // handled, the taint worked out. A picture whose hidden windows changed hands is taken again,
    // as the stream does.
    static std::vector<CaptureRect> fills(
        X11CaptureStream::Session& s, const std::function<void()>& between = {})
    {
        xcb_connection_t* c = s.conn->get();
        for (int attempt = 0; attempt < 3; ++attempt) {
            handleArrived(s);
            s.collectDamage();
            if (between && attempt == 0)
                between();
            s.pickUpHidden();
            if (!s.hiddenChainsKnown)
                s.walkHiddenChains();
            xcb_grab_server(c);
            const auto asked = s.askHiddenPlaces();
            xcb_ungrab_server(c);
            xcb_flush(c);
            const auto places = s.takeHiddenPlaces(asked);
            s.handleQueuedEvents();
            if (places)
                return s.stillTaintedPlaces();
        }
        ADD_FAILURE() << "the hidden windows never held still for a picture";
        return {};
    }

    uint32_t screenPixel(int x, int y)
    {
        xcb_connection_t* c = painter_->c();
        auto* reply = xcb_get_image_reply(c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, painter_->root(), int16_t(x), int16_t(y), 1, 1, ~0u),
            nullptr);
        uint32_t pixel = 0;
        if (reply && xcb_get_image_data_length(reply) >= 4)
            std::memcpy(&pixel, xcb_get_image_data(reply), 4);
        free(reply);
        return pixel & 0xffffff;
    }

    void move(xcb_window_t w, int x, int y)
    {
        const uint32_t at[] = { uint32_t(x), uint32_t(y) };
        xcb_configure_window(painter_->c(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        painter_->sync();
    }

    // No cursor: nothing but the screen's own changes brings a picture about.
    static StreamConfiguration still()
    {
        StreamConfiguration config;
        config.showsCursor = false;
        return config;
    }

    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<Painter> painter_;
};

TEST_F(X11CaptureTaintTest, WhatAHiddenClientLeftBehindIsFilled)
{
    // A window manager's frame (grey) at (20, 20) holding a hidden client (red, its middle at
    // (105, 80)) over the silent window; a second frame at (300, 20) made before the capture.
    struct Scene {
        xcb_window_t frame, client, other;
    };
    struct Case {
        const char* name;
        // Acts on the scene with the session's pictures; gives the picture to judge and the point
        // where the hidden client's pixels stay on the screen.
        std::function<std::vector<CaptureRect>(
            X11CaptureTaintTest&, X11CaptureStream::Session&, const Scene&)>
            act;
        int x, y;
    };
    const std::vector<Case> cases {
        { "moved before the first picture",
            [](X11CaptureTaintTest& t, X11CaptureStream::Session& s, const Scene& scene) {
                t.move(scene.frame, 320, 340);
                return fills(s);
            },
            105, 80 },
        { "drew, then moved, between a picture's damage read and its grab",
            [](X11CaptureTaintTest& t, X11CaptureStream::Session& s, const Scene& scene) {
                fills(s);
                fills(s);
                fills(s, [&] {
                    t.painter_->fill(scene.client, 0, 0, 150, 80, red);
                    t.move(scene.frame, 320, 340);
                });
                return fills(s);
            },
            105, 80 },
        { "drew, then was unmapped, between a picture's damage read and its grab",
            [](X11CaptureTaintTest& t, X11CaptureStream::Session& s, const Scene& scene) {
                fills(s);
                fills(s);
                fills(s, [&] {
                    t.painter_->fill(scene.client, 0, 0, 150, 80, red);
                    xcb_unmap_window(t.painter_->c(), scene.frame);
                    t.painter_->sync();
                });
                return fills(s);
            },
            105, 80 },
        { "let go into another frame, which the first frame outlives",
            [](X11CaptureTaintTest& t, X11CaptureStream::Session& s, const Scene& scene) {
                fills(s);
                t.move(scene.frame, 320, 340);
                fills(s);
                xcb_reparent_window(t.painter_->c(), scene.client, scene.other, 10, 20);
                t.painter_->sync();
                return fills(s);
            },
            105, 80 },
        { "taken into a frame made before the capture, which moved before its windows were walked",
            [](X11CaptureTaintTest& t, X11CaptureStream::Session& s, const Scene& scene) {
                fills(s);
                xcb_reparent_window(t.painter_->c(), scene.client, scene.other, 10, 20);
                t.painter_->sync();
                t.move(scene.other, 320, 340);
                return fills(s);
            },
            385, 80 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        silentWindow();
        Scene scene;
        scene.frame = painter_->window(20, 20, 200, 120, 0x808080);
        scene.client = painter_->window(10, 20, 150, 80, red, false, true, scene.frame);
        scene.other = painter_->window(300, 20, 200, 120, 0x808080);
        HiddenWindows::set({ scene.client });
        auto s = displaySession();
        const auto filled = c.act(*this, *s, scene);
        ASSERT_EQ(screenPixel(c.x, c.y), red) << "the hidden client's pixels are no longer on the screen";
        EXPECT_TRUE(std::any_of(filled.begin(), filled.end(),
            [&](const CaptureRect& r) {
                return c.x >= r.x && c.x < r.x + r.width && c.y >= r.y && c.y < r.y + r.height;
            }))
            << "left unfilled at " << c.x << "," << c.y;
        s->tearDown();
        s.reset();
        HiddenWindows::set({});
        // A fresh screen for the next case.
        auto* tree
            = xcb_query_tree_reply(painter_->c(), xcb_query_tree(painter_->c(), painter_->root()), nullptr);
        ASSERT_TRUE(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            xcb_destroy_window(painter_->c(), xcb_query_tree_children(tree)[i]);
        free(tree);
        painter_->sync();
    }
}

// How many pixels of `picture` are `rgb` (opaque).
int pixelsOf(const PixelBuffer& picture, uint32_t rgb)
{
    int found = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row
            = reinterpret_cast<const uint32_t*>(picture.planeData(0) + size_t(y) * picture.planeStride(0));
        found += int(std::count(row, row + picture.width(), 0xff000000u | rgb));
    }
    return found;
}

TEST_F(X11CaptureTaintTest, AWindowsPicturesHoldNoHiddenWindow)
{
    // A window that never draws again, its own picture made (redirected, mapped again, grown)
    // while a hidden client (red) in its frame (grey) lies over it, or read off the screen (an X
    // server without Composite) under it; the frame then moves away. No picture of the window
    // holds either colour.
    struct Road {
        const char* name;
        int w, h; // the window's size when the capture starts
        int frameX, frameY; // the frame's place then
        std::function<void(X11CaptureTaintTest&, xcb_window_t window, xcb_window_t frame)> act;
        bool composite = true;
    };
    std::vector<Road> roads {
        { "the capture starts", 640, 480, 20, 200, [](X11CaptureTaintTest&, xcb_window_t, xcb_window_t) {} },
        { "the window is mapped again", 300, 200, 350, 250,
            [](X11CaptureTaintTest& t, xcb_window_t window, xcb_window_t frame) {
                xcb_unmap_window(t.painter_->c(), window);
                t.move(frame, 20, 20);
                t.painter_->map(window);
            } },
        { "the window grows", 200, 100, 300, 200,
            [](X11CaptureTaintTest& t, xcb_window_t window, xcb_window_t) {
                const uint32_t size[] = { 640, 480 };
                xcb_configure_window(
                    t.painter_->c(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                t.painter_->sync();
            } },
    };
    roads.push_back({ "read off the screen, the frame moved over it", 300, 200, 350, 250,
        [](X11CaptureTaintTest& t, xcb_window_t, xcb_window_t frame) { t.move(frame, 20, 20); }, false });
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        if (!road.composite) {
            painter_.reset();
            server_ = std::make_unique<XvfbServer>(640, 480, false, false);
            ASSERT_TRUE(server_->ok());
            painter_ = std::make_unique<Painter>(server_->display());
        }
        const xcb_window_t window = silentWindow(road.w, road.h);
        const xcb_window_t frame = painter_->window(road.frameX, road.frameY, 200, 120, 0x808080);
        const xcb_window_t client = painter_->window(10, 20, 150, 80, red, false, true, frame);
        HiddenWindows::set({ client });
        std::atomic<int> pictures = 0, shown = 0;
        auto capture = X11ScreenCapture::open(server_->display());
        ASSERT_TRUE(capture);
        auto stream = capture->createStream(ContentFilter::forWindow(window), still(), nullptr);
        SampleCollector collector;
        stream->addOutput(StreamOutputType::screen, [&](const CaptureSample& sample, StreamOutputType type) {
            if (!sample.imageBuffer)
                return;
            shown += pixelsOf(*sample.imageBuffer, red) + pixelsOf(*sample.imageBuffer, 0x808080) > 0;
            ++pictures;
            collector.handler()(sample, type);
        });
        stream->start();
        ASSERT_TRUE(collector.waitForNext(0)) << "no first picture";
        road.act(*this, window, frame);
        move(frame, 420, 380); // off the window's upper left, where a mark is drawn after
        painter_->fill(window, 0, 0, 10, 10, 0x0000ff);
        EXPECT_TRUE(collector.waitFor(collector.count(), [](const CaptureSample& s) {
            return pixelAt(*s.imageBuffer, 5, 5) == 0xff0000ffu;
        })) << "no picture after the moves";
        stream->stop();
        EXPECT_EQ(shown, 0) << "the hidden frame or client was in " << shown << " of " << pictures
                            << " pictures";
        HiddenWindows::set({});
        xcb_destroy_window(painter_->c(), frame);
        xcb_destroy_window(painter_->c(), window);
        painter_->sync();
    }
}

TEST_F(X11CaptureTaintTest, AWindowNoLongerHiddenShowsThoughNothingDraws)
{
    // A still screen: the stream's first picture fills the hidden window, and once the list lets
    // it go a picture shows it, with no other change on the screen to bring one about.
    const xcb_window_t window = painter_->window(100, 100, 200, 120, red);
    HiddenWindows::set({ window });
    auto capture = X11ScreenCapture::open(server_->display());
    ASSERT_TRUE(capture);
    SampleCollector collector;
    auto stream = capture->createStream(
        ContentFilter::forDisplay(capture->mainDisplayId()), still(), collector.stopHandler());
    stream->addOutput(StreamOutputType::screen, collector.handler());
    stream->start();
    ASSERT_TRUE(collector.waitFor(0, [](const CaptureSample& s) {
        return pixelAt(*s.imageBuffer, 200, 160) == HiddenWindows::fill;
    })) << "the hidden window is not filled";
    const size_t seen = collector.count(); // (red is in none before the list lets it go)
    HiddenWindows::set({});
    EXPECT_TRUE(collector.waitFor(seen, [](const CaptureSample& s) {
        return pixelAt(*s.imageBuffer, 200, 160) == 0xffff0000u;
    })) << "the window no longer hidden never showed";
    stream->stop();
}

} // namespace
