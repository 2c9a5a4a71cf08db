// A layout of widgets as rectangles of cells in a fixed number of columns, packed first-fit in
// reading order; each widget asks for its span (columns × rows). Hidden widgets take no cells.
#pragma once

#include "app/viewer/dashboard/tile_slots.h"

#include <QLayout>

#include <vector>

namespace kovra::ui {

class TileGridLayout : public QLayout {
public:
    TileGridLayout(int columns, double unit, double gap, QWidget* parent = nullptr);
    ~TileGridLayout() override;

    void addWidget(QWidget* widget, TileSpan span);
    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

    /// The packing of the visible items.
    TileGridPacking packing() const;

private:
    struct Entry {
        QLayoutItem* item;
        TileSpan span;
    };
    std::vector<Entry> items_;
    int columns_;
    double unit_;
    double gap_;
};

} // namespace kovra::ui
