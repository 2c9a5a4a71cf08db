#include "app/ui/menubar/connect_card.h"

#include "app/account/lan_auth.h"
#include "app/services/qr_code.h"
#include "app/shell/brand.h"
#include "app/shell/elided_label.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/reach_words.h"
#include "platform/pasteboard.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra {

namespace {

// An address line: one wider than the panel (a LAN address with its PIN) breaks before its path
// and loses the start of a name if it must, never the address, port or PIN a person reads out;
// so it never widens the panel past its screen. Its Copy button copies it whole.
ui::home::ElidedLabel* monoLine(QWidget* parent, int points, const char* name)
{
    auto* label = new ui::home::ElidedLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(points);
    label->setFont(mono);
    label->setKeepsAddressEnd(true);
    return label;
}

QPushButton* copyButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(QStringLiteral("Copy"));
    return button;
}

} // namespace

ConnectCard::ConnectCard(HostController& host, ThemeStore& theme, std::function<std::string()> lanSecret,
    QWidget* parent, std::optional<QString> fixedQrText)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
    , lanSecret_(std::move(lanSecret))
    , fixedQrText_(std::move(fixedQrText))
{
    setObjectName(QStringLiteral("kovra.access.connectCard"));
    setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    column->addWidget(new SectionLabel(QStringLiteral("On your iPhone"), theme_, this));

    auto* phoneRow = new QHBoxLayout();
    phoneRow->setSpacing(6);
    phone_ = monoLine(this, 12, "kovra.access.phoneURL");
    phoneRow->addWidget(phone_, 1);
    copyPhone_ = copyButton(this, "kovra.access.copyPhoneURL");
    connect(
        copyPhone_, &QPushButton::clicked, this, [this] { copy(QString::fromStdString(host_.phoneURL())); });
    phoneRow->addWidget(copyPhone_);
    column->addLayout(phoneRow);
    // On loopback alone a phone (another device) reaches no listener: the card says why instead
    // of offering the address. The code stays, said to be for this computer: another copy of Kovra
    // here can pair through it.
    phoneUnreachable_ = new QLabel(QStringLiteral("A phone cannot connect: sharing listens on this computer "
                                                  "only, and a phone is another device. ")
            + QString::fromUtf8(ui::kHereAloneSetIn)
            + QStringLiteral(" The code below pairs another copy of Kovra on this computer."),
        this);
    phoneUnreachable_->setObjectName(QStringLiteral("kovra.access.phoneUnreachable"));
    phoneUnreachable_->setWordWrap(true);
    column->addWidget(phoneUnreachable_);

    qr_ = new QLabel(this);
    qr_->setObjectName(QStringLiteral("kovra.access.pairingQR"));
    qr_->setAlignment(Qt::AlignCenter);
    // The code keeps its side on its plate: a layout short of room never squeezes it.
    qr_->setFixedSize(kQrSide + 16, kQrSide + 16);
    column->addWidget(qr_, 0, Qt::AlignHCenter);
    auto* caption = new QLabel(QStringLiteral("Open the camera and scan to connect"), this);
    caption->setObjectName(QStringLiteral("caption"));
    caption->setWordWrap(true);
    caption->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption);
    if (host_.loopbackOnly()) {
        for (QWidget* w : std::initializer_list<QWidget*> { phone_, copyPhone_, caption })
            w->hide();
    } else {
        phoneUnreachable_->hide();
    }

    browser_ = new QWidget(this);
    auto* browserColumn = new QVBoxLayout(browser_);
    browserColumn->setContentsMargins(0, 0, 0, 0);
    browserColumn->setSpacing(8);
    auto* divider = new QFrame(browser_);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setStyleSheet(QStringLiteral("background: %1; margin: 2px 0;").arg(Brand::css(Brand::line())));
    divider->setFixedHeight(5);
    browserColumn->addWidget(divider);
    // On loopback alone only this computer's own browser reaches the page: the card says so.
    const bool here = host_.loopbackOnly();
    browserColumn->addWidget(new SectionLabel(
        here ? QStringLiteral("On this computer") : QStringLiteral("On any other device"), theme_, browser_));
    auto* hint
        = new QLabel(here ? QStringLiteral("Sharing listens on this computer only (loopback), so only a "
                                           "browser here opens this.")
                          : QStringLiteral("Open this in any browser on the same network: Android, Windows, "
                                           "iPad, another Mac."),
            browser_);
    hint->setObjectName(QStringLiteral("caption"));
    hint->setWordWrap(true);
    browserColumn->addWidget(hint);
    auto* linkRow = new QHBoxLayout();
    browserLink_ = monoLine(browser_, 11, "kovra.access.browserLink");
    linkRow->addWidget(browserLink_, 1);
    copyBrowser_ = copyButton(browser_, "kovra.access.copyBrowserLink");
    connect(copyBrowser_, &QPushButton::clicked, this, [this] {
        const auto links = host_.webLinks();
        copy(QString::fromStdString(links.empty() ? std::string() : links.front()));
    });
    linkRow->addWidget(copyBrowser_);
    browserColumn->addLayout(linkRow);
    // The name resolves only where multicast DNS runs; the address reaches the page everywhere.
    addressRow_ = new QWidget(browser_);
    auto* addressRow = new QHBoxLayout(addressRow_);
    addressRow->setContentsMargins(0, 0, 0, 0);
    browserAddressLink_ = monoLine(addressRow_, 11, "kovra.access.browserAddressLink");
    addressRow->addWidget(browserAddressLink_, 1);
    copyAddress_ = copyButton(addressRow_, "kovra.access.copyBrowserAddressLink");
    connect(copyAddress_, &QPushButton::clicked, this, [this] {
        const auto links = host_.webLinks();
        copy(QString::fromStdString(links.size() > 1 ? links[1] : std::string()));
    });
    addressRow->addWidget(copyAddress_);
    browserColumn->addWidget(addressRow_);
    // While PIN tries pause for everyone: for how long, and the person's way to lift it.
    auto* pauseRow = new QHBoxLayout();
    pinPause_ = new QLabel(browser_);
    pinPause_->setObjectName(QStringLiteral("kovra.access.pinPause"));
    pinPause_->setWordWrap(true);
    pauseRow->addWidget(pinPause_, 1);
    newPin_ = new QPushButton(QStringLiteral("New PIN"), browser_);
    newPin_->setObjectName(QStringLiteral("kovra.access.newPin"));
    newPin_->setFocusPolicy(Qt::NoFocus);
    connect(newPin_, &QPushButton::clicked, this, [this] { host_.renewWebPin(); });
    pauseRow->addWidget(newPin_);
    browserColumn->addLayout(pauseRow);
    pauseTick_ = new QTimer(this);
    pauseTick_->setInterval(1000);
    connect(pauseTick_, &QTimer::timeout, this, &ConnectCard::showPinPause);
    column->addWidget(browser_);

    auto* resetRow = new QHBoxLayout();
    resetRow->addStretch(1);
    auto* reset = new QPushButton(QStringLiteral("⟲ Reset pairing"), this);
    reset->setObjectName(QStringLiteral("kovra.access.resetPairing"));
    reset->setFocusPolicy(Qt::NoFocus);
    reset->setToolTip(QStringLiteral("Generate a new code. Connected iPhones must re-scan to reconnect."));
    reset->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; font-size: 11px; }")
            .arg(Brand::css(Brand::ink2())));
    connect(reset, &QPushButton::clicked, this, [this] { host_.resetPairing(); });
    resetRow->addWidget(reset);
    column->addLayout(resetRow);

    connect(&host_, &HostController::stateChanged, this, &ConnectCard::rebuild);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] {
        shownPairing_ = QUuid(); // the QR's mark takes the new accent
        rebuild();
    });
    rebuild();
}

