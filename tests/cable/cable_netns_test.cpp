// The link between two network namespaces joined by a veth pair named "bridge0" on both ends,
// the host capturing an Xvfb display: the viewer's surface matches the screen pixel for pixel,
// and a change in one part of the screen sends only the strips it touches.
#include "cable/cable_sealing.h"
#include "cable_netns_support.h"
#include "cable_test_support.h"
#include "platform/screen_capture.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using namespace kovra::cable;
using namespace kovra::cable::test;

namespace {

constexpr int W = 640, H = 480;

class Painter {
public:
    explicit Painter(const std::string& display)
    {
        c_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(c_); }
    void fill(int x, int y, int w, int h, uint32_t rgb)
    {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r { int16_t(x), int16_t(y), uint16_t(w), uint16_t(h) };
        xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    /// What the server shows on the root, as 0x00RRGGBB.
    std::vector<uint32_t> shown()
    {
        std::vector<uint32_t> out;
        auto* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, W, H, ~0u), nullptr);
        if (!reply)
            return out;
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply));
        out.assign(data, data + size_t(W) * H);
        free(reply);
        for (auto& p : out)
            p &= 0xFFFFFF;
        return out;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

/// Pixels of the viewer's front surface that differ from the screen.
int differing(CableViewer& viewer, const std::vector<uint32_t>& shown)
{
    const auto front = viewer.retainFrontForDisplay();
    if (!front || shown.size() != size_t(W) * H)
        return -1;
    const auto c = viewer.config();
    const unsigned char* s = viewer.surfaceData(*front);
    int n = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint32_t v;
            std::memcpy(&v, s + size_t(y) * c.bytesPerRow + size_t(x) * 4, 4);
            n += (v & 0xFFFFFF) != shown[size_t(y) * W + size_t(x)];
        }
    viewer.releaseFromDisplay(*front);
    return n;
}

} // namespace

TEST(CableNamespaces, XvfbPictureCrossesAVethPairExactly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root here";
    VethPair veth;
    if (!veth.ok)
        GTEST_SKIP() << "this machine does not allow network namespaces or veth pairs (ip netns add failed)";
    kovra::test::XvfbServer xvfb(W, H);
    ASSERT_TRUE(xvfb.ok());
    Painter painter(xvfb.display());
    painter.fill(0, 0, W, H, 0x000000);
    for (int i = 0; i < 8; ++i)
        painter.fill(i * 80, 0, 80, H, 0x102030u * uint32_t(i + 1));
    painter.fill(100, 100, 200, 50, 0xFFEEDD);

    Lines hostLines, viewerLines;
    const std::string secret = CableKeys::freshSecret();
    CableHost::Options o(veth.hostAddress, 0, secret);
    o.showsCursor = false;
    o.verifyEvery = 1;
    o.log = hostLines.sink();
    o.capture
        = kovra::platform::makeScreenCapture(kovra::platform::ScreenCaptureBackend::x11, xvfb.display());
    CableHost host(o);
    std::atomic<uint16_t> port { 0 };
    std::thread serve = VethPair::inside(veth.hostNs, [&] {
        port = host.openListener().value_or(1);
        host.serve();
    });
    ASSERT_TRUE(waitUntil([&] { return port.load() != 0; }));
    ASSERT_GT(port.load(), 1) << hostLines.all();
    EXPECT_EQ(host.listenerPinnedTo(), "bridge0");
    const uint32_t display = o.capture->mainDisplayId();
    host.startCapture(display, W, H, 60);

    CableViewer::Options vo(veth.hostAddress, port.load(), secret);
    vo.bindInterface = "bridge0";
    vo.bindLocal = veth.viewerAddress;
    vo.verify = true;
    vo.log = viewerLines.sink();
    vo.offeredSize = std::make_pair(uint32_t(W), uint32_t(H));
    std::unique_ptr<ViewerRun> v;
    std::atomic<bool> started { false }, connected { false };
    std::thread open = VethPair::inside(veth.viewerNs, [&] {
        v = std::make_unique<ViewerRun>(vo);
        connected = v->start();
        started = true;
    });
    open.join();
    ASSERT_TRUE(started.load()) << "could not enter the viewer's namespace";
    ASSERT_TRUE(connected.load()) << viewerLines.all() << hostLines.all();
    EXPECT_TRUE(hostLines.has("pinned to bridge0")) << hostLines.all();

    ASSERT_TRUE(waitUntil([&] {
        return v->viewer.frameCount() >= 1 && differing(v->viewer, painter.shown()) == 0;
    })) << "differing pixels: "
        << differing(v->viewer, painter.shown()) << "\n"
        << viewerLines.all();
    const uint64_t before = v->viewer.frameCount();
    v->viewer.drainTimings();

    // Rows 300-309 lie in strip 4 (rows 256-319): only that strip crosses.
    painter.fill(400, 300, 100, 10, 0x00FF00);
    ASSERT_TRUE(waitUntil([&] {
        return v->viewer.frameCount() > before && differing(v->viewer, painter.shown()) == 0;
    })) << viewerLines.all();
    for (const auto& t : v->viewer.drainTimings()) {
        EXPECT_FALSE(t.keyframe);
        EXPECT_EQ(t.strips, 1);
    }
    EXPECT_EQ(v->viewer.snapshot().hashMismatches, 0u);
    v.reset();
    host.stop();
    serve.join();
    EXPECT_TRUE(hostLines.has("host: viewer gone (the viewer said goodbye)")) << hostLines.all();
}
