// On painted grabs: the cards a grab shows on a pane (cardsAlong), what a click on the host's tile
// relies on before it falls back to walking down the column; and the difference of a shown picture
// from the host frame where the window shows it (differenceWhereShown).
#include "support/desktop_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// A checkerboard of 64-pixel cells in the test pattern's colours (`shade` takes its other ones).
kovra::glass::WindowGrab checkerboard(int width, int height, bool shade = false)
{
    std::vector<Paint> cells;
    for (int y = 0; y < height; y += 64)
        for (int x = 0; x < width; x += 64)
            cells.push_back({ x, y, std::min(64, width - x), std::min(64, height - y),
                ((x + y) / 64) % 2 ? (shade ? 0x78d2a0u : 0xc8b478u) : (shade ? 0x6e1e28u : 0x283c5au) });
    return painted(width, height, cells);
}

// Every channel of every pixel moved by up to `amount`, as a lossy encoding leaves a flat area.
void addNoise(kovra::glass::WindowGrab& grab, int amount)
{
    uint32_t seed = 12345;
    for (size_t i = 0; i < grab.bgra.size(); ++i) {
        if (i % 4 == 3)
            continue;
        seed = seed * 1103515245u + 12345u;
        const int moved = int(grab.bgra[i]) + int((seed >> 16) % uint32_t(2 * amount + 1)) - amount;
        grab.bgra[i] = uint8_t(std::clamp(moved, 0, 255));
    }
}

// The window's own drawing over the picture: an opaque rectangle.
void cover(kovra::glass::WindowGrab& grab, int x, int y, int width, int height, uint32_t colour)
{
    for (int row = y; row < y + height; ++row)
        for (int column = x; column < x + width; ++column) {
            uint8_t* p = grab.bgra.data() + (size_t(row) * size_t(grab.width) + size_t(column)) * 4;
            p[0] = uint8_t(colour), p[1] = uint8_t(colour >> 8), p[2] = uint8_t(colour >> 16);
        }
}

TEST(DifferenceWhereShown, LeavesOutWhatTheWindowDrawsOverTheFrameAndStaysCloseForTheFrame)
{
    const auto host = checkerboard(640, 480);
    auto shown = host;
    addNoise(shown, 3);
    // The border along the top, a hint and the session bar along the bottom, as a session window
    // draws them over the picture: more than the whole part's mean difference allows.
    cover(shown, 0, 0, 640, 2, 0x4caf50);
    cover(shown, 60, 411, 520, 25, 0x15171f);
    cover(shown, 0, 436, 640, 44, 0x0b0c10);
    EXPECT_GT(kovra::glass::meanDifference(shown, host), 12.0);
    const auto [difference, share] = kovra::test::differenceWhereShown(shown, host);
    EXPECT_LT(difference, kovra::test::kCloseMatch);
    EXPECT_LT(difference, 2.5) << "the tiles that show the frame differ by its noise alone";
    EXPECT_GT(share, 0.8);
    EXPECT_LT(share, 0.9);
}

TEST(DifferenceWhereShown, AnotherPictureOrOneHalfCoveredIsNotTheFrame)
{
    const auto host = checkerboard(640, 480);

    const auto other = checkerboard(640, 480, true);
    const auto [otherDifference, otherShare] = kovra::test::differenceWhereShown(other, host);
    EXPECT_GE(otherDifference, kovra::test::kTileClose) << "another host's screen";
    EXPECT_LT(otherShare, kovra::test::kLeastShownShare);

    auto halfCovered = host;
    cover(halfCovered, 0, 240, 640, 240, 0x0b0c10);
    EXPECT_GE(kovra::test::differenceWhereShown(halfCovered, host).first, kovra::test::kCloseMatch)
        << "a window that shows the frame in its upper half alone";
}

} // namespace
