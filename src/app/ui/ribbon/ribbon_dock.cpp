#include "app/ui/ribbon/ribbon_dock.h"

#include "app/shell/shell_drawings.h"
#include "app/ui/ribbon/ribbon_menu_widget.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kovra::ui {

using Corner = viewer::RibbonDockStore::Corner;

RibbonDockPuck::RibbonDockPuck(const std::string& deviceName, QWidget* parent)
    : QWidget(parent)
{
    setObjectName("ribbonDockPuck");
    setFixedSize(36 + 16, 36 + 16); // the puck and room for its shadow
    setAttribute(Qt::WA_Hover);
    setToolTip(QString::fromStdString(deviceName + " controls. Drag to move to another corner."));
    setAccessibleName(QString::fromStdString(deviceName + " session controls"));
    setAccessibleDescription("Opens the session menu. Drag to move to another corner.");
}

void RibbonDockPuck::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(hovering_ ? 1.0 : 0.78);
    const QRectF puck(8, 6, 36, 36);
    for (int i = 3; i >= 1; --i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, static_cast<int>(0.28 * 255 / (i * 2))));
        p.drawRoundedRect(puck.adjusted(-i, -i + 2, i, i + 2), 10 + i, 10 + i);
    }
    p.setBrush(QColor(40, 42, 48, 235));
    p.setPen(QPen(QColor(255, 255, 255, static_cast<int>((hovering_ ? 0.45 : 0.22) * 255)), 1));
    p.drawRoundedRect(puck.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    DivezoZedMark::paint(p, QRectF(puck.center() - QPointF(13, 13), QSizeF(26, 26)), QColor(255, 255, 255));
}

void RibbonDockPuck::enterEvent(QEnterEvent*)
{
    hovering_ = true;
    update();
}

void RibbonDockPuck::leaveEvent(QEvent*)
{
    hovering_ = false;
    update();
}

RibbonDock::RibbonDock(const std::string& deviceName, platform::Defaults defaults,
    std::function<std::vector<viewer::RibbonMenuRow>()> menu, viewer::RibbonServices services,
    QWidget* parent)
    : QWidget(parent)
    , defaults_(std::move(defaults))
    , menu_(std::move(menu))
    , services_(std::move(services))
    , corner_(viewer::RibbonDockStore::corner(defaults_))
{
    setObjectName("ribbonDock");
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    puck_ = new RibbonDockPuck(deviceName, this);
    puck_->installEventFilter(this);
    place();
}

void RibbonDock::place()
{
    const int x = corner_ == Corner::topLeading || corner_ == Corner::bottomLeading
        ? margin - 8
        : width() - margin - 36 - 8;
    const int y = corner_ == Corner::topLeading || corner_ == Corner::topTrailing
        ? margin - 6
        : height() - margin - 36 - 10;
    puck_->move(x, y);
}

void RibbonDock::resizeEvent(QResizeEvent*)
{
    // Only the puck takes the pointer; the rest of the window stays usable.
    place();
    setMask(puck_->geometry());
}

void RibbonDock::dragEndedAt(QPointF point)
{
    corner_ = viewer::RibbonDockStore::nearest(point.x(), point.y(), width(), height());
    viewer::RibbonDockStore::setCorner(defaults_, corner_);
    place();
    setMask(puck_->geometry());
}

bool RibbonDock::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != puck_)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        pressAt_ = e->globalPosition().toPoint();
        dragging_ = false;
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        const QPoint moved = e->globalPosition().toPoint() - pressAt_;
        if (!dragging_ && std::hypot(moved.x(), moved.y()) < 10)
            return true;
        if (!dragging_) {
            dragging_ = true;
            clearMask();
        }
        place();
        puck_->move(puck_->pos() + moved);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (dragging_) {
            dragging_ = false;
            dragEndedAt(mapFromGlobal(e->globalPosition()));
        } else {
            auto* popup = new QMenu(this);
            popup->setAttribute(Qt::WA_DeleteOnClose);
            fillRibbonMenu(*popup, menu_(), services_);
            popup->popup(puck_->mapToGlobal(QPoint(0, puck_->height())));
        }
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

} // namespace kovra::ui
