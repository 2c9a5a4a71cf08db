#include "app/viewer/picture/connect_card.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/platform_words.h"
#include "app/shell/reduce_motion.h"
#include "app/shell/theme_store.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

namespace kovra::ui {

QPainterPath kovraDeskGlyph(const QRectF& rect)
{
    const double u = rect.width() / 48;
    QPainterPath path;
    path.addRoundedRect(QRectF(6 * u, 9 * u, 36 * u, 24 * u), 2.5 * u, 2.5 * u);
    path.moveTo(3 * u, 38 * u);
    path.lineTo(45 * u, 38 * u);
    path.moveTo(20 * u, 33 * u);
    path.lineTo(18.5 * u, 38 * u);
    path.moveTo(28 * u, 33 * u);
    path.lineTo(29.5 * u, 38 * u);
    return path;
}

ConnectCard::ConnectCard(ThemeStore& theme, std::string name, int stage, std::optional<HostWait> wait,
    std::function<void()> onRetry, ConnectCardStyle style, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , name_(std::move(name))
    , stage_(stage)
    , wait_(std::move(wait))
    , onRetry_(std::move(onRetry))
    , style_(style)
{
    if (absent() && onRetry_) {
        retry_ = new QPushButton(QStringLiteral("Retry"), this);
        retry_->setFont(dashFont(13, QFont::DemiBold));
        retry_->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; "
                           "padding: 4px 12px; }")
                .arg(theme_.scheme().accentFill.name()));
        connect(retry_, &QPushButton::clicked, this, [this] { onRetry_(); });
    }
    setAccessibleName(spokenName());
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { update(); });
}

QString ConnectCard::spokenName() const
{
    return absent()
        ? label() + QStringLiteral(" ") + hint()
        : QStringLiteral("Connecting to %1: %2, step %3 of 4").arg(qs(name_), label()).arg(step());
}

void ConnectCard::advanceTo(int stage)
{
    if (stage <= stage_)
        return;
    stage_ = stage;
    setAccessibleName(spokenName());
    update();
}

int ConnectCard::step() const
{
    return std::clamp(stage_, 1, 4);
}

bool ConnectCard::absent() const
{
    return wait_ && std::holds_alternative<HostWait::Absent>(wait_->state);
}

QString ConnectCard::label() const
{
    // Painted by hand, so rendered here in this platform's words; the host's name stays as it is.
    const std::string text = absent()
        ? HostWait::absentSentence(name_, std::get<HostWait::Absent>(wait_->state).lastSeenAge)
        : HostWait::stageLabel(step(), name_);
    return platformText(qs(text), { qs(name_) });
}

QString ConnectCard::hint() const
{
    return onRetry_ ? QStringLiteral("Wake it, or open Kovra on it, then press Retry.")
                    : QStringLiteral("Wake it, or open Kovra on it, and it connects.");
}

bool ConnectCard::reduceMotion()
{
    return ui::reduceMotion();
}

void ConnectCard::showEvent(QShowEvent*)
{
    if (reduceMotion() || pulse_)
        return;
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(700);
    pulse_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        pulseValue_ = v.toDouble();
        update();
    });
    // Auto-reverse: run forwards, then backwards, for ever.
    connect(pulse_, &QVariantAnimation::finished, this, [this] {
        pulse_->setDirection(pulse_->direction() == QAbstractAnimation::Forward
                ? QAbstractAnimation::Backward
                : QAbstractAnimation::Forward);
        pulse_->start();
    });
    pulse_->start();
}

double ConnectCard::pulseOpacity(double dim) const
{
    if (reduceMotion())
        return 1;
    return dim + (1 - dim) * pulseValue_;
}

void ConnectCard::resizeEvent(QResizeEvent*)
{
    update();
}

void ConnectCard::paintGlyphAt(QPainter& p, const QRectF& box, const QColor& colour, double opacity)
{
    p.save();
    p.setOpacity(opacity);
    p.translate(box.topLeft());
    QPen pen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(kovraDeskGlyph(QRectF(0, 0, box.width(), box.height())));
    p.restore();
}

void ConnectCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    retryTop_ = -1;
    switch (style_) {
    case ConnectCardStyle::bleed:
        paintBleed(p);
        break;
    case ConnectCardStyle::rail:
        paintRail(p);
        break;
    case ConnectCardStyle::ring:
        paintRing(p);
        break;
    }
    placeRetry(retryTop_);
}

namespace {
double cardTextBlock(
    QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& colour, bool wrap)
{
    p.setFont(font);
    p.setPen(colour);
    const int flags = Qt::AlignHCenter | Qt::AlignTop | (wrap ? Qt::TextWordWrap : Qt::TextSingleLine);
    const QRectF used = p.boundingRect(box, flags, text);
    p.drawText(QRectF(box.left(), box.top(), box.width(), used.height()), flags, text);
    return box.top() + used.height();
}
} // namespace

double ConnectCard::paintTail(QPainter& p, double top, bool compact)
{
    const double cx = width() / 2.0;
    if (absent()) {
        double y = cardTextBlock(
            p, QRectF(cx - 210, top + 4, 420, 200), hint(), dashFont(12, QFont::Medium), Brand::ink(), true);
        const int waited = std::get<HostWait::Absent>(wait_->state).waited;
        y = cardTextBlock(p, QRectF(cx - 210, y + 4, 420, 40), QStringLiteral("Waiting %1s").arg(waited),
            dashFont(12), Brand::ink2(), false);
        if (retry_) {
            retryTop_ = y + 12;
            y = retryTop_ + retry_->sizeHint().height();
        }
        return y;
    }
    if (compact)
        return top;
    return cardTextBlock(p, QRectF(cx - 210, top + 4, 420, 40), QStringLiteral("Step %1 of 4").arg(step()),
        dashFont(12), Brand::ink2(), false);
}

QEvent::Type ConnectCard::contentMovedEvent()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void ConnectCard::noteContent(double top, double bottom)
{
    // Its whole width: a notice is moved up or down, never aside.
    const QRect now = QRectF(0, top, width(), bottom - top).toAlignedRect();
    const QRect before = std::exchange(content_, now);
    if (now == before)
        return;
    QEvent moved(contentMovedEvent());
    for (QObject* up = parent(); up; up = up->parent()) {
        moved.ignore();
        QCoreApplication::sendEvent(up, &moved);
        if (moved.isAccepted())
            break;
    }
}

void ConnectCard::placeRetry(double top)
{
    if (!retry_)
        return;
    retry_->setVisible(top >= 0);
    if (top >= 0) {
        const QSize s = retry_->sizeHint();
        retry_->setGeometry(QRect(QPoint(width() / 2 - s.width() / 2, static_cast<int>(top)), s));
    }
}

