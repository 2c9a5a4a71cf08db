#include "app/ui/dashboard/dashboard_tiles.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/platform_words.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/viewer/dashboard/dashboard_rules.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace kovra::ui {

using namespace DashboardRules;

namespace {

// The device's kind as a person here names it ("Mac" reads as this platform's word).
QString kindWord(bool pc)
{
    return pc ? QStringLiteral("Windows PC") : platformText(QStringLiteral("Mac"));
}

void paintBadgeCircle(QPainter& p, const QRectF& circle)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140)); // black at 55 %
    p.drawEllipse(circle);
    p.restore();
}

// The arrange-mode badges' hover help.
const QString kSizeBadgeHelp = QStringLiteral("Size: mini, small, medium, large");
QString badgePinHelp(bool pinned)
{
    return pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin to the front");
}

void paintPinBadge(QPainter& p, const QRectF& circle, bool pinned, const ThemeScheme& scheme)
{
    paintBadgeCircle(p, circle);
    paintGlyph(p, pinned ? Glyph::pinFill : Glyph::pin, circle.adjusted(5, 5, -5, -5),
        pinned ? scheme.accent2 : Brand::ink2());
}

void paintSizeBadge(QPainter& p, const QRectF& circle, TileSize size, const ThemeScheme& scheme)
{
    paintBadgeCircle(p, circle);
    p.save();
    p.setFont(dashFont(10, QFont::Bold));
    p.setPen(scheme.accent2);
    p.drawText(circle, Qt::AlignCenter, qs(sizeLetter(size)));
    p.restore();
}

QRectF badgeTopLeading(const QRectF& r)
{
    return { r.left() + 6, r.top() + 6, 20, 20 };
}

QRectF badgeBottomTrailing(const QRectF& r)
{
    return { r.right() - 26, r.bottom() - 26, 20, 20 };
}

} // namespace

// ---- SlotCell ---------------------------------------------------------------------------------

SlotCell::SlotCell(DeviceTileGrid& grid, std::optional<std::string> id, int slot, QWidget* parent)
    : QWidget(parent)
    , grid_(grid)
    , id_(std::move(id))
    , slot_(slot)
{
    setAcceptDrops(true);
    setMouseTracking(true);
}

bool SlotCell::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (const QString text = helpAt(help->pos()); !text.isEmpty()) {
            QToolTip::showText(help->globalPos(), text, this);
            return true;
        }
    }
    return QWidget::event(event);
}

double SlotCell::dragOpacity() const
{
    return id_ && grid_.state().draggingTile == id_ ? 0.35 : 1.0;
}

void SlotCell::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressAt_ = event->position();
    event->accept();
}

void SlotCell::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressAt_ || !id_ || !(event->buttons() & Qt::LeftButton) || onButton(*pressAt_))
        return;
    if ((event->position() - *pressAt_).manhattanLength() < QApplication::startDragDistance())
        return;
    pressAt_.reset();
    const std::string id = *id_;
    DeviceTileGrid& grid = grid_; // this cell may be rebuilt away once the drag ends
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setText(qs(id));
    drag->setMimeData(mime);
    drag->setPixmap(grab().scaled(size() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    grid.dragStarted(id);
    drag->exec(Qt::MoveAction);
    grid.dragEnded();
}

void SlotCell::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && pressAt_) {
        const QPointF at = *pressAt_;
        pressAt_.reset();
        if (rect().contains(event->position().toPoint()))
            clicked(at);
    }
}

void SlotCell::dragEnterEvent(QDragEnterEvent* event)
{
    if (!event->mimeData()->hasText() || !grid_.state().draggingTile) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    grid_.dropEntered(slot_);
}