void ConnectCard::rebuild()
{
    const QString phone = QString::fromStdString(host_.phoneURL());
    phone_->setFullText(phone);
    phone_->setToolTip(phone);
    // The QR follows the pairing: a new pairing id (or address) gives a new link and picture.
    // A still render shows its fixed text (the download page), never this machine's pairing link.
    const QString link = fixedQrText_
        ? *fixedQrText_
        : QR::connectURL(host_.phoneURL(), host_.room(), LanAuth::kApiKey, lanSecret_ ? lanSecret_() : "");
    if (link != link_ || shownPairing_ != host_.pairingID()) {
        link_ = link;
        shownPairing_ = host_.pairingID();
        const qreal dpr = devicePixelRatioF();
        QImage code = QR::image(link_, qRound(kQrSide * dpr));
        QImage plate(qRound((kQrSide + 16) * dpr), qRound((kQrSide + 16) * dpr), QImage::Format_ARGB32);
        plate.fill(Qt::transparent);
        {
            QPainter p(&plate);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawRoundedRect(QRectF(plate.rect()), 10 * dpr, 10 * dpr);
            p.drawImage(QPointF(8 * dpr, 8 * dpr), code);
        }
        plate.setDevicePixelRatio(dpr);
        qr_->setPixmap(QPixmap::fromImage(plate));
    }
    const auto webLinks = host_.webLinks();
    browser_->setVisible(!webLinks.empty());
    if (!webLinks.empty())
        browserLink_->setFullText(QString::fromStdString(webLinks.front()));
    addressRow_->setVisible(webLinks.size() > 1);
    if (webLinks.size() > 1)
        browserAddressLink_->setFullText(QString::fromStdString(webLinks[1]));
    showPinPause();
    showCopied();
    setStyleSheet(QStringLiteral(
        "#kovra\\.access\\.connectCard { background: %1; border: 1px solid %2; border-radius: 14px; }"
        " QLabel { color: %3; background: transparent; }"
        " #caption { font-size: 11px; }"
        " #kovra\\.access\\.resetPairing { color: %3; background: transparent; border: none; font-size: "
        "11pt; }")
                      .arg(Brand::css(Brand::card()), Brand::css(Brand::line()), Brand::css(Brand::ink2())));
}

