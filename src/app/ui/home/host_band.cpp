#include "app/ui/home/host_band.h"

#include "app/host/host_controller.h"
#include "app/services/qr_code.h"
#include "app/shell/brand.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/home_rules.h"
#include "app/ui/home/home_style.h"
#include "app/ui/menubar/hero_shot.h"
#include "app/ui/reach_words.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui::home {

ThisMacBand::ThisMacBand(HostController& host, ThemeStore& theme, QString computerName,
    std::function<void()> onOpen, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
{
    setObjectName(QStringLiteral("thisMacBand"));
    auto* row = new QHBoxLayout(this);
    symbol_ = textLabel(QString(), 11, 500, Brand::ink2(), this);
    row->addWidget(symbol_);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(7);
    name_ = textLabel(
        computerName.isEmpty() ? QStringLiteral("This computer") : computerName, 13.5, 600, Brand::ink(), this);
    if (!computerName.isEmpty())
        PlatformTextFilter::keepWhole(name_); // the computer's own name
    nameRow->addWidget(name_);
    badge_ = textLabel(QStringLiteral("YOU'RE HERE"), 8.5, 700, theme_.scheme().accent2, this);
    nameRow->addWidget(badge_);
    nameRow->addStretch(1);
    column->addLayout(nameRow);
    text_ = textLabel(QString(), 11.5, 400, Brand::ink2(), this);
    text_->setObjectName(QStringLiteral("bandText"));
    text_->setWordWrap(true); // a reason and its remedy take two lines
    column->addWidget(text_);
    row->addLayout(column, 1);
    link_ = plainButton(QString(), 11.5, 500, theme_.scheme().accent2, this);
    link_->setObjectName(QStringLiteral("bandLink"));
    connect(link_, &QPushButton::clicked, this, [onOpen = std::move(onOpen)] {
        if (onOpen)
            onOpen();
    });
    row->addWidget(link_);
    // The swap between card and line fades the new form in; the effect is off between swaps.
    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setEnabled(false);
    setGraphicsEffect(fade_);
    swap_ = new QPropertyAnimation(fade_, "opacity", this);
    swap_->setDuration(180);
    swap_->setEasingCurve(QEasingCurve::InOutQuad);
    swap_->setStartValue(0.0);
    swap_->setEndValue(1.0);
    connect(swap_, &QPropertyAnimation::finished, this, [this] { fade_->setEnabled(false); });
    connect(&host_, &HostController::stateChanged, this, &ThisMacBand::refresh);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &ThisMacBand::refresh);
    refresh();
}

void ThisMacBand::refresh()
{
    const BandWords words = thisMacBand(host_.phase(), host_.viewers(), host_.missingPart(),
        host_.notPublishingReason(), host_.notPublishingAdvice(), host_.screenOK());
    const ThemeScheme& scheme = theme_.scheme();
    if (shaped_ && words.fullCard != fullCard_) {
        swap_->stop();
        fade_->setOpacity(0.0);
        fade_->setEnabled(true);
        swap_->start();
    }
    shaped_ = true;
    fullCard_ = words.fullCard;
    auto* row = static_cast<QHBoxLayout*>(layout());
    text_->setText(QString::fromStdString(words.text));
    link_->setText(QString::fromStdString(words.link));
    name_->setVisible(fullCard_);
    badge_->setVisible(fullCard_);
    if (fullCard_) {
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        symbol_->setText(QStringLiteral("▭"));
        symbol_->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: 24px;")
                                   .arg(Brand::css(scheme.accent2)));
        text_->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: 12px;")
                                 .arg(Brand::css(Brand::ok())));
        badge_->setStyleSheet(
            QStringLiteral("background: %1; color: %2; font-size: 9px; font-weight: 700;"
                           " border-radius: 6px; padding: 1px 5px;")
                .arg(Brand::css(withAlpha(scheme.accent, 0.16)), Brand::css(scheme.accent2)));
        styleFilled(link_, scheme.accentFill, 12);
    } else {
        row->setContentsMargins(2, 0, 2, 0);
        row->setSpacing(8);
        const bool sharing = host_.phase() != HostController::Phase::off;
        symbol_->setText(sharing ? QStringLiteral("◉") : QStringLiteral("○"));
        symbol_->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: 11px;")
                                   .arg(Brand::css(sharing ? Brand::ok() : Brand::ink2())));
        text_->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: 12px;")
                                 .arg(Brand::css(Brand::ink2())));
        stylePlain(link_, 11.5, 500, scheme.accent2);
    }
    update();
}