void SlotCell::dragMoveEvent(QDragMoveEvent* event)
{
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void SlotCell::dragLeaveEvent(QDragLeaveEvent*)
{
    grid_.dropExited(slot_);
}

void SlotCell::dropEvent(QDropEvent* event)
{
    if (grid_.dropPerformed(slot_)) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// ---- DeviceTileView -------------------------------------------------------------------------

DeviceTileView::DeviceTileView(
    DeviceTileGrid& grid, ViewerDevice device, int index, int slot, QWidget* parent)
    : SlotCell(grid, device.deviceId, slot, parent)
    , device_(std::move(device))
    , index_(index)
{
    setAccessibleName(shown());
    if (size() == TileSize::mini) {
        const QString kind = kindWord(isPC(device_));
        setToolTip(plainTooltip(shown() + QStringLiteral(", ") + kind + QStringLiteral(", ") + presence()));
    }
}

TileSize DeviceTileView::size() const
{
    return grid_.tiles().size(device_.deviceId, index_);
}

QString DeviceTileView::shown() const
{
    return qs(grid_.shownName(device_));
}

bool DeviceTileView::onLAN() const
{
    const auto& n = grid_.neighbours();
    if (n.onLAN)
        return n.onLAN(device_);
    return n.lanHostname && n.lanHostname(device_).has_value();
}

QString DeviceTileView::presence() const
{
    const auto& n = grid_.neighbours();
    const bool offer = n.offerAppleEngine && n.offerAppleEngine();
    std::optional<PeerPathChoice> path;
    if (offer && !isPC(device_) && n.lanHostname && n.pathTo)
        if (auto host = n.lanHostname(device_))
            path = n.pathTo(*host);
    const double now = std::chrono::duration<double>(grid_.clock().wallNow().time_since_epoch()).count();
    return qs(presenceText(device_, offer, path, onLAN(), now));
}

QRectF DeviceTileView::pinBadge() const
{
    return badgeTopLeading(QRectF(rect()));
}

QRectF DeviceTileView::sizeBadge() const
{
    return badgeBottomTrailing(QRectF(rect()));
}

QRectF DeviceTileView::menuButton() const
{
    return { width() - 29.0, 7.0, 22.0, 22.0 };
}

QString DeviceTileView::helpAt(const QPointF& pos) const
{
    if (grid_.state().editingLayout && pinBadge().contains(pos))
        return badgePinHelp(grid_.tiles().pinned.contains(device_.deviceId));
    if (grid_.state().editingLayout && sizeBadge().contains(pos))
        return kSizeBadgeHelp;
    if (grid_.state().hoveredTile == device_.deviceId && menuButton().contains(pos))
        return QStringLiteral("Rename, restart, combine or remove this device");
    return {};
}

bool DeviceTileView::onButton(const QPointF& pos) const
{
    if (grid_.state().editingLayout && (pinBadge().contains(pos) || sizeBadge().contains(pos)))
        return true;
    return grid_.state().hoveredTile == device_.deviceId && menuButton().contains(pos);
}

void DeviceTileView::clicked(const QPointF& pos)
{
    const auto& state = grid_.state();
    if (state.editingLayout && pinBadge().contains(pos)) {
        grid_.togglePin(device_.deviceId);
        return;
    }
    if (state.editingLayout && sizeBadge().contains(pos)) {
        grid_.cycleSize(device_.deviceId, index_);
        return;
    }
    if (state.hoveredTile == device_.deviceId && menuButton().contains(pos)) {
        grid_.showDeviceMenu(device_, slot_, size(), mapToGlobal(menuButton().bottomLeft().toPoint()));
        return;
    }
    if (!state.editingLayout)
        grid_.connectTile(device_, std::nullopt);
}

void DeviceTileView::contextMenuEvent(QContextMenuEvent* event)
{
    grid_.showDeviceMenu(device_, slot_, size(), event->globalPos());
}

void DeviceTileView::enterEvent(QEnterEvent*)
{
    grid_.hoverEntered(device_.deviceId);
}

void DeviceTileView::leaveEvent(QEvent*)
{
    grid_.hoverLeft(device_.deviceId);
}

void DeviceTileView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(dragOpacity());
    const auto& state = grid_.state();
    const ThemeScheme& scheme = grid_.theme().scheme();
    const bool pc = isPC(device_);
    const QColor tileColour = pc ? Brand::platformPC(grid_.theme().schemeID()) : scheme.accent2;
    const QColor frameColour = pc ? Brand::platformPC(grid_.theme().schemeID()) : scheme.accent;
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const auto shape = roundedRect(r, 12);
    p.fillPath(shape, Brand::card());
    p.fillPath(shape, withAlpha(frameColour, 0.075));
    p.setPen(QPen(withAlpha(frameColour, 0.18), 1));
    p.drawPath(shape);

    const TileSize s = size();
    const bool connecting = grid_.model().connecting.get() == device_.deviceId;
    const bool lan = onLAN();
    const QString name = shown();
    const double padH = s == TileSize::mini || s == TileSize::small ? 10 : 12;
    const double padV = s == TileSize::mini ? 4 : s == TileSize::small ? 10 : 12;
    const QRectF c = QRectF(rect()).adjusted(padH, padV, -padH, -padV);
    switch (s) {
    case TileSize::mini: {
        PlatformMark::paint(p, QRectF(c.left(), c.center().y() - 7, 16, 14), pc, tileColour);
        const QRectF dot(c.right() - 6, c.center().y() - 3, 6, 6);
        paintFittedText(p, QRectF(c.left() + 24, c.top(), c.width() - 24 - 14, c.height()), name,
            dashFont(11.5, QFont::Medium), 0.8, Qt::AlignLeft | Qt::AlignVCenter, Brand::ink());
        if (connecting) {
            paintGlyph(p, Glyph::spinner, dot.adjusted(-3, -3, 3, 3), Brand::ink2());
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(lan ? tileColour : Brand::ink2());
            p.drawEllipse(dot);
        }
        break;
    }
    case TileSize::small: {
        PlatformMark::paint(p, QRectF(c.left(), c.top(), 22, 18), pc, tileColour);
        QFont nameFont = dashFont(11.5, QFont::Medium);
        p.setFont(nameFont);
        p.setPen(Brand::ink());
        const QRectF nameBox(c.left(), c.top() + 22, c.width(), QFontMetricsF(nameFont).lineSpacing() * 2);
        p.drawText(nameBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
            QFontMetricsF(nameFont).elidedText(name, Qt::ElideRight, c.width() * 2));
        QFont kind = dashFont(8.5, QFont::DemiBold);
        kind.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
        p.setFont(kind);
        p.setPen(tileColour);
        p.drawText(QRectF(c.left(), nameBox.bottom() + 4, c.width(), 14), Qt::AlignLeft | Qt::AlignTop,
            kindWord(pc).toUpper());
        break;
    }
    case TileSize::medium: {
        PlatformMark::paint(p, QRectF(c.left(), c.center().y() - 12, 30, 24), pc, tileColour);
        const double x = c.left() + 42;
        const double w = c.width() - 42 - (connecting ? 24 : 0);
        paintFittedText(p, QRectF(x, c.center().y() - 26, w, 18), name, dashFont(13.5, QFont::Medium), 1.0,
            Qt::AlignLeft | Qt::AlignVCenter, Brand::ink());
        QFont kind = dashFont(9, QFont::DemiBold);
        kind.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        paintFittedText(p, QRectF(x, c.center().y() - 7, w, 13), kindWord(pc).toUpper(), kind, 1.0,
            Qt::AlignLeft | Qt::AlignVCenter, tileColour);
        paintFittedText(p, QRectF(x, c.center().y() + 8, w, 15), presence(), dashFont(10.5), 1.0,
            Qt::AlignLeft | Qt::AlignVCenter, Brand::ink2());
        if (connecting)
            paintGlyph(p, Glyph::spinner, QRectF(c.right() - 16, c.center().y() - 8, 16, 16), Brand::ink2());
        break;
    }
    case TileSize::large: {
        const double top = c.center().y() - 50;
        PlatformMark::paint(p, QRectF(c.center().x() - 22, top, 44, 34), pc, tileColour);
        paintFittedText(p, QRectF(c.left(), top + 41, c.width(), 24), name, dashFont(19, QFont::Medium), 0.7,
            Qt::AlignHCenter | Qt::AlignVCenter, Brand::ink());
        paintFittedText(p, QRectF(c.left(), top + 72, c.width(), 15),
            kindWord(pc) + QStringLiteral(" · ") + presence(), dashFont(10.5), 1.0,
            Qt::AlignHCenter | Qt::AlignVCenter, lan ? tileColour : Brand::ink2());
        const QRectF last(c.left(), top + 94, c.width(), 16);
        if (connecting)
            paintGlyph(p, Glyph::spinner, QRectF(last.center().x() - 8, last.top(), 16, 16), Brand::ink2());
        else
            paintFittedText(p, last, QStringLiteral("Click anywhere to control ›"), dashFont(11.5), 1.0,
                Qt::AlignHCenter | Qt::AlignVCenter, tileColour);
        break;
    }
    }

    if (state.editingLayout) {
        paintPinBadge(p, pinBadge(), grid_.tiles().pinned.contains(device_.deviceId), scheme);
        paintSizeBadge(p, sizeBadge(), s, scheme);
    }
    p.setOpacity(1);
    if (state.dropSlot == slot_ && state.draggingTile && state.draggingTile != device_.deviceId) {
        const auto target = roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 13);
        p.fillPath(target, withAlpha(scheme.accent, 0.16));
        p.setPen(QPen(scheme.accent2, 2));
        p.drawPath(target);
        paintGlyph(p, Glyph::swapArrows, QRectF(rect().center().x() - 9, rect().center().y() - 9, 18, 18),
            scheme.accent2);
    }
    if (state.hoveredTile == device_.deviceId)
        paintGlyph(p, Glyph::ellipsisCircle, menuButton().adjusted(3.5, 3.5, -3.5, -3.5), Brand::ink2(),
            Brand::card());
}

