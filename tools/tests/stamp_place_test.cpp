// Where the viewer-window demos find the stamp in a grab of the session window: past strips of the
// window's own that read as a number the host never painted, and never a number misread from a
// stamp the window shows scaled; and the measure on a private Xvfb following the stamp from where
// it was first found to where the window shows it now.
#include "stamp_painter.h"
#include "support/xvfb_server.h"
#include "viewer_demo_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace kovra::glass {
namespace {

constexpr int kWidth = 300;
constexpr int kHeight = 90;

// A mid-grey window (nothing in it reads as a stamp).
WindowGrab greyWindow()
{
    WindowGrab g;
    g.width = kWidth;
    g.height = kHeight;
    g.bgra.assign(size_t(kWidth) * kHeight * 4, 128);
    return g;
}

// Blocks of `value` from (0, top), each `block` pixels wide and 16 high (16 for a stamp one to one).
void paintBlocks(WindowGrab& g, int top, uint16_t value, double block)
{
    for (int y = top; y < top + 16; ++y)
        for (int x = 0; x < int(std::ceil(16 * block)) && x < g.width; ++x) {
            const int bit = std::min(15, int(x / block));
            std::fill_n(
                g.bgra.begin() + (size_t(y) * g.width + x) * 4, 4, uint8_t((value >> bit) & 1 ? 255 : 0));
        }
}

TEST(StampPlaceTest, OnlyAStampTheHostPaintedIsTaken)
{
    constexpr uint16_t kPainted = 77; // bits 0, 2, 3, 6
    struct Case {
        std::string name;
        std::optional<uint16_t> strip; // a strip of the window's own at the top, reading as this number
        double stampBlock; // the stamp's block width in the window (16: one to one)
        std::optional<int> expectTop; // where the stamp is found; none: not at all
    };
    const std::vector<Case> cases {
        { "one to one", std::nullopt, 16, 40 },
        { "below a strip of the bar reading 0x0f0f", 0x0f0f, 16, 40 },
        // A window narrower than the picture shows it scaled: the block centres land on other blocks.
        { "scaled to 0.9 in a smaller window", std::nullopt, 14.4, std::nullopt },
        { "scaled, below the bar's strip", 0x0f0f, 14.4, std::nullopt },
    };
    const auto painted = [](uint16_t n) { return n == kPainted; };
    for (const Case& c : cases) {
        WindowGrab g = greyWindow();
        if (c.strip)
            paintBlocks(g, 8, *c.strip, 16);
        paintBlocks(g, 40, kPainted, c.stampBlock);
        const auto found = findStamp(g, 0, painted);
        ASSERT_EQ(found.has_value(), c.expectTop.has_value())
            << c.name << (found ? " found " + std::to_string(found->value) : "");
        if (found) {
            EXPECT_EQ(found->value, kPainted) << c.name;
            EXPECT_NEAR(found->y, *c.expectTop, 5) << c.name;
        }
    }
}

// A session window first seen at 1024x768 shows the picture scaled and centred, then takes the
// picture's size: the stamp is no longer where it was first found. Here the screen itself is the
// window, its stamp in the corner, and the measure starts from a place lower down.
TEST(StampPlaceTest, MeasureFollowsTheStampToWhereTheWindowShowsIt)
{
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_disconnect(c);
    StampPainter stamps;
    ASSERT_TRUE(stamps.start(xvfb.display(), 30)) << stamps.error();

    const WindowFigures f = measureWindow(
        xvfb.display(), root, StampPlace { 0, 200, 0 }, xvfb.display(), stamps, 2, 0, [] { return false; });
    stamps.stop();
    EXPECT_GE(f.moves, 1);
    // About 59 stamps in 2 s; a loaded machine reads fewer, never none.
    EXPECT_GE(f.latencies.size(), 20u) << f.pictures << " readings";
}

} // namespace
} // namespace kovra::glass
