#include "app/host/cards/web_pin_card.h"

#include "app/shell/design_font.h"
#include "platform/pasteboard.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace kovra::ui {
namespace {

QPointer<WebPinCard>& theCard()
{
    static QPointer<WebPinCard> card;
    return card;
}

QLabel* selectableLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

} // namespace

QString webPinHeading(const std::string& link)
{
    const QString host = QUrl(QString::fromStdString(link)).host();
    const bool here = QHostAddress(host).isLoopback() || host == QLatin1String("localhost");
    return QStringLiteral("Someone opened this computer's viewer page. To watch it from a browser %1, open this "
                          "link or type the PIN on the page:")
        .arg(here ? QStringLiteral("on this computer") : QStringLiteral("on the same network"));
}

WebPinCard::WebPinCard(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("webPinCard"));
    // The window manager adds the product's name after the title.
    setWindowTitle(QStringLiteral("Viewer Page PIN"));
    // Wide enough that the title bar shows the whole title beside its buttons.
    QFont bar = QApplication::font();
    bar.setBold(true);
    setMinimumWidth(QFontMetrics(bar).horizontalAdvance(
                        windowTitle() + QStringLiteral(" \u2014 ") + QGuiApplication::applicationDisplayName())
        + 120);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* column = new QVBoxLayout(this);
    heading_ = new QLabel(this);
    heading_->setObjectName(QStringLiteral("heading"));
    heading_->setWordWrap(true);
    column->addWidget(heading_);
    pin_ = selectableLabel(this);
    pin_->setObjectName(QStringLiteral("pin"));
    QFont big = pin_->font();
    big.setPointSizeF(designFont(28, QFont::DemiBold).pointSizeF());
    big.setWeight(QFont::DemiBold);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    pin_->setFont(big);
    pin_->setAlignment(Qt::AlignCenter);
    column->addWidget(pin_);
    link_ = selectableLabel(this);
    link_->setObjectName(QStringLiteral("link"));
    column->addWidget(link_);
    lanLink_ = selectableLabel(this);
    lanLink_->setObjectName(QStringLiteral("lanLink"));
    column->addWidget(lanLink_);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("note"));
    note_->setWordWrap(true);
    column->addWidget(note_);
    // Too many tries from everywhere pause PIN tries for everyone: the card says for how long, and
    // a new PIN (the person's choice here) lifts the pause.
    pause_ = new QLabel(this);
    pause_->setObjectName(QStringLiteral("pause"));
    pause_->setWordWrap(true);
    pause_->setVisible(false);
    column->addWidget(pause_);
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &WebPinCard::showPause);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    renew_ = new QPushButton(QStringLiteral("New PIN"), this);
    renew_->setObjectName(QStringLiteral("newPin"));
    renew_->setVisible(false);
    connect(renew_, &QPushButton::clicked, this, [this] {
        if (shown_.renew)
            shown_.renew();
    });
    buttons->addWidget(renew_);
    auto* copy = new QPushButton(QStringLiteral("Copy Link"), this);
    copy->setObjectName(QStringLiteral("copyLink"));
    connect(copy, &QPushButton::clicked, this, [this] {
        if (const auto board = platform::systemPasteboard())
            board->write({ { std::string(platform::Pasteboard::plainTextType), shown_.link } });
    });
    auto* done = new QPushButton(QStringLiteral("Close"), this);
    connect(done, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(copy);
    buttons->addWidget(done);
    column->addLayout(buttons);
}

void WebPinCard::setShown(const WebPinShown& shown)
{
    shown_ = shown;
    heading_->setText(webPinHeading(shown.link));
    pin_->setText(QString::fromStdString(shown.pin));
    link_->setText(QString::fromStdString(shown.link));
    lanLink_->setText(
        shown.lanLink ? QStringLiteral("or ") + QString::fromStdString(*shown.lanLink) : QString());
    lanLink_->setVisible(shown.lanLink.has_value());
    note_->setText(shown.renewed ? QStringLiteral("Too many wrong PINs were tried, so this is a new PIN: the "
                                                  "old one no longer opens the page.")
                                 : QString());
    note_->setVisible(shown.renewed);
    pauseEnds_ = std::chrono::steady_clock::now() + std::chrono::seconds(shown.pausedSeconds.value_or(0));
    showPause();
}

void WebPinCard::showPause()
{
    const auto left = std::chrono::ceil<std::chrono::seconds>(pauseEnds_ - std::chrono::steady_clock::now());
    const bool paused = shown_.pausedSeconds && left.count() > 0;
    if (paused) {
        const auto seconds = left.count();
        pause_->setText(
            QStringLiteral("PIN tries are paused for %1:%2: too many were tried on this network. A "
                           "new PIN lifts the pause.")
                .arg(seconds / 60)
                .arg(seconds % 60, 2, 10, QLatin1Char('0')));
        if (!tick_->isActive())
            tick_->start();
    } else {
        tick_->stop();
    }
    pause_->setVisible(paused);
    renew_->setVisible(paused && shown_.renew);
}

void WebPinCard::present(const WebPinShown& shown)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    auto& card = theCard();
    if (!card) {
        card = new WebPinCard;
        card->setAttribute(Qt::WA_DeleteOnClose);
    }
    card->setShown(shown);
    card->show();
    card->raise();
}

WebPinCard* WebPinCard::current()
{
    return theCard().data();
}

} // namespace kovra::ui
