#include "app/lock/cover_view.h"

#include "app/shell/platform_words.h"
#include "app/shell/shown_texts.h"
#include "platform/system_info.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

const QColor ground = QColor::fromRgbF(0.043f, 0.047f, 0.063f);
const QColor ink = Qt::white;
const QColor ink2 = QColor::fromRgbF(1, 1, 1, 0.92f);
constexpr double kShakeSeconds = 0.4;
constexpr double kLandSeconds = 0.2;
constexpr double kGlyphWidth = 11; // our drawn padlock at 13 points

QFont systemFont(double pixels, QFont::Weight weight)
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(int(std::lround(pixels)));
    font.setWeight(weight);
    return font;
}

const QFont& badgeFont()
{
    static const QFont font = systemFont(15, QFont::DemiBold);
    return font;
}

// A text centred on `centre` (top-left coordinates) with a soft shadow under it; noted with its
// box and pen in `noted` when given.
void centredText(QPainter& p, const QString& text, const QFont& font, const QColor& colour, QPointF centre,
    double shadowBlur, double shadowDrop, std::vector<PaintedText>* noted)
{
    if (text.isEmpty())
        return;
    const QFontMetricsF metrics(font);
    const QRectF box(centre.x() - metrics.horizontalAdvance(text) / 2, centre.y() - metrics.height() / 2,
        metrics.horizontalAdvance(text), metrics.height());
    p.setFont(font);
    // The shadow's blur as a few faint copies around its offset.
    const double r = shadowBlur / 4;
    p.setPen(QColor::fromRgbF(0, 0, 0, 0.28f / 3));
    for (const QPointF d : { QPointF(0, 0), QPointF(r, 0), QPointF(-r, 0), QPointF(0, r), QPointF(0, -r) })
        p.drawText(box.translated(d + QPointF(0, shadowDrop)), Qt::AlignCenter, text);
    p.setPen(colour);
    p.drawText(box, Qt::AlignCenter, text);
    if (noted)
        noted->push_back({ text, metrics.horizontalAdvance(text) > p.device()->width(), box.toAlignedRect(), colour });
}

// A padlock glyph whose box is (x, y) with the glyph's width, 13 high (top-left coordinates).
void drawPadlock(QPainter& p, double x, double centreY, const QColor& colour)
{
    const double w = kGlyphWidth, h = 13, top = centreY - h / 2;
    QPainterPath shackle;
    shackle.moveTo(x + 2.5, top + 6);
    shackle.lineTo(x + 2.5, top + 4);
    shackle.arcTo(QRectF(x + 2.5, top + 0.8, w - 5, 6.4), 180, -180);
    shackle.lineTo(x + w - 2.5, top + 6);
    p.setPen(QPen(colour, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shackle);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(x, top + 5.5, w, h - 5.5), 1.8, 1.8);
}

// The submit arrow in a circle, 21 points, right edge at `right`.
void drawSubmitArrow(QPainter& p, double right, double centreY)
{
    const double d = 20;
    const QRectF circle(right - d, centreY - d / 2, d, d);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink2, 1.2));
    p.drawEllipse(circle.adjusted(0.6, 0.6, -0.6, -0.6));
    const QPointF c = circle.center();
    p.drawLine(QPointF(c.x() - 5, c.y()), QPointF(c.x() + 5, c.y()));
    p.drawLine(QPointF(c.x() + 1, c.y() - 4), QPointF(c.x() + 5, c.y()));
    p.drawLine(QPointF(c.x() + 1, c.y() + 4), QPointF(c.x() + 5, c.y()));
}

constexpr double kDateFromTop = 82; // the date line's centre
constexpr double kHintFromBottom = 52; // the hint line's centre

QFont dateFont()
{
    return systemFont(21, QFont::Medium);
}

QFont hintFont(bool warning)
{
    return systemFont(12, warning ? QFont::DemiBold : QFont::Normal);
}

// The box centredText draws `text` in, centred on `centreY` from the bottom.
QRectF lineBox(QSizeF size, const QString& text, const QFont& font, double centreY)
{
    const QFontMetricsF metrics(font);
    const double w = metrics.horizontalAdvance(text);
    return QRectF(size.width() / 2 - w / 2, centreY - metrics.height() / 2, w, metrics.height());
}

} // namespace

