#include "app/permissions/drag/drag_guide.h"

#include "app/host/permission_model.h"
#include "app/permissions/drag/drag_helper.h"
#include "app/shell/reduce_motion.h"

#include <QApplication>
#include <QDrag>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace kovra {

namespace {

QFont sized(double pixels, QFont::Weight weight)
{
    QFont f = QApplication::font();
    f.setPixelSize(static_cast<int>(pixels));
    f.setWeight(weight);
    return f;
}

QLabel* label(const QString& text, double pixels, QFont::Weight weight, const QColor& colour)
{
    auto* l = new QLabel(text);
    l->setFont(sized(pixels, weight));
    l->setWordWrap(true);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    return l;
}

// The tile: the brand's mark at 52 x 52 that drags the app out.
class GuideTile final : public QWidget {
public:
    GuideTile(QWidget* mark, DragGuide* guide)
        : guide_(guide)
    {
        setFixedSize(56, 56);
        if (mark) {
            mark->setParent(this);
            mark->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        mark_ = mark;
        grow(false);
        setCursor(Qt::OpenHandCursor);
    }
    /// 52 points at rest, 1.06 times that while hovered (unless motion is to be reduced).
    void grow(bool on)
    {
        if (!mark_)
            return;
        const int side = on && !ui::reduceMotion() ? 55 : 52;
        mark_->setFixedSize(side, side);
        mark_->move((width() - side) / 2, (height() - side) / 2);
    }

protected:
    void enterEvent(QEnterEvent*) override { guide_->setHovering(true); }
    void leaveEvent(QEvent*) override { guide_->setHovering(false); }
    void mousePressEvent(QMouseEvent* e) override { pressAt_ = e->position().toPoint(); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!(e->buttons() & Qt::LeftButton)
            || (e->position().toPoint() - pressAt_).manhattanLength() < QApplication::startDragDistance())
            return;
        auto* drag = new QDrag(this);
        const std::string own = AppIdentity::current().bundlePath.string();
        drag->setMimeData(own.empty() ? new QMimeData : VQDragPayload::forItem(own).mimeData());
        drag->setPixmap(grab());
        drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
    }

private:
    DragGuide* guide_;
    QWidget* mark_ = nullptr;
    QPoint pressAt_;
};

class ArrowRight final : public QWidget {
public:
    explicit ArrowRight(QColor colour)
        : colour_(colour)
    {
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colour_, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(2, 8), QPointF(14, 8));
        p.drawLine(QPointF(9, 3), QPointF(14, 8));
        p.drawLine(QPointF(9, 13), QPointF(14, 8));
    }

private:
    QColor colour_;
};

class DropTarget final : public QWidget {
public:
    explicit DropTarget(QColor muted)
        : muted_(muted)
    {
        setFixedHeight(62);
        setMinimumWidth(120);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor edge = muted_;
        edge.setAlphaF(edge.alphaF() * 0.45f);
        QPen pen(edge, 1);
        pen.setDashPattern({ 4, 4 });
        p.setPen(pen);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        p.setPen(muted_);
        p.setFont(sized(11, QFont::Normal));
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("the list in System Settings, not here"));
    }

private:
    QColor muted_;
};

} // namespace

DragGuide::DragGuide(const VQResolvedBrand& brand, const std::string& appName, QWidget* parent)
    : QWidget(parent)
{
    const QString name = QString::fromStdString(appName);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(label(QStringLiteral("Click + in that list and choose %1, then switch it on:").arg(name),
        12, QFont::Medium, brand.ink));
    lines->addWidget(
        label(QStringLiteral("Or drag it in. Either way pick the app itself, not anything inside it."), 11,
            QFont::Normal, brand.inkMuted));
    column->addLayout(lines);
    column->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    auto* tileColumn = new QVBoxLayout;
    tileColumn->setSpacing(6);
    tile_ = new GuideTile(brand.mark, this);
    tile_->setToolTip(QStringLiteral("Drag %1 into the list in System Settings").arg(name));
    auto* shadow = new QGraphicsDropShadowEffect(tile_);
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.1f));
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 3);
    tile_->setGraphicsEffect(shadow);
    tileColumn->addWidget(tile_, 0, Qt::AlignHCenter);
    tileColumn->addWidget(
        label(QStringLiteral("drag me"), 10, QFont::Medium, brand.inkMuted), 0, Qt::AlignHCenter);
    row->addLayout(tileColumn);
    QColor arrow = brand.accentText;
    arrow.setAlphaF(arrow.alphaF() * 0.75f);
    row->addWidget(new ArrowRight(arrow), 0, Qt::AlignVCenter);
    row->addWidget(new DropTarget(brand.inkMuted), 1, Qt::AlignVCenter);
    column->addLayout(row);
}

void DragGuide::setHovering(bool on)
{
    if (on == hovering_)
        return;
    hovering_ = on;
    static_cast<GuideTile*>(tile_)->grow(on);
    if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(tile_->graphicsEffect())) {
        shadow->setColor(QColor::fromRgbF(0, 0, 0, on ? 0.2f : 0.1f));
        shadow->setBlurRadius(on ? 18 : 10);
    }
}

} // namespace kovra