void ConnectCard::showPinPause()
{
    const auto left = host_.webPinPause();
    if (left && left->count() > 0) {
        const auto seconds = left->count();
        pinPause_->setText(QStringLiteral("PIN tries paused for %1:%2 (too many on this network)")
                               .arg(seconds / 60)
                               .arg(seconds % 60, 2, 10, QLatin1Char('0')));
        if (!pauseTick_->isActive())
            pauseTick_->start();
    } else {
        pauseTick_->stop();
    }
    const bool paused = left && left->count() > 0;
    pinPause_->setVisible(paused);
    newPin_->setVisible(paused);
}

void ConnectCard::copy(const QString& text)
{
    // Only on the person's ask: the pairing link carries the LAN secret.
    if (auto board = platform::systemPasteboard())
        board->write({ { std::string(platform::Pasteboard::plainTextType), text.toStdString() } });
    copied_ = true;
    showCopied();
    // Each copy resets on its own clock; the first of several quick copies ends the mark.
    QTimer::singleShot(kCopiedMs, this, [this] {
        copied_ = false;
        showCopied();
    });
}

void ConnectCard::showCopied()
{
    const QColor colour = copied_ ? Brand::ok() : theme_.scheme().accent2;
    for (QPushButton* b : { copyPhone_, copyBrowser_, copyAddress_ }) {
        b->setText(copied_ ? QStringLiteral("✓") : QStringLiteral("Copy"));
        b->setStyleSheet(QStringLiteral(
            "QPushButton { color: %1; background: transparent; border: none; font-size: 12px; }")
                             .arg(Brand::css(colour)));
    }
}

} // namespace kovra
