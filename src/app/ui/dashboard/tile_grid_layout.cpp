#include "app/ui/dashboard/tile_grid_layout.h"

#include <QWidget>

#include <cmath>

namespace kovra::ui {

TileGridLayout::TileGridLayout(int columns, double unit, double gap, QWidget* parent)
    : QLayout(parent)
    , columns_(std::max(columns, 1))
    , unit_(unit)
    , gap_(gap)
{
    setContentsMargins(0, 0, 0, 0);
}

TileGridLayout::~TileGridLayout()
{
    for (auto& e : items_)
        delete e.item;
}

void TileGridLayout::addWidget(QWidget* widget, TileSpan span)
{
    addChildWidget(widget);
    items_.push_back({ new QWidgetItem(widget), span });
    invalidate();
}

void TileGridLayout::addItem(QLayoutItem* item)
{
    items_.push_back({ item, kEmptySlotSpan });
}

QLayoutItem* TileGridLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)].item : nullptr;
}

QLayoutItem* TileGridLayout::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)].item;
    items_.erase(items_.begin() + index);
    return item;
}

TileGridPacking TileGridLayout::packing() const
{
    std::vector<TileSpan> spans;
    for (const auto& e : items_)
        if (!e.item->isEmpty())
            spans.push_back(e.span);
    return TileGridPacking::pack(spans, columns_);
}

int TileGridLayout::heightForWidth(int) const
{
    return static_cast<int>(std::ceil(TileGridPacking::height(packing().rowsUsed, unit_, gap_)));
}

QSize TileGridLayout::sizeHint() const
{
    return { 640, heightForWidth(640) };
}

QSize TileGridLayout::minimumSize() const
{
    return { 0, heightForWidth(0) };
}

void TileGridLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const auto packed = packing();
    std::size_t i = 0;
    for (const auto& e : items_) {
        if (e.item->isEmpty())
            continue;
        const QRectF r = TileGridPacking::place(packed.places[i++], QRectF(rect), columns_, unit_, gap_);
        e.item->setGeometry(r.toAlignedRect().adjusted(0, 0, 0, 0));
    }
}

} // namespace kovra::ui