// ---- EmptySlotView --------------------------------------------------------------------------

EmptySlotView::EmptySlotView(DeviceTileGrid& grid, int slot, QWidget* parent)
    : SlotCell(grid, std::nullopt, slot, parent)
{
    setAccessibleName(QStringLiteral("Empty slot %1").arg(slot + 1));
}

bool EmptySlotView::targeted() const
{
    return grid_.state().dropSlot == slot_ && grid_.state().draggingTile.has_value();
}

void EmptySlotView::paintEvent(QPaintEvent*)
{
    const auto& state = grid_.state();
    if (!state.editingLayout && !state.draggingTile)
        return; // invisible, still holding its place
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeScheme& scheme = grid_.theme().scheme();
    const bool on = targeted();
    const double line = on ? 2 : 1.5;
    const QRectF r = QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2);
    const auto shape = roundedRect(r, 13);
    if (on)
        p.fillPath(shape, withAlpha(scheme.accent, 0.14));
    QPen pen(on ? scheme.accent2 : Brand::ink3(), line);
    pen.setDashPattern({ 5 / line, 4 / line });
    p.setPen(pen);
    p.drawPath(shape);
    if (on)
        paintGlyph(
            p, Glyph::plus, QRectF(rect().center().x() - 8, rect().center().y() - 8, 16, 16), scheme.accent2);
}