QRectF KovraLockCoverLayout::photo(QSizeF size)
{
    return QRectF(size.width() / 2 - 19, 142, 38, 38);
}

QRectF KovraLockCoverLayout::date(QSizeF size, const QString& text)
{
    return lineBox(size, text, dateFont(), size.height() - kDateFromTop);
}

QRectF KovraLockCoverLayout::hint(QSizeF size, const QString& text, bool warning)
{
    return lineBox(size, text, hintFont(warning), kHintFromBottom);
}

KovraLockIdentity KovraLockIdentity::current()
{
    KovraLockIdentity identity;
    identity.name = platform::fullUserName();
    if (const auto path = platform::userPicturePath())
        identity.photo = QImage(QString::fromStdString(path->string()));
    return identity;
}

QSizeF KovraLockCoverView::badgeSize()
{
    static const QSizeF size(kGlyphWidth + 39
            + std::ceil(QFontMetricsF(badgeFont()).horizontalAdvance(QStringLiteral("Kovra Lock"))),
        32);
    return size;
}

QString KovraLockCoverView::clockText(const QDateTime& now, const QLocale& locale)
{
    return kovra::clockText(now.time(), locale);
}

QString KovraLockCoverView::dayText(const QDateTime& now)
{
    return QLocale::c().toString(now.date(), QStringLiteral("ddd MMM d"));
}

KovraLockCoverView::KovraLockCoverView(QWidget* parent)
    : QWidget(parent)
    , spot_(BadgeSpots::saved())
    , now_(QDateTime::currentDateTime())
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    shakeTimer_.setInterval(1000 / 60);
    connect(&shakeTimer_, &QTimer::timeout, this, [this] { shakeStep(); });
    landing_.setInterval(1000 / 60);
    connect(&landing_, &QTimer::timeout, this, [this] {
        const double p = std::min(1.0, landClock_.elapsed() / 1000.0 / kLandSeconds);
        const double eased = 1 - (1 - p) * (1 - p);
        if (p >= 1 || dragging_) {
            landing_.stop();
            if (!dragging_)
                placeBadge(); // on a freshly computed target: the view may have been resized
        } else {
            badgeCenter_ = landFrom_ + (landTo_ - landFrom_) * eased;
        }
        update();
    });
    placeBadge();
}

void KovraLockCoverView::setState(const KovraLockCoverState& state)
{
    const KovraLockCoverState previous = state_;
    state_ = state;
    if (state != previous)
        updateStrip();
    if (state.messageIsWarning && !previous.messageIsWarning) {
        shakeClock_.start();
        shakeTimer_.start();
    }
}

void KovraLockCoverView::shakeStep()
{
    const double p = shakeClock_.elapsed() / 1000.0 / kShakeSeconds;
    if (p >= 1) {
        shakeOffset_ = 0;
        shakeTimer_.stop();
    } else {
        shakeOffset_ = std::sin(2 * M_PI * 3 * p) * 10 * (1 - p);
    }
    updateStrip();
}

void KovraLockCoverView::setTopInset(double inset)
{
    if (inset == topInset_)
        return;
    topInset_ = inset;
    if (zonesShown_)
        update();
    if (!dragging_)
        placeBadge();
}

void KovraLockCoverView::setNow(const QDateTime& now)
{
    now_ = now;
    const QString minute = clockText(now);
    if (minute != shownMinute_) {
        shownMinute_ = minute;
        update();
    }
}

QRectF KovraLockCoverView::badgeFrame() const
{
    const QSizeF s = badgeSize();
    // At rest the label sits on its spot for the view's current size (a hidden view gets its
    // resize event only when shown).
    const QPointF c
        = dragging_ || landing_.isActive() ? badgeCenter_ : BadgeSpots::point(spot_, sizeF(), s, topInset_);
    return QRectF(c.x() - s.width() / 2, c.y() - s.height() / 2, s.width(), s.height());
}

QRectF KovraLockCoverView::fieldRect() const
{
    const double w = KovraLockField::width(state_.dots);
    return QRectF(width() / 2.0 - w / 2 + shakeOffset_, 66, w, 28);
}

