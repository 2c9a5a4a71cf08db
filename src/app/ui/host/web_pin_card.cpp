#include "app/ui/host/web_pin_card.h"

#include "app/ui/design_font.h"
#include "platform/pasteboard.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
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

WebPinCard::WebPinCard(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("webPinCard"));
    setWindowTitle(QStringLiteral("Kovra Desktop — viewer page PIN"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* column = new QVBoxLayout(this);
    auto* heading = new QLabel(
        QStringLiteral("Someone opened this computer's viewer page. To watch it from a browser on the same "
                       "network, open this link or type the PIN on the page:"),
        this);
    heading->setWordWrap(true);
    column->addWidget(heading);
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
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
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
    pin_->setText(QString::fromStdString(shown.pin));
    link_->setText(QString::fromStdString(shown.link));
    lanLink_->setText(
        shown.lanLink ? QStringLiteral("or ") + QString::fromStdString(*shown.lanLink) : QString());
    lanLink_->setVisible(shown.lanLink.has_value());
    note_->setText(shown.renewed ? QStringLiteral("Too many wrong PINs were tried, so this is a new PIN: the "
                                                  "old one no longer opens the page.")
                                 : QString());
    note_->setVisible(shown.renewed);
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
