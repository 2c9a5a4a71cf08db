// The slot arithmetic of the dashboard grid (which tile sits in which slot, how a drop moves one)
// and the first-fit packing of tile rectangles into a fixed number of columns.
#pragma once

#include "app/viewer/connect/tile_layout_store.h"

#include <QRectF>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace TileSlots {
/// The list without its trailing empty slots.
SlotList trimmed(SlotList slotList);
/// The slots to show: saved ids still present keep their slot, gone ones leave a hole, repeated
/// ids keep their first place, new ids fill the first hole (autoOrder first, then present), and
/// the list is padded to whole rows plus one spare row.
SlotList layout(const SlotList& saved, const std::vector<std::string>& present,
    const std::vector<std::string>& autoOrder, int columns);
/// The list after dropping `id` on slot `index` (an occupied slot swaps), or none when nothing
/// changes.
std::optional<SlotList> drop(const std::string& id, int index, const SlotList& slotList);
} // namespace TileSlots

/// Span of a tile in cells, as (columns, rows).
using TileSpan = std::pair<int, int>;
TileSpan tileSpan(TileSize size);
inline constexpr TileSpan kEmptySlotSpan { 1, 2 };
inline constexpr TileSpan kTogetherTileSpan { 2, 2 };
/// Row height of the list and lanes formats: 41, 92, 92, 194.
int tileRowHeight(TileSize size);

/// First-fit packing of spans in reading order.
struct TileGridPacking {
    struct Slot {
        int col = 0;
        int row = 0;
        int cols = 1;
        int rows = 1;
        bool operator==(const Slot&) const = default;
    };
    std::vector<Slot> places;
    int rowsUsed = 0;

    static TileGridPacking pack(const std::vector<TileSpan>& spans, int columns);
    /// Height of `rowsUsed` rows of `unit` with `gap` between them.
    static double height(int rowsUsed, double unit, double gap);
    /// The rectangle of a slot inside `bounds`.
    static QRectF place(const Slot& slot, const QRectF& bounds, int columns, double unit, double gap);
};

/// The drop target of one slot: highlights while a drag is over it and commits a drop.
struct TileSlotDrop {
    int index = 0;
    SlotList layout;

    /// A drag entered: the slot is highlighted when a tile is being dragged.
    void entered(const std::optional<std::string>& dragging, std::optional<int>& dropSlot) const;
    /// A drag left: the highlight goes only when it is this slot's.
    void exited(std::optional<int>& dropSlot) const;
    /// A drop: the new layout (or none), after which the drag and the highlight are cleared.
    std::optional<SlotList> perform(std::optional<std::string>& dragging, std::optional<int>& dropSlot) const;
};

} // namespace kovra