KovraLockHit KovraLockCoverView::hit(QPointF point) const
{
    if (badgeFrame().contains(point))
        return KovraLockHit::label;
    const QRectF field = fieldRect();
    if (!field.adjusted(-6, -6, 6, 6).contains(point))
        return KovraLockHit::elsewhere;
    if (state_.dots == 0)
        return KovraLockHit::field;
    return point.x() >= field.right() - 32 ? KovraLockHit::submit : KovraLockHit::field;
}

KovraLockBadgeSpot KovraLockCoverView::drag(QPointF center)
{
    dragging_ = true;
    landing_.stop();
    zonesShown_ = true;
    const QSizeF b = badgeSize();
    const QPointF clamped(
        std::clamp(center.x(), b.width() / 2, std::max(b.width() / 2, width() - b.width() / 2)),
        std::clamp(center.y(), b.height() / 2, std::max(b.height() / 2, height() - b.height() / 2)));
    badgeCenter_ = clamped;
    const auto nearest = BadgeSpots::nearest(clamped, sizeF(), b, topInset_);
    lit_ = nearest;
    update();
    return nearest;
}

void KovraLockCoverView::land(KovraLockBadgeSpot spot, bool animated)
{
    const QPointF from = badgeFrame().center();
    spot_ = spot;
    dragging_ = false;
    zonesShown_ = false;
    lit_.reset();
    const QPointF target = BadgeSpots::point(spot, sizeF(), badgeSize(), topInset_);
    if (!animated) {
        landing_.stop();
        badgeCenter_ = target;
    } else {
        landFrom_ = from;
        badgeCenter_ = from;
        landTo_ = target;
        landClock_.start();
        landing_.start();
    }
    update();
}

void KovraLockCoverView::placeBadge()
{
    badgeCenter_ = BadgeSpots::point(spot_, sizeF(), badgeSize(), topInset_);
    update();
}

void KovraLockCoverView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!dragging_)
        placeBadge();
}

QString KovraLockCoverView::hintText() const
{
    if (!state_.message.empty())
        return QString::fromStdString(state_.message);
    if (state_.capsLock)
        return QStringLiteral("Caps Lock is on");
    if (state_.touchID)
        return QStringLiteral("Touch the fingerprint reader or enter your password");
    return {};
}

QRect KovraLockCoverView::toWidget(const QRectF& r) const
{
    return QRectF(r.x(), height() - r.y() - r.height(), r.width(), r.height()).toAlignedRect();
}

void KovraLockCoverView::updateStrip()
{
    update(toWidget(QRectF(width() / 2.0 - 234, 30, 468, 72)));
}

void KovraLockCoverView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // What the cover paints, where and in which pen, for the screen checks.
    std::vector<PaintedText> texts;
    paintCover(p, &texts);
    notePaintedTexts(this, texts);
}

