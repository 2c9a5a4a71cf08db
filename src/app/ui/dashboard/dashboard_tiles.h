// The tiles of the dashboard grid: a device, an empty slot, a combined tile and the open-together
// tile. Every slot tile can be dragged (its id as text) and takes drops for its slot.
#pragma once

#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/dashboard/combined_tiles.h"

#include <QWidget>

#include <optional>
#include <string>

namespace kovra::ui {

class DeviceTileGrid;

/// One cell of the grid that holds a slot: drag source, drop target, click.
class SlotCell : public QWidget {
    Q_OBJECT
public:
    SlotCell(DeviceTileGrid& grid, std::optional<std::string> id, int slot, QWidget* parent);
    int slot() const { return slot_; }
    const std::optional<std::string>& tileId() const { return id_; }
    /// The hover help of the tile's button at `pos` (a badge, the menu button); empty elsewhere,
    /// where the tile's own help shows.
    virtual QString helpAt(const QPointF&) const { return {}; }

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    /// A click that started no drag, at `pos`.
    virtual void clicked(const QPointF&) { }
    /// Whether a press at `pos` belongs to a button of the tile (no drag starts there).
    virtual bool onButton(const QPointF&) const { return false; }
    /// The tile's own drawing at the opacity of a dragged tile.
    double dragOpacity() const;

    DeviceTileGrid& grid_;
    std::optional<std::string> id_;
    int slot_;

private:
    std::optional<QPointF> pressAt_;
};

class DeviceTileView : public SlotCell {
    Q_OBJECT
public:
    DeviceTileView(DeviceTileGrid& grid, ViewerDevice device, int index, int slot, QWidget* parent);
    TileSize size() const;
    const ViewerDevice& device() const { return device_; }
    /// The presence text shown under the name.
    QString presence() const;
    QString shown() const;
    QString helpAt(const QPointF& pos) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void clicked(const QPointF& pos) override;
    bool onButton(const QPointF& pos) const override;

private:
    QRectF pinBadge() const;
    QRectF sizeBadge() const;
    QRectF menuButton() const;
    bool onLAN() const;

    ViewerDevice device_;
    int index_;
};

class EmptySlotView : public SlotCell {
    Q_OBJECT
public:
    EmptySlotView(DeviceTileGrid& grid, int slot, QWidget* parent);
    bool targeted() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

class ComboTileView : public SlotCell {
    Q_OBJECT
public:
    ComboTileView(DeviceTileGrid& grid, CombinedTile tile, int index, int slot, QWidget* parent);
    QString title() const;
    QString helpAt(const QPointF& pos) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void clicked(const QPointF& pos) override;
    bool onButton(const QPointF& pos) const override;

private:
    QRectF pinBadge() const;
    QRectF sizeBadge() const;
    bool busy() const;

    CombinedTile tile_;
    int index_;
};

class TogetherTileView : public QWidget {
    Q_OBJECT
public:
    TogetherTileView(DeviceTileGrid& grid, ViewerDevice a, ViewerDevice b, QWidget* parent);
    QString title() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool busy() const;
    DeviceTileGrid& grid_;
    ViewerDevice a_;
    ViewerDevice b_;
};

/// The backdrop of combined and open-together tiles: a soft accent gradient and outline.
void paintComboBackdrop(QPainter& p, const QRectF& rect, const QColor& accent);

} // namespace kovra::ui
