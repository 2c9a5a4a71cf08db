#include "app/viewer/dashboard/tile_slots.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

constexpr auto kHole = std::nullopt;

SlotList withHoles(SlotList list, int n)
{
    list.insert(list.end(), static_cast<std::size_t>(n), std::nullopt);
    return list;
}

TEST(TileSlotsTest, ShownSlots)
{
    struct Case {
        const char* what;
        SlotList saved;
        std::vector<std::string> present;
        std::vector<std::string> autoOrder;
        SlotList expected;
    };
    const Case cases[] = {
        { "gone, repeated and new ids", { "a", kHole, "b", "a" }, { "a", "c" }, { "c", "a" },
            withHoles({ "a", "c" }, 6) },
        { "nothing saved", {}, { "a", "b", "c", "d" }, { "d", "c", "b", "a" },
            withHoles({ "d", "c", "b", "a" }, 4) },
        { "three new devices", {}, { "a", "b", "c" }, { "a", "b", "c" }, withHoles({ "a", "b", "c" }, 5) },
        { "a hole keeps its place", { "a", "b", "c" }, { "a", "c" }, { "a", "c" },
            withHoles({ "a", kHole, "c" }, 5) },
        { "the last one leaves", { "a", "b", "c" }, { "a", "b" }, { "a", "b" }, withHoles({ "a", "b" }, 6) },
        { "a new device fills the first hole", { "a", kHole, "c" }, { "a", "c", "n" }, { "n", "a", "c" },
            withHoles({ "a", "n", "c" }, 5) },
        { "ids missing from the automatic order still come", {}, { "a", "b" }, { "b" },
            withHoles({ "b", "a" }, 6) },
        { "empty", {}, {}, {}, withHoles({}, 4) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TileSlots::layout(c.saved, c.present, c.autoOrder, 4), c.expected) << c.what;
    EXPECT_EQ(TileSlots::layout({ "a", kHole }, { "a" }, { "a" }, 0), (SlotList { "a" }));
}

TEST(TileSlotsTest, Drops)
{
    const SlotList list { "a", kHole, "b" };
    struct Case {
        std::string id;
        int index;
        std::optional<SlotList> expected;
    };
    const Case cases[] = {
        { "b", 1, SlotList { "a", "b", kHole } },
        { "a", 2, SlotList { "b", kHole, "a" } },
        { "c", 1, SlotList { "a", "c", "b" } },
        { "b", 2, std::nullopt },
        { "b", 3, std::nullopt },
        { "b", -1, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TileSlots::drop(c.id, c.index, list), c.expected) << c.id << " at " << c.index;
    EXPECT_EQ(TileSlots::trimmed({ "a", kHole, "b", kHole, kHole }), (SlotList { "a", kHole, "b" }));
}

TEST(TileSlotsTest, DropTargetHighlightsAndCommits)
{
    TileSlotDrop target { 1, { "a", kHole, "b" } };
    std::optional<std::string> dragging;
    std::optional<int> dropSlot;
    target.entered(dragging, dropSlot);
    EXPECT_FALSE(dropSlot); // nothing dragged
    dragging = "b";
    target.entered(dragging, dropSlot);
    EXPECT_EQ(dropSlot, 1);
    TileSlotDrop other { 2, target.layout };
    other.exited(dropSlot); // not the highlighted slot
    EXPECT_EQ(dropSlot, 1);
    EXPECT_EQ(target.perform(dragging, dropSlot), (SlotList { "a", "b", kHole }));
    EXPECT_FALSE(dragging);
    EXPECT_FALSE(dropSlot);
    dragging = "b";
    dropSlot = 2;
    EXPECT_FALSE(other.perform(dragging, dropSlot)); // its own slot
    EXPECT_FALSE(dragging);
    EXPECT_FALSE(dropSlot);
}

TEST(TileSlotsTest, PackingFirstFit)
{
    std::vector<TileSpan> spans;
    for (TileSize s : { TileSize::large, TileSize::medium, TileSize::small, TileSize::small, TileSize::mini })
        spans.push_back(tileSpan(s));
    const auto packed = TileGridPacking::pack(spans, 4);
    using Slot = TileGridPacking::Slot;
    EXPECT_EQ(packed.places,
        (std::vector<Slot> {
            { 0, 0, 2, 4 }, { 2, 0, 2, 2 }, { 2, 2, 1, 2 }, { 3, 2, 1, 2 }, { 0, 4, 1, 1 } }));
    EXPECT_EQ(packed.rowsUsed, 5);
    EXPECT_EQ(TileGridPacking::height(packed.rowsUsed, 41, 10), 245);

    const auto narrow = TileGridPacking::pack({ { 3, 2 }, { 1, 0 } }, 2);
    EXPECT_EQ(narrow.places, (std::vector<Slot> { { 0, 0, 2, 2 }, { 0, 2, 1, 1 } }));
    const auto none = TileGridPacking::pack({}, 4);
    EXPECT_EQ(none.rowsUsed, 0);
    EXPECT_EQ(TileGridPacking::height(0, 41, 10), 0);

    const QRectF bounds(0, 0, 400, 500);
    EXPECT_EQ(TileGridPacking::place({ 1, 0, 1, 2 }, bounds, 4, 41, 10), QRectF(102.5, 0, 92.5, 92));
    EXPECT_EQ(TileGridPacking::place({ 0, 1, 2, 4 }, bounds, 4, 41, 10).width(), 195);
}

TEST(TileSlotsTest, PackingPlacesEvenWhatFitsNowhere)
{
    // A column of 401 tall tiles fills every searched row; the next one still goes below.
    std::vector<TileSpan> spans(401, TileSpan { 1, 1 });
    spans.push_back({ 1, 1 });
    const auto packed = TileGridPacking::pack(spans, 1);
    EXPECT_EQ(packed.places.back(), (TileGridPacking::Slot { 0, 401, 1, 1 }));
    EXPECT_EQ(packed.rowsUsed, 402);
}

} // namespace
} // namespace kovra
