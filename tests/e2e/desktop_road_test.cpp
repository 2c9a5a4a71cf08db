// The cards a grab shows on a pane (cardsAlong), on painted grabs: what a click on the host's tile
// relies on before it falls back to walking down the column.
#include "support/desktop_road.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using Cards = std::vector<std::pair<int, int>>;

constexpr uint32_t kPane = 0x0b0c10, kTile = 0x1c1c30, kText = 0xe9eaeb, kEntry = 0x15171f;

// A grab `width` × `height` of pane colour, with rectangles of other colours painted on it.
struct Paint {
    int x, y, width, height;
    uint32_t colour;
};
kovra::glass::WindowGrab painted(int width, int height, const std::vector<Paint>& paints)
{
    kovra::glass::WindowGrab grab;
    grab.width = width;
    grab.height = height;
    grab.bgra.assign(size_t(width) * size_t(height) * 4, 0);
    const auto put = [&](int x, int y, uint32_t colour) {
        uint8_t* p = grab.bgra.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
        p[0] = uint8_t(colour), p[1] = uint8_t(colour >> 8), p[2] = uint8_t(colour >> 16), p[3] = 0xff;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            put(x, y, kPane);
    for (const Paint& paint : paints)
        for (int y = paint.y; y < paint.y + paint.height; ++y)
            for (int x = paint.x; x < paint.x + paint.width; ++x)
                put(x, y, paint.colour);
    return grab;
}

struct Case {
    const char* what;
    std::vector<Paint> paints;
    bool down;
    int at;
    Cards cards;
};

TEST(CardsAlong, FindsTheStretchesOfOneColourOtherThanThePanesThatAreLongEnough)
{
    const std::vector<Case> cases {
        { "a tile under a heading, a short card below it",
            { { 40, 10, 60, 3, kText }, { 20, 100, 200, 150, kTile }, { 20, 300, 200, 40, kEntry } }, true,
            50, { { 100, 249 } } },
        { "a card cut by a line of text: each long piece is a card, a short one is not",
            { { 20, 100, 200, 200, kTile }, { 20, 170, 200, 10, kText }, { 20, 260, 200, 10, kText } }, true,
            50, { { 100, 169 }, { 180, 259 } } },
        { "two tiles side by side along a row, the pane between and around them the most of it",
            { { 20, 100, 100, 90, kTile }, { 200, 100, 100, 90, kTile } }, false, 120,
            { { 20, 119 }, { 200, 299 } } },
        { "a fill that varies by a step is still one card",
            { { 20, 100, 200, 60, kTile }, { 20, 160, 200, 60, kTile + 0x020202 } }, true, 50,
            { { 100, 219 } } },
        { "a fill that changes beyond a step is two, each too short", // 50 + 50 rows
            { { 20, 100, 200, 50, kTile }, { 20, 150, 200, 50, kEntry + 0x101010 } }, true, 50, {} },
        { "the pane alone", {}, true, 50, {} },
        { "a column outside the grab", { { 20, 100, 200, 150, kTile } }, true, 400, {} },
    };
    for (const Case& c : cases) {
        const auto grab = painted(400, 480, c.paints);
        EXPECT_EQ(kovra::test::cardsAlong(grab, c.down, c.at), c.cards) << c.what;
    }
}

TEST(CardsAlong, ThePaneIsTheLinesMostCommonColourEvenWhenItIsNotBlack)
{
    // A light pane with a dark card: the card is what differs from the pane, whatever its shade.
    const auto grab = painted(100, 300, { { 0, 0, 100, 300, 0xf0f0f0 }, { 0, 40, 100, 80, kPane } });
    EXPECT_EQ(kovra::test::cardsAlong(grab, true, 10), (Cards { { 40, 119 } }));
    EXPECT_EQ(kovra::test::cardsAlong(grab, true, 10, 81), Cards {}) << "shorter than the minimum asked";
}

} // namespace
