#include "app/viewer/dashboard/tile_slots.h"

#include <algorithm>
#include <set>

namespace kovra {
namespace {

constexpr int kPackedRowLimit = 401;

bool slotListHolds(const SlotList& slotList, const std::string& id)
{
    return std::any_of(slotList.begin(), slotList.end(), [&](const auto& s) { return s && *s == id; });
}

void placeInFirstEmptySlot(SlotList& slotList, const std::string& id)
{
    for (auto& s : slotList) {
        if (!s) {
            s = id;
            return;
        }
    }
    slotList.emplace_back(id);
}

} // namespace

SlotList TileSlots::trimmed(SlotList slotList)
{
    while (!slotList.empty() && !slotList.back())
        slotList.pop_back();
    return slotList;
}

SlotList TileSlots::layout(const SlotList& saved, const std::vector<std::string>& present,
    const std::vector<std::string>& autoOrder, int columns)
{
    const std::set<std::string> here(present.begin(), present.end());
    SlotList out;
    std::set<std::string> seen;
    for (const auto& s : saved) {
        if (s && here.contains(*s) && seen.insert(*s).second)
            out.push_back(s);
        else
            out.emplace_back(std::nullopt);
    }
    for (const auto& list : { std::cref(autoOrder), std::cref(present) })
        for (const auto& id : list.get())
            if (here.contains(id) && !slotListHolds(out, id))
                placeInFirstEmptySlot(out, id);
    out = trimmed(std::move(out));
    if (columns > 0) {
        while (out.size() % static_cast<std::size_t>(columns) != 0)
            out.emplace_back(std::nullopt);
        out.insert(out.end(), static_cast<std::size_t>(columns), std::nullopt);
    }
    return out;
}

std::optional<SlotList> TileSlots::drop(const std::string& id, int index, const SlotList& slotList)
{
    if (index < 0 || static_cast<std::size_t>(index) >= slotList.size())
        return std::nullopt;
    const auto found = std::find(slotList.begin(), slotList.end(), std::optional<std::string>(id));
    if (found != slotList.end() && found - slotList.begin() == index)
        return std::nullopt;
    SlotList out = slotList;
    const auto previous = out[static_cast<std::size_t>(index)];
    out[static_cast<std::size_t>(index)] = id;
    if (found != slotList.end())
        out[static_cast<std::size_t>(found - slotList.begin())] = previous;
    if (out == slotList)
        return std::nullopt;
    return out;
}

TileSpan tileSpan(TileSize size)
{
    switch (size) {
    case TileSize::mini:
        return { 1, 1 };
    case TileSize::small:
        return { 1, 2 };
    case TileSize::medium:
        return { 2, 2 };
    case TileSize::large:
        return { 2, 4 };
    }
    return { 1, 2 };
}

int tileRowHeight(TileSize size)
{
    switch (size) {
    case TileSize::mini:
        return 41;
    case TileSize::small:
    case TileSize::medium:
        return 92;
    case TileSize::large:
        return 194;
    }
    return 92;
}

TileGridPacking TileGridPacking::pack(const std::vector<TileSpan>& spans, int columns)
{
    columns = std::max(columns, 1);
    TileGridPacking out;
    std::set<std::pair<int, int>> taken; // (row, col)
    auto free = [&](int r, int c, int cols, int rows) {
        for (int y = r; y < r + rows; ++y)
            for (int x = c; x < c + cols; ++x)
                if (taken.contains({ y, x }))
                    return false;
        return true;
    };
    for (const auto& [wantCols, wantRows] : spans) {
        const int cols = std::max(std::min(wantCols, columns), 1);
        const int rows = std::max(wantRows, 1);
        std::optional<std::pair<int, int>> at;
        for (int r = 0; r < kPackedRowLimit && !at; ++r)
            for (int c = 0; c + cols <= columns && !at; ++c)
                if (free(r, c, cols, rows))
                    at = std::pair { r, c };
        if (at) {
            for (int y = at->first; y < at->first + rows; ++y)
                for (int x = at->second; x < at->second + cols; ++x)
                    taken.insert({ y, x });
            out.places.push_back({ at->second, at->first, cols, rows });
            out.rowsUsed = std::max(out.rowsUsed, at->first + rows);
        } else {
            out.places.push_back({ 0, out.rowsUsed, cols, rows });
            out.rowsUsed += rows;
        }
    }
    return out;
}

double TileGridPacking::height(int rowsUsed, double unit, double gap)
{
    if (rowsUsed <= 0)
        return 0;
    return rowsUsed * unit + (rowsUsed - 1) * gap;
}

QRectF TileGridPacking::place(const Slot& slot, const QRectF& bounds, int columns, double unit, double gap)
{
    columns = std::max(columns, 1);
    const double cell = (bounds.width() - (columns - 1) * gap) / columns;
    return QRectF(bounds.left() + slot.col * (cell + gap), bounds.top() + slot.row * (unit + gap),
        slot.cols * cell + (slot.cols - 1) * gap, slot.rows * unit + (slot.rows - 1) * gap);
}

void TileSlotDrop::entered(const std::optional<std::string>& dragging, std::optional<int>& dropSlot) const
{
    if (dragging)
        dropSlot = index;
}

void TileSlotDrop::exited(std::optional<int>& dropSlot) const
{
    if (dropSlot == index)
        dropSlot.reset();
}

std::optional<SlotList> TileSlotDrop::perform(
    std::optional<std::string>& dragging, std::optional<int>& dropSlot) const
{
    std::optional<SlotList> result;
    if (dragging)
        result = TileSlots::drop(*dragging, index, layout);
    dragging.reset();
    dropSlot.reset();
    return result;
}

} // namespace kovra