// ---- combined tiles -------------------------------------------------------------------------

void paintComboBackdrop(QPainter& p, const QRectF& rect, const QColor& accent)
{
    const auto shape = roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 13);
    QLinearGradient fill(rect.topLeft(), rect.topRight());
    fill.setColorAt(0, withAlpha(accent, 0.16));
    fill.setColorAt(1, withAlpha(accent, 0.04));
    p.fillPath(shape, fill);
    p.setPen(QPen(withAlpha(accent, 0.3), 1));
    p.drawPath(shape);
}

namespace {
const QString kOpenTogetherHelp = QStringLiteral(
    "One press, a window each. Sessions are independent: closing one never touches the other.");

void paintCombinedTileContent(QPainter& p, const QRectF& r, const QString& title, const QString& subtitle,
    bool spinning, const ThemeScheme& scheme, const QString& heading = {})
{
    const QRectF c = r.adjusted(14, 10, -14, -10);
    paintGlyph(p, Glyph::stack, QRectF(c.left(), c.center().y() - 12, 26, 24), scheme.accent2);
    const double x = c.left() + 38;
    const double w = c.width() - 38 - (spinning ? 24 : 0);
    QFont titleFont = dashFont(12.5, QFont::DemiBold);
    QFont subFont = dashFont(11);
    const double lh = QFontMetricsF(titleFont).lineSpacing();
    p.save();
    double y = c.center().y() - lh;
    if (!heading.isEmpty()) {
        p.setFont(titleFont);
        p.setPen(Brand::ink());
        p.drawText(QRectF(x, y - lh / 2, w, lh), Qt::AlignLeft | Qt::AlignVCenter, heading);
        y += lh / 2 + 2;
        p.setFont(subFont);
        p.setPen(Brand::ink2());
        p.drawText(QRectF(x, y, w, QFontMetricsF(subFont).lineSpacing() * 2),
            Qt::AlignLeft | Qt::TextWordWrap, title);
    } else {
        p.setFont(titleFont);
        p.setPen(Brand::ink());
        p.drawText(QRectF(x, y - lh / 2, w, lh * 2), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
            QFontMetricsF(titleFont).elidedText(title, Qt::ElideRight, w * 2));
        p.setFont(subFont);
        p.setPen(Brand::ink2());
        p.drawText(QRectF(x, y + lh * 1.5 + 2, w, QFontMetricsF(subFont).lineSpacing()),
            Qt::AlignLeft | Qt::AlignVCenter, subtitle);
    }
    p.restore();
    if (spinning)
        paintGlyph(p, Glyph::spinner, QRectF(c.right() - 16, c.center().y() - 8, 16, 16), Brand::ink2());
}
} // namespace

