#include "app/ui/ribbon/glyph_reveal.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "platform/native_window_frame.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace kovra::ui {

namespace {

constexpr int kRevealDetailWidth = 236;
constexpr int kRevealGap = 8;
constexpr int kRevealShadow = 12; // room around the bubble for its shadow

QFont revealFont(double points, QFont::Weight weight)
{
    QFont f;
    f.setPixelSize(qRound(points)); // the fixed frames (210-wide field, 340-wide launcher) are in pixels too
    f.setWeight(weight);
    return f;
}

QPoint alignedPoint(const QRect& r, Qt::Alignment a)
{
    const int x = a & Qt::AlignLeft ? r.left() : a & Qt::AlignRight ? r.right() + 1 : r.center().x();
    const int y = a & Qt::AlignTop ? r.top() : a & Qt::AlignBottom ? r.bottom() + 1 : r.center().y();
    return { x, y };
}

} // namespace

RevealAnchor revealAnchor(const viewer::RevealPlacement& p)
{
    using A = viewer::RevealPlacement::Align;
    if (p.beside) {
        if (p.align == A::leading)
            return { Qt::AlignRight | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter, Qt::LeftEdge };
        return { Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignVCenter, Qt::RightEdge };
    }
    const Qt::Alignment h = p.align == A::leading ? Qt::AlignLeft
        : p.align == A::trailing                  ? Qt::AlignRight
                                                  : Qt::AlignHCenter;
    if (p.side == viewer::RevealPlacement::Side::above)
        return { h | Qt::AlignTop, h | Qt::AlignBottom, Qt::BottomEdge };
    return { h | Qt::AlignBottom, h | Qt::AlignTop, Qt::TopEdge };
}

GlyphReveal::GlyphReveal(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    shadow_ = platform::compositingManagerRuns() ? kRevealShadow : 0;
}

void GlyphReveal::setTexts(
    const QString& name, const QString& detail, const QString& shortcut, const QStringList& names)
{
    // The name is the command's; the detail and the keys read in this platform's words.
    name_ = name;
    detail_ = platformText(detail, names);
    shortcut_ = platformText(shortcut);
    setAccessibleName(shortcut.isEmpty() ? name : name + ", " + shortcut);
    setAccessibleDescription(detail);
    resize(sizeHint());
    update();
}

bool GlyphReveal::showsDetail() const
{
    return !detail_.isEmpty() && detail_ != name_;
}

QSize GlyphReveal::sizeHint() const
{
    const QFontMetrics nameMetrics(revealFont(11.5, QFont::DemiBold));
    int width = nameMetrics.horizontalAdvance(name_);
    if (!shortcut_.isEmpty())
        width += 7 + QFontMetrics(revealFont(11, QFont::DemiBold)).horizontalAdvance(shortcut_) + 10;
    int height = nameMetrics.height();
    if (showsDetail()) {
        const QRect detail
            = QFontMetrics(revealFont(10.5, QFont::Normal))
                  .boundingRect(QRect(0, 0, kRevealDetailWidth, 10'000), Qt::TextWordWrap, detail_);
        width = std::max(width, kRevealDetailWidth);
        height += 3 + detail.height();
    }
    return { width + 18 + 2 * shadow_, height + 12 + 2 * shadow_ };
}

void GlyphReveal::showBeside(const QRect& item, const viewer::RevealPlacement& placement)
{
    const RevealAnchor a = revealAnchor(placement);
    // A compositing manager can come or go while the app runs.
    shadow_ = platform::compositingManagerRuns() ? kRevealShadow : 0;
    resize(sizeHint());
    const QRect bubble(QPoint(0, 0), size() - QSize(2 * shadow_, 2 * shadow_));
    QPoint at = alignedPoint(item, a.anchor) - alignedPoint(bubble, a.label);
    switch (a.gapEdge) {
    case Qt::LeftEdge:
        at.rx() += kRevealGap;
        break;
    case Qt::RightEdge:
        at.rx() -= kRevealGap;
        break;
    case Qt::TopEdge:
        at.ry() += kRevealGap;
        break;
    case Qt::BottomEdge:
        at.ry() -= kRevealGap;
        break;
    }
    move(at - QPoint(shadow_, shadow_));
    show();
}

void GlyphReveal::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bubble = QRectF(rect()).adjusted(shadow_, shadow_, -shadow_, -shadow_);
    const QPen edge(QColor(255, 255, 255, static_cast<int>(0.14 * 255)), 1);
    if (shadow_ > 0) {
        // A soft shadow below the bubble: a few widening rounded rectangles of falling strength.
        for (int i = 3; i >= 1; --i) {
            QColor shade(0, 0, 0, static_cast<int>(0.45 * 255 / (i * 3)));
            p.setPen(Qt::NoPen);
            p.setBrush(shade);
            p.drawRoundedRect(bubble.adjusted(-i * 2, -i * 2 + 3, i * 2, i * 2 + 3), 7 + i * 2, 7 + i * 2);
        }
        p.setBrush(Brand::card());
        p.setPen(edge);
        p.drawRoundedRect(bubble.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    } else {
        // Nothing would see through a see-through pixel: every one is the bubble's, square-cornered.
        p.fillRect(rect(), Brand::card());
        p.setPen(edge);
        p.setBrush(Qt::NoBrush);
        p.drawRect(bubble.adjusted(0.5, 0.5, -0.5, -0.5));
    }

    const QFont nameFont = revealFont(11.5, QFont::DemiBold);
    const QFontMetrics nameMetrics(nameFont);
    QPointF at = bubble.topLeft() + QPointF(9, 6);
    p.setFont(nameFont);
    p.setPen(Brand::ink());
    p.drawText(QRectF(at, QSizeF(nameMetrics.horizontalAdvance(name_) + 1, nameMetrics.height())), name_);
    if (!shortcut_.isEmpty()) {
        const QFont chipFont = revealFont(11, QFont::DemiBold);
        const QFontMetrics chipMetrics(chipFont);
        const QRectF chip(at.x() + nameMetrics.horizontalAdvance(name_) + 7, at.y(),
            chipMetrics.horizontalAdvance(shortcut_) + 10, nameMetrics.height());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, static_cast<int>(0.13 * 255)));
        p.drawRoundedRect(chip, 4, 4);
        p.setFont(chipFont);
        p.setPen(Brand::ink());
        p.drawText(chip, Qt::AlignCenter, shortcut_);
    }
    if (showsDetail()) {
        p.setFont(revealFont(10.5, QFont::Normal));
        p.setPen(Brand::ink2());
        p.drawText(QRectF(at.x(), at.y() + nameMetrics.height() + 3, kRevealDetailWidth, 10'000),
            Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, detail_);
    }
}

} // namespace kovra::ui