void ConnectCard::paintBleed(QPainter& p)
{
    const ThemeScheme& scheme = theme_.scheme();
    const bool gone = absent();
    const int n = step();
    const QPointF centre = QRectF(rect()).center();
    QRadialGradient glow(centre, 520);
    glow.setColorAt(40.0 / 520, withAlpha(scheme.accent, gone ? 0.1 : 0.26));
    glow.setColorAt(1, Qt::transparent);
    p.fillRect(rect(), glow);

    // Glyph, name, label and tail centred between the top and the bar.
    const double barBottom = height() - 28;
    const QFont nameFont = [] {
        QFont f = dashFont(34, QFont::DemiBold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, -0.6);
        return f;
    }();
    const double nameH = QFontMetricsF(nameFont).height();
    const double labelH = QFontMetricsF(dashFont(15))
                              .boundingRect(QRectF(0, 0, 420, 400), Qt::TextWordWrap, label())
                              .height();
    const double block = 44 + 18 + nameH + 10 + labelH + (gone ? 60 : 0);
    double y = std::max(0.0, (barBottom - 3 - block) / 2);
    const double top = y;
    const double cx = centre.x();
    paintGlyphAt(p, QRectF(cx - 22, y, 44, 44), gone ? Brand::warn() : scheme.accent,
        gone || n == 4 ? 1 : pulseOpacity(0.55));
    y += 44 + 18;
    y = cardTextBlock(p, QRectF(0, y, width(), nameH), qs(name_), nameFont, Brand::ink(), false);
    y = cardTextBlock(p, QRectF(cx - 210, y + 10, 420, 400), label(), dashFont(15), Brand::ink2(), true);
    noteContent(top, paintTail(p, y, true));

    const double barWidth = std::min(260.0, width() - 40.0);
    const double segment = (barWidth - 3 * 6) / 4;
    for (int i = 0; i < 4; ++i) {
        QColor c;
        if (gone && i < n)
            c = Brand::warn();
        else if (i >= n)
            c = QColor::fromRgbF(1, 1, 1, 0.14f);
        else if (n < 4)
            c = scheme.accent;
        else
            c = Brand::ok();
        const QRectF seg(cx - barWidth / 2 + i * (segment + 6), barBottom - 3, segment, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(seg, 1.5, 1.5);
    }
}

namespace {
// The host's name above the rail or ring.
QFont cardNameFont()
{
    QFont font = dashFont(20, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
    return font;
}
} // namespace

void ConnectCard::paintRail(QPainter& p)
{
    const ThemeScheme& scheme = theme_.scheme();
    const bool gone = absent();
    const int n = step();
    const double cx = width() / 2.0;
    const QFont nameFont = cardNameFont();
    const double nameH = QFontMetricsF(nameFont).height();
    const double block = 54 + 13 + nameH + 22 + 13 + 14 + 40 + 20;
    double y = std::max(0.0, (height() - block) / 2);
    const double top = y;
    paintGlyphAt(p, QRectF(cx - 27, y, 54, 54), scheme.accent, 1);
    y += 54 + 13;
    y = cardTextBlock(p, QRectF(0, y, width(), nameH), qs(name_), nameFont, Brand::ink(), false);
    y += 22;
    const double railWidth = 4 * 13 + 3 * 38;
    double x = cx - railWidth / 2;
    for (int i = 0; i < 4; ++i) {
        QColor dot;
        double opacity = 1;
        if (i + 1 < n)
            dot = Brand::ok();
        else if (i + 1 > n)
            dot = QColor::fromRgbF(1, 1, 1, 0.18f);
        else {
            dot = gone ? Brand::warn() : scheme.accent;
            if (!gone)
                opacity = pulseOpacity(0.45);
        }
        p.save();
        p.setOpacity(opacity);
        p.setPen(Qt::NoPen);
        p.setBrush(dot);
        p.drawEllipse(QRectF(x, y, 13, 13));
        p.restore();
        x += 13;
        if (i < 3) {
            p.fillRect(QRectF(x, y + 5.5, 38, 2), n < i + 2 ? QColor::fromRgbF(1, 1, 1, 0.18f) : Brand::ok());
            x += 38;
        }
    }
    y += 13 + 14;
    y = cardTextBlock(p, QRectF(cx - 180, y, 360, 400), label(), dashFont(14), Brand::ink(), true);
    noteContent(top, paintTail(p, y, false));
}

void ConnectCard::paintRing(QPainter& p)
{
    const ThemeScheme& scheme = theme_.scheme();
    const bool gone = absent();
    const int n = step();
    const double cx = width() / 2.0;
    const QFont nameFont = cardNameFont();
    const double nameH = QFontMetricsF(nameFont).height();
    const double block = 84 + 14 + nameH + 8 + 20 + (gone ? 60 : 0);
    double y = std::max(0.0, (height() - block) / 2);
    const double top = y;
    const QRectF ring(cx - 42 + 1.5, y + 1.5, 81, 81);
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.14f), 3, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    const double progress = gone ? 1 : n * 0.25;
    const QColor arc = gone ? Brand::warn() : n == 4 ? Brand::ok() : scheme.accent;
    p.setPen(QPen(arc, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, 90 * 16, -static_cast<int>(progress * 360 * 16));
    paintGlyphAt(p, QRectF(cx - 20, y + 22, 40, 40), gone ? Brand::warn() : scheme.accent,
        gone || n == 4 ? 1 : pulseOpacity(0.6));
    y += 84 + 14;
    y = cardTextBlock(p, QRectF(0, y, width(), nameH), qs(name_), nameFont, Brand::ink(), false);
    y = cardTextBlock(p, QRectF(cx - 180, y + 8, 360, 400), label(), dashFont(14), Brand::ink2(), true);
    noteContent(top, paintTail(p, y, true));
}

} // namespace kovra::ui