ComboTileView::ComboTileView(DeviceTileGrid& grid, CombinedTile tile, int index, int slot, QWidget* parent)
    : SlotCell(grid, tile.id, slot, parent)
    , tile_(std::move(tile))
    , index_(index)
{
    setToolTip(kOpenTogetherHelp);
    setAccessibleName(title());
}

QString ComboTileView::title() const
{
    return qs(comboTitle(
        tile_, grid_.model().devices.get(), [this](const ViewerDevice& d) { return grid_.shownName(d); }));
}

bool ComboTileView::busy() const
{
    return grid_.model().connecting.get().has_value() || !grid_.model().multiConnecting.get().empty();
}

QRectF ComboTileView::pinBadge() const
{
    return badgeTopLeading(QRectF(rect()));
}

QRectF ComboTileView::sizeBadge() const
{
    return badgeBottomTrailing(QRectF(rect()));
}

QString ComboTileView::helpAt(const QPointF& pos) const
{
    if (grid_.state().editingLayout && pinBadge().contains(pos))
        return badgePinHelp(grid_.tiles().pinned.contains(tile_.id));
    if (grid_.state().editingLayout && sizeBadge().contains(pos))
        return kSizeBadgeHelp;
    return {};
}

bool ComboTileView::onButton(const QPointF& pos) const
{
    return grid_.state().editingLayout && (pinBadge().contains(pos) || sizeBadge().contains(pos));
}

void ComboTileView::clicked(const QPointF& pos)
{
    if (grid_.state().editingLayout) {
        if (pinBadge().contains(pos))
            grid_.togglePin(tile_.id);
        else if (sizeBadge().contains(pos))
            grid_.cycleSize(tile_.id, index_);
        return;
    }
    const auto members = comboMembers(tile_, grid_.model().devices.get());
    if (!busy() && !members.empty())
        grid_.openTogether(members);
}

void ComboTileView::contextMenuEvent(QContextMenuEvent* event)
{
    grid_.showComboMenu(tile_, index_, event->globalPos());
}

void ComboTileView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(dragOpacity());
    const ThemeScheme& scheme = grid_.theme().scheme();
    paintComboBackdrop(p, QRectF(rect()), scheme.accent);
    paintCombinedTileContent(p, QRectF(rect()), title(),
        qs(comboSubtitle(tile_, grid_.model().devices.get())), !grid_.model().multiConnecting.get().empty(),
        scheme);
    if (grid_.state().editingLayout) {
        paintPinBadge(p, pinBadge(), grid_.tiles().pinned.contains(tile_.id), scheme);
        paintSizeBadge(p, sizeBadge(), grid_.tiles().size(tile_.id, index_), scheme);
    }
    const auto& state = grid_.state();
    p.setOpacity(1);
    if (state.dropSlot == slot_ && state.draggingTile && state.draggingTile != tile_.id) {
        const auto target = roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 13);
        p.fillPath(target, withAlpha(scheme.accent, 0.16));
        p.setPen(QPen(scheme.accent2, 2));
        p.drawPath(target);
    }
}

TogetherTileView::TogetherTileView(DeviceTileGrid& grid, ViewerDevice a, ViewerDevice b, QWidget* parent)
    : QWidget(parent)
    , grid_(grid)
    , a_(std::move(a))
    , b_(std::move(b))
{
    setToolTip(kOpenTogetherHelp);
    setAccessibleName(QStringLiteral("Open both"));
}

QString TogetherTileView::title() const
{
    return qs(grid_.shownName(a_) + " + " + grid_.shownName(b_));
}

bool TogetherTileView::busy() const
{
    return grid_.model().connecting.get().has_value() || !grid_.model().multiConnecting.get().empty();
}

void TogetherTileView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && !busy())
        grid_.openTogether({ a_, b_ });
}

void TogetherTileView::contextMenuEvent(QContextMenuEvent* event)
{
    grid_.showTogetherMenu(event->globalPos());
}

void TogetherTileView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (busy())
        p.setOpacity(0.5);
    const ThemeScheme& scheme = grid_.theme().scheme();
    paintComboBackdrop(p, QRectF(rect()), scheme.accent);
    paintCombinedTileContent(p, QRectF(rect()), title(), {}, !grid_.model().multiConnecting.get().empty(),
        scheme, QStringLiteral("Open both"));
}

} // namespace kovra::ui
