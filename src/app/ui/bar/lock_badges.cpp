#include "app/ui/bar/lock_badges.h"

#include "app/shell/brand.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace kovra::ui {

namespace {

constexpr double kIcon = 9.5; // the glyph's box, points
constexpr double kGap = 4;

QFont titleFont(const QWidget* widget)
{
    QFont font = widget->font();
    font.setPixelSize(11); // 10.5 points, rounded to whole pixels
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

void drawLockGlyph(QPainter& p, const QRectF& box, const QColor& colour)
{
    QPainterPath shackle;
    shackle.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.45);
    shackle.arcTo(QRectF(box.left() + box.width() * 0.25, box.top(), box.width() * 0.5, box.height() * 0.55),
        180, -180);
    shackle.lineTo(box.left() + box.width() * 0.75, box.top() + box.height() * 0.45);
    p.setPen(QPen(colour, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shackle);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(
        QRectF(box.left(), box.top() + box.height() * 0.42, box.width(), box.height() * 0.58), 1, 1);
}

namespace {

void drawKey(QPainter& p, const QRectF& box, const QColor& colour)
{
    p.setPen(QPen(colour, 1.4));
    p.setBrush(Qt::NoBrush);
    const double r = box.height() * 0.28;
    const QPointF ring(box.left() + r + 0.5, box.center().y());
    p.drawEllipse(ring, r, r);
    p.drawLine(QPointF(ring.x() + r, ring.y()), QPointF(box.right(), ring.y()));
    p.drawLine(QPointF(box.right() - 1.5, ring.y()), QPointF(box.right() - 1.5, ring.y() + r));
}

} // namespace

LockStatusBadge::LockStatusBadge(Kind kind, bool compact, QWidget* parent)
    : QWidget(parent)
    , kind_(kind)
    , compact_(compact)
{
    if (kind == Kind::kovraLock) {
        setObjectName(QStringLiteral("kovraLockBadge"));
        setToolTip(QStringLiteral("Kovra Lock is on: this computer's own screen is covered and its keyboard and "
                                  "trackpad are held, while you keep the picture and full control."));
        setAccessibleName(QStringLiteral("Kovra Lock on"));
    } else {
        setObjectName(QStringLiteral("secureInputBadge"));
        setToolTip(QStringLiteral("A password prompt holds the keyboard at the computer you are driving: its "
                                  "screen locker or a password dialog (polkit, pinentry). Typed keys may not "
                                  "arrive until it closes; the mouse keeps working."));
        setAccessibleName(QStringLiteral("A password prompt holds the keyboard at the far computer"));
    }
    connect(&ThemeStore::shared(), &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

KovraLockBadge::KovraLockBadge(bool compact, QWidget* parent)
    : LockStatusBadge(Kind::kovraLock, compact, parent)
{
}

SecureInputBadge::SecureInputBadge(bool compact, QWidget* parent)
    : LockStatusBadge(Kind::secureInput, compact, parent)
{
}

QString LockStatusBadge::title() const
{
    return kind_ == Kind::kovraLock ? QStringLiteral("Kovra Lock on") : QStringLiteral("Password prompt");
}

void LockStatusBadge::setCompact(bool compact)
{
    if (compact == compact_)
        return;
    compact_ = compact;
    updateGeometry();
    update();
}

QSize LockStatusBadge::sizeHint() const
{
    const double margin = compact_ ? 5 : 7;
    double w = 2 * margin + kIcon;
    if (!compact_)
        w += kGap + QFontMetricsF(titleFont(this)).horizontalAdvance(title());
    const double h = 3 + std::max(kIcon, QFontMetricsF(titleFont(this)).height()) + 3;
    return QSize(int(std::ceil(w)), int(std::ceil(h)));
}

void LockStatusBadge::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Brand::line(), 1));
    p.setBrush(QColor::fromRgbF(1, 1, 1, 0.07f));
    p.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    const double margin = compact_ ? 5 : 7;
    const QRectF icon(margin, (height() - kIcon) / 2, kIcon, kIcon);
    const QColor accent = ThemeStore::shared().scheme().accent2;
    if (kind_ == Kind::kovraLock)
        drawLockGlyph(p, icon, accent);
    else
        drawKey(p, icon, accent);
    std::vector<PaintedText> noted; // the title, where and in which pen, for the screen checks
    if (!compact_) {
        p.setFont(titleFont(this));
        p.setPen(Brand::ink());
        noted.push_back(drawNotedText(p, QRectF(icon.right() + kGap, 0, width() - icon.right() - kGap, height()),
            Qt::AlignLeft | Qt::AlignVCenter, title()));
    }
    notePaintedTexts(this, noted);
}

} // namespace kovra::ui