void ThisMacBand::paintEvent(QPaintEvent*)
{
    if (!fullCard_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = theme_.scheme().accent;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    QLinearGradient fill(box.topLeft(), box.topRight());
    fill.setColorAt(0, withAlpha(accent, 0.18));
    fill.setColorAt(1, withAlpha(accent, 0.04));
    painter.fillPath(shape, fill);
    painter.setPen(QPen(withAlpha(accent, 0.35), 1));
    painter.drawPath(shape);
}

QString installGuideDownloadPage()
{
    return HeroShot::downloadPage() + QStringLiteral("?from=dashboard-empty");
}

HostInstallGuide::HostInstallGuide(HostController& host, ThemeStore& theme, Parts parts, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
    , parts_(std::move(parts))
{
    setObjectName(QStringLiteral("hostInstallGuide"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardSurface(14, 14, 0, this);
    outer->addWidget(card);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* text = new QVBoxLayout;
    text->setSpacing(8);
    text->addWidget(
        textLabel(QStringLiteral("Install Kovra on the computer you want to reach"), 15, 600, Brand::ink(), card));
    subtitle_ = textLabel(QString(), 12, 400, Brand::ink2(), card);
    subtitle_->setWordWrap(true);
    text->addWidget(subtitle_);
    download_ = filledButton(QStringLiteral("⬇ Download Kovra"), theme_.scheme().accentFill, card, 13);
    download_->setObjectName(QStringLiteral("downloadKovra"));
    download_->setToolTip(QStringLiteral("Opens kovradesktop.app/download in your browser."));
    connect(download_, &QPushButton::clicked, this, [this] {
        if (parts_.openUrl)
            parts_.openUrl(installGuideDownloadPage());
    });
    text->addSpacing(4);
    text->addWidget(download_, 0, Qt::AlignLeft);
    text->addStretch(1);
    row->addLayout(text, 1);
    auto* qrColumn = new QVBoxLayout;
    qrColumn->setSpacing(6);
    qr_ = new QLabel(card);
    qr_->setObjectName(QStringLiteral("guideQr"));
    qr_->setFixedSize(96, 96);
    qr_->setAccessibleName(QStringLiteral("QR code to pair a phone, tablet or computer with this computer"));
    qrColumn->addWidget(qr_, 0, Qt::AlignHCenter);
    // On loopback alone no phone reaches any listener: no code to scan, and the caption says so.
    const bool here = host_.loopbackOnly();
    qr_->setVisible(!here);
    auto* caption = textLabel(here ? QStringLiteral("Reachable only from this computer, so a phone cannot "
                                                    "connect: ")
                + QString::fromUtf8(kHereAloneShort)
                                   : QStringLiteral("Scan with your phone to reach this computer"),
        10, 400, Brand::ink2(), card);
    caption->setWordWrap(true);
    caption->setAlignment(Qt::AlignCenter);
    caption->setFixedWidth(120);
    qrColumn->addWidget(caption, 0, Qt::AlignHCenter);
    row->addLayout(qrColumn);
    card->column()->addLayout(row);
    connect(&host_, &HostController::stateChanged, this, &HostInstallGuide::refresh);
    connect(&theme_, &ThemeStore::schemeIDChanged, this,
        [this] { styleFilled(download_, theme_.scheme().accentFill, 13); });
    refresh();
}

void HostInstallGuide::refresh()
{
    const bool known = parts_.email && parts_.email().has_value();
    subtitle_->setText(known
            ? QStringLiteral("Sign in there to your Ostrel account, with any of your addresses, "
                             "and it appears here, ready to control.")
            : QStringLiteral("Sign in there with the same Ostrel account as this computer, and it "
                             "appears here, ready to control."));
    // The picture follows this computer's pairing and published address: a reset (new secret) or
    // a new LAN address makes it again.
    if (host_.loopbackOnly() && !parts_.stillRender)
        return;
    const QString text = parts_.stillRender ? HeroShot::downloadPage()
                                            : QR::connectURL(host_.phoneURL(), host_.room(), "kovrakey",
                                                parts_.lanSecret ? parts_.lanSecret() : "");
    if (!qrText_.isEmpty() && text == qrText_ && shownPairing_ == host_.pairingID())
        return;
    shownPairing_ = host_.pairingID();
    qrText_ = text;
    const qreal ratio = devicePixelRatioF();
    QImage image = QR::image(qrText_, static_cast<int>(96 * ratio));
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    qr_->setPixmap(pixmap);
}

} // namespace kovra::ui::home
