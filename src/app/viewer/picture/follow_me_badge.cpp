#include "app/viewer/picture/follow_me_badge.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/theme_store.h"
#include "app/viewer/picture/lease_seat.h"

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>

namespace kovra::ui {

namespace {

constexpr int kBadgeDot = 8;
constexpr int kBadgeGap = 10;
constexpr int kBadgePadX = 16;
constexpr int kBadgePadY = 10;

QFont badgeFont(const QWidget& widget, double points, QFont::Weight weight)
{
    QFont font = widget.font();
    font.setPointSizeF(points * 72.0 / std::max(1, widget.logicalDpiY()));
    font.setWeight(weight);
    return font;
}

QColor badgeColorWithAlpha(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

void fillBadgeScrim(QWidget& widget, double opacity)
{
    QPainter painter(&widget);
    painter.fillRect(widget.rect(), badgeColorWithAlpha(Brand::bg(), opacity));
}

} // namespace

BadgeCapsule::BadgeCapsule(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setAttribute(Qt::WA_TransparentForMouseEvents); // the capsule never takes clicks
}

void BadgeCapsule::setLines(const std::string& title, const std::string& second, const QStringList& names)
{
    title_ = platformText(QString::fromStdString(title), names);
    second_ = platformText(QString::fromStdString(second), names);
    updateGeometry();
    resize(sizeHint());
    update();
}

QSize BadgeCapsule::sizeHint() const
{
    const QFontMetrics titleMetrics(badgeFont(*this, 13, QFont::DemiBold));
    const QFontMetrics secondMetrics(badgeFont(*this, 12, QFont::Normal));
    int textWidth = titleMetrics.horizontalAdvance(title_);
    int textHeight = titleMetrics.height();
    if (!second_.isEmpty()) {
        textWidth = std::max(textWidth, secondMetrics.horizontalAdvance(second_));
        textHeight += 2 + secondMetrics.height();
    }
    return { 2 * kBadgePadX + kBadgeDot + kBadgeGap + textWidth,
        2 * kBadgePadY + std::max(kBadgeDot, textHeight) };
}

void BadgeCapsule::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.fillPath(capsule, badgeColorWithAlpha(Brand::card(), 0.96));
    painter.setPen(QPen(badgeColorWithAlpha(theme_.scheme().accentFill, 0.35), 1));
    painter.drawPath(capsule);

    const QFont titleFont = badgeFont(*this, 13, QFont::DemiBold);
    const QFont secondFont = badgeFont(*this, 12, QFont::Normal);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics secondMetrics(secondFont);
    const int textHeight = titleMetrics.height() + (second_.isEmpty() ? 0 : 2 + secondMetrics.height());
    const int top = (height() - textHeight) / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme_.scheme().accentFill);
    painter.drawEllipse(QRectF(kBadgePadX, (height() - kBadgeDot) / 2.0, kBadgeDot, kBadgeDot));
    const int textX = kBadgePadX + kBadgeDot + kBadgeGap;
    // Plain text: host and device names are never read as markup.
    painter.setFont(titleFont);
    painter.setPen(Brand::ink());
    painter.drawText(QPoint(textX, top + titleMetrics.ascent()), title_);
    if (!second_.isEmpty()) {
        painter.setFont(secondFont);
        painter.setPen(Brand::ink2());
        painter.drawText(QPoint(textX, top + titleMetrics.height() + 2 + secondMetrics.ascent()), second_);
    }
}

BadgeWords FollowMeParkedBadge::words(const std::string& device, const std::string& drivenFrom)
{
    return { device + " is following you to " + drivenFrom,
        "Move the pointer or type here to bring it back." };
}

FollowMeParkedBadge::FollowMeParkedBadge(
    ThemeStore& theme, const std::string& device, const std::string& drivenFrom, QWidget* parent)
    : QWidget(parent)
    , capsule_(new BadgeCapsule(theme, this))
{
    // Pointer and keys go through to the session view beneath, which brings the session back.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    const auto w = words(device, drivenFrom);
    capsule_->setLines(
        w.title, w.detail, { QString::fromStdString(device), QString::fromStdString(drivenFrom) });
    setAccessibleName(QString::fromStdString(w.accessibleName()));
}

void FollowMeParkedBadge::paintEvent(QPaintEvent*)
{
    fillBadgeScrim(*this, 0.4);
}

void FollowMeParkedBadge::resizeEvent(QResizeEvent*)
{
    capsule_->move((width() - capsule_->width()) / 2, 14);
}

BadgeWords LeaseShadeBadge::words(const std::string& host, const viewer::control::LeaseShade& shade)
{
    using Kind = viewer::control::LeaseShade::Kind;
    switch (shade.kind) {
    case Kind::dark:
        return { host + " is live on " + shade.name.value_or(""), "Click here to bring it back." };
    case Kind::driven: {
        auto text = viewer::LeaseSeat::drivenText(host, shade.name);
        return { text.title, text.detail };
    }
    case Kind::ready:
        return { host + " is ready.", "Click to wake it." };
    case Kind::pending:
        return { "One moment", host + " is coming to this computer." };
    }
    return {};
}

LeaseShadeBadge::LeaseShadeBadge(ThemeStore& theme, const std::string& host,
    const viewer::control::LeaseShade& shade, std::function<void()> openDirect, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , shade_(shade)
    , capsule_(new BadgeCapsule(theme, this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    const bool driven = shade.kind == viewer::control::LeaseShade::Kind::driven;
    // Only the driven shade takes clicks; the others let them reach the session view.
    setAttribute(Qt::WA_TransparentForMouseEvents, !driven);
    const auto w = words(host, shade);
    capsule_->setLines(w.title, driven ? std::string() : w.detail,
        { QString::fromStdString(host), QString::fromStdString(shade.name.value_or("")) });
    setAccessibleName(QString::fromStdString(w.accessibleName()));
    if (driven && !w.detail.empty()) {
        button_ = new QPushButton(this);
        button_->setText(QString::fromStdString(w.detail).replace(u'&', QStringLiteral("&&")));
        button_->setFlat(true);
        QFont font = button_->font();
        font.setPointSizeF(13 * 72.0 / std::max(1, logicalDpiY()));
        font.setWeight(QFont::DemiBold);
        button_->setFont(font);
        const QColor fill = theme_.scheme().accentFill;
        button_->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: "
                           "%3px; padding: 9px 18px; }")
                .arg(Brand::bg().name(), fill.name())
                .arg(QFontMetrics(font).height() / 2 + 9));
        button_->adjustSize();
        connect(button_, &QPushButton::clicked, this, [openDirect] {
            if (openDirect)
                openDirect();
        });
    }
}

void LeaseShadeBadge::paintEvent(QPaintEvent*)
{
    fillBadgeScrim(*this, shade_.kind == viewer::control::LeaseShade::Kind::driven ? 0.62 : 0.4);
}

void LeaseShadeBadge::resizeEvent(QResizeEvent*)
{
    const bool driven = shade_.kind == viewer::control::LeaseShade::Kind::driven;
    if (!driven) {
        capsule_->move((width() - capsule_->width()) / 2, 14);
        return;
    }
    const int buttonHeight = button_ ? button_->height() + 12 : 0;
    const int top = (height() - capsule_->height() - buttonHeight) / 2;
    capsule_->move((width() - capsule_->width()) / 2, top);
    if (button_)
        button_->move((width() - button_->width()) / 2, top + capsule_->height() + 12);
}

} // namespace kovra::ui