void KovraLockCoverView::paintCover(QPainter& p, std::vector<PaintedText>* noted) const
{
    const double W = width(), H = height();
    const auto Y = [H](double bottomUp) { return H - bottomUp; };
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.fillRect(QRectF(0, 0, W, H), ground);
    if (!wallpaper_.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(0, 0, W, H), wallpaper_);
    }
    centredText(p, dayText(now_), dateFont(), ink, QPointF(W / 2, kDateFromTop), 6, 1.5, noted);
    centredText(p, clockText(now_), systemFont(108, QFont::DemiBold), QColor::fromRgbF(1, 1, 1, 0.94f),
        QPointF(W / 2, 144), 8, 2, noted);

    const QRectF photoBL = KovraLockCoverLayout::photo(sizeF());
    const QRectF photo(photoBL.x(), Y(photoBL.y() + photoBL.height()), photoBL.width(), photoBL.height());
    {
        p.save();
        QPainterPath circle;
        circle.addEllipse(photo);
        p.setClipPath(circle);
        if (!identity_.photo.isNull()) {
            const int side = std::min(identity_.photo.width(), identity_.photo.height());
            const QRect square(
                (identity_.photo.width() - side) / 2, (identity_.photo.height() - side) / 2, side, side);
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(photo, identity_.photo, square);
        } else {
            p.fillRect(photo, QColor::fromRgbF(1, 1, 1, 0.22f));
            const QString name = QString::fromStdString(identity_.name);
            if (!name.isEmpty()) {
                p.setFont(systemFont(0.45 * photo.height(), QFont::Medium));
                p.setPen(ink);
                p.drawText(photo, Qt::AlignCenter, name.left(1).toUpper());
            }
        }
        p.restore();
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.30f), 1));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(photo);
    }
    centredText(p, QString::fromStdString(identity_.name), systemFont(15, QFont::DemiBold), ink,
        QPointF(W / 2, Y(118)), 4, 1, noted);

    // The password field.
    const int n = state_.dots;
    const QRectF fieldBL = fieldRect();
    const QRectF field(fieldBL.x(), Y(fieldBL.y() + fieldBL.height()), fieldBL.width(), fieldBL.height());
    const double fill = 0.40 + 0.22 * std::min(1.0, (field.width() - 160) / 80);
    p.setBrush(QColor::fromRgbF(0, 0, 0, float(fill)));
    p.setPen(state_.fieldAwake ? QPen(QColor::fromRgbF(1, 1, 1, 0.55f), 1.5)
                               : QPen(QColor::fromRgbF(1, 1, 1, 0.10f), 1));
    p.drawRoundedRect(field, 14, 14);
    double caretX;
    if (n > 0) {
        const double s = KovraLockField::step(n);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        for (int i = 0; i < n; ++i)
            p.drawEllipse(QRectF(field.left() + 14 + i * s, field.center().y() - 2.75, 5.5, 5.5));
        drawSubmitArrow(p, field.right() - 3, field.center().y());
        caretX = field.left() + 14 + (n - 1) * s + 5.5 + 2;
    } else {
        p.setFont(systemFont(13, QFont::Normal));
        p.setPen(ink2);
        const QRectF room(field.left() + 14, field.top(), field.width() - 14, field.height());
        const QString placeholder = QStringLiteral("Enter Password");
        p.drawText(room, Qt::AlignLeft | Qt::AlignVCenter, placeholder);
        if (noted)
            noted->push_back({ placeholder, p.fontMetrics().horizontalAdvance(placeholder) > room.width(),
                p.fontMetrics().boundingRect(room.toAlignedRect(), Qt::AlignLeft | Qt::AlignVCenter, placeholder),
                ink2 });
        caretX = field.left() + 11;
    }
    if (state_.fieldAwake && state_.caretOn)
        p.fillRect(QRectF(caretX, field.center().y() - 8, 1.5, 16), ink);

    const QString hint = hintText();
    centredText(p, platformText(hint), hintFont(state_.messageIsWarning), ink2,
        QPointF(W / 2, Y(kHintFromBottom)), 4, 1, noted);

    // The drop zones while the label is dragged, then the label.
    const QSizeF b = badgeSize();
    if (zonesShown_) {
        for (auto spot : BadgeSpots::all()) {
            const QPointF c = BadgeSpots::point(spot, sizeF(), b, topInset_);
            const QRectF zone
                = QRectF(c.x() - b.width() / 2, Y(c.y() + b.height() / 2), b.width(), b.height())
                      .adjusted(1, 1, -1, -1);
            const bool lit = lit_ && *lit_ == spot;
            QPen pen(QColor::fromRgbF(1, 1, 1, lit ? 0.95f : 0.55f), lit ? 2 : 1);
            if (!lit)
                pen.setDashPattern({ 5, 4 });
            p.setPen(pen);
            p.setBrush(QColor::fromRgbF(0, 0, 0, lit ? 0.45f : 0.28f));
            p.drawRoundedRect(zone, zone.height() / 2, zone.height() / 2);
        }
    }
    const QRectF badgeBL = badgeFrame();
    const QRectF badge(badgeBL.x(), Y(badgeBL.y() + badgeBL.height()), badgeBL.width(), badgeBL.height());
    const QRectF capsule = badge.adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(QColor::fromRgbF(0, 0, 0, 0.55f));
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.22f), 1));
    p.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    drawPadlock(p, badge.left() + 16, badge.center().y(), ink);
    p.setFont(badgeFont());
    p.setPen(ink);
    const QRectF label(badge.left() + 16 + kGlyphWidth + 7, badge.top(), badge.width(), badge.height());
    p.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kovra Lock"));
    if (noted)
        noted->push_back({ QStringLiteral("Kovra Lock"), false,
            p.fontMetrics().boundingRect(label.toAlignedRect(), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kovra Lock")),
            ink });
}

} // namespace kovra
