#include "app/viewer/picture/input_ignored_card.h"

#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/theme_store.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui {

InputIgnoredCard::InputIgnoredCard(ThemeStore& liveTheme, QString mac, viewer::InputIgnoredVerdict::Card card,
    std::function<void()> onTake, std::function<void()> onWatch, QWidget* parent)
    : QWidget(parent)
    , theme_(liveTheme)
    , mac_(std::move(mac))
    , card_(std::move(card))
{
    setMaximumWidth(680);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 13, 18, 13);
    row->setSpacing(16);

    auto* lead = new QHBoxLayout;
    lead->setSpacing(10);
    dot_ = new QWidget(this);
    dot_->setFixedSize(8, 8);
    auto* dotColumn = new QVBoxLayout;
    dotColumn->setContentsMargins(0, 5, 0, 0);
    dotColumn->addWidget(dot_);
    dotColumn->addStretch(1);
    lead->addLayout(dotColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // Names come from other devices: shown as plain text, never as markup.
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    subtitle_ = new QLabel(this);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    QFont titleFont = title_->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    subtitle_->setFont(designFont(12.5));
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    lead->addLayout(texts, 1);
    row->addLayout(lead, 1);
    row->addSpacing(4);

    watch_ = new QPushButton(QStringLiteral("Keep Watching"), this);
    take_ = new QPushButton(this);
    for (QPushButton* b : { watch_, take_ }) {
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        b->setCursor(Qt::PointingHandCursor);
        row->addWidget(b);
    }
    connect(watch_, &QPushButton::clicked, this, [onWatch = std::move(onWatch)] {
        if (onWatch)
            onWatch();
    });
    connect(take_, &QPushButton::clicked, this, [onTake = std::move(onTake)] {
        if (onTake)
            onTake();
    });

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 115));
    shadow->setBlurRadius(22);
    shadow->setOffset(0, 8);
    setGraphicsEffect(shadow);

    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { restyle(); });
    restyle();
}

QString InputIgnoredCard::title(const QString& mac)
{
    return mac + QStringLiteral(" is ignoring your input");
}

QString InputIgnoredCard::subtitle(const QString& mac, const viewer::InputIgnoredVerdict::Card& card)
{
    const QString holder = QString::fromStdString(card.holderLabel);
    if (card.holderBusy)
        return holder + " is using " + mac
            + " right now. Take Control works once they pause for about 10 seconds.";
    if (card.asking)
        return "Asking for control. Your typing reaches " + mac + " as soon as it switches over from "
            + holder + ".";
    return holder + " has control, so your typing and clicks are not reaching it.";
}

QString InputIgnoredCard::takeButtonText(const viewer::InputIgnoredVerdict::Card& card)
{
    return card.asking ? QStringLiteral("Try Again") : QStringLiteral("Take Control");
}

void InputIgnoredCard::setCard(const viewer::InputIgnoredVerdict::Card& card)
{
    card_ = card;
    restyle();
}

void InputIgnoredCard::restyle()
{
    const QFontMetrics titleMetrics(title_->font());
    title_->setText(titleMetrics.elidedText(title(mac_), Qt::ElideMiddle, 520));
    title_->setToolTip(title(mac_));
    subtitle_->setText(subtitle(mac_, card_));
    take_->setText(takeButtonText(card_));
    dot_->setStyleSheet(
        QStringLiteral("background:%1;border-radius:4px;").arg(Brand::warn().name(QColor::HexArgb)));
    title_->setStyleSheet(QStringLiteral("color:%1;").arg(Brand::ink().name(QColor::HexArgb)));
    subtitle_->setStyleSheet(QStringLiteral("color:%1;").arg(Brand::ink2().name(QColor::HexArgb)));
    watch_->setStyleSheet(
        QStringLiteral("QPushButton{color:%1;font-size:13px;font-weight:500;padding:7px 12px;"
                       "border:1px solid %2;border-radius:8px;background:transparent;}")
            .arg(Brand::ink().name(QColor::HexArgb), Brand::line().name(QColor::HexArgb)));
    take_->setStyleSheet(
        QStringLiteral("QPushButton{color:white;font-size:13px;font-weight:600;padding:7px 14px;"
                       "border:none;border-radius:8px;background:%1;}")
            .arg(theme_.scheme().accentFill.name(QColor::HexArgb)));
    update();
}

void InputIgnoredCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(shape, Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(shape);
}

} // namespace kovra::ui
