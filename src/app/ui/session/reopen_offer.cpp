#include "app/ui/session/reopen_offer.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/theme_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace kovra::ui {
namespace {

QIcon symbolIcon(const QString& name, const QColor& colour, int size)
{
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    RibbonSymbols::paint(p, QRectF(0, 0, size, size), name, colour);
    return QIcon(pixmap);
}

QPushButton* plainButton(
    const QString& text, const QString& symbol, const QColor& colour, double points, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(dashFont(points, QFont::Medium));
    button->setIcon(symbolIcon(symbol, colour, 12));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, colour);
    button->setPalette(palette);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; }"));
    return button;
}

} // namespace

std::string reopenSentence(const std::vector<std::string>& names)
{
    std::string subject;
    if (names.size() == 1)
        subject = names[0];
    else if (names.size() == 2)
        subject = names[0] + " and " + names[1];
    else
        subject = std::to_string(names.size()) + " devices";
    return "Kovra updated while you were away, so your session with " + subject + " is ready to reopen.";
}

std::vector<std::string> reopenNames(const std::vector<ViewerDevice>& offer)
{
    std::vector<std::string> names;
    names.reserve(offer.size());
    for (const auto& device : offer)
        names.push_back(DeviceNaming::display(device));
    return names;
}

UpdateReopenOfferCard::UpdateReopenOfferCard(
    ThemeStore& theme, std::function<void()> accept, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent)
{
    const QColor accent2 = theme.scheme().accent2;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    auto* mark = new QLabel(this);
    mark->setPixmap(symbolIcon(QStringLiteral("arrow.uturn.backward.circle"), accent2, 14).pixmap(14, 14));
    row->addWidget(mark);
    sentence_ = new QLabel(this);
    sentence_->setTextFormat(Qt::PlainText); // device names are data
    sentence_->setWordWrap(true);
    sentence_->setFont(dashFont(12));
    QPalette ink2 = sentence_->palette();
    ink2.setColor(QPalette::WindowText, Brand::ink2());
    sentence_->setPalette(ink2);
    row->addWidget(sentence_, 1);
    reopen_ = plainButton(QStringLiteral("Reopen"), QStringLiteral("play.fill"), accent2, 12, this);
    row->addWidget(reopen_);
    dismiss_ = plainButton(QString(), QStringLiteral("xmark"), Brand::ink3(), 11, this);
    dismiss_->setToolTip(QStringLiteral("Dismiss"));
    row->addWidget(dismiss_);
    connect(reopen_, &QPushButton::clicked, this, [accept = std::move(accept)] {
        if (accept)
            accept();
    });
    connect(dismiss_, &QPushButton::clicked, this, [dismiss = std::move(dismiss)] {
        if (dismiss)
            dismiss();
    });
    hide();
}

void UpdateReopenOfferCard::setOffer(const std::vector<ViewerDevice>& offer)
{
    sentence_->setText(QString::fromStdString(reopenSentence(reopenNames(offer))));
    setVisible(!offer.empty());
}

void UpdateReopenOfferCard::setOpening(bool opening)
{
    reopen_->setEnabled(!opening);
}

void UpdateReopenOfferCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto shape = roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    p.fillPath(shape, Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(shape);
}

ConnectRetryButton::ConnectRetryButton(ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    button_ = plainButton(
        QStringLiteral("Try again"), QStringLiteral("arrow.clockwise"), theme.scheme().accent2, 12, this);
    row->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, [this] {
        // The action held at the time of the press.
        if (auto retry = retry_)
            retry();
    });
    hide();
}

void ConnectRetryButton::setRetry(std::function<void()> retry)
{
    retry_ = std::move(retry);
    setVisible(static_cast<bool>(retry_));
}

void ConnectRetryButton::setOpening(bool opening)
{
    button_->setEnabled(!opening);
}

OpeningWatch watchOpening(DashboardModel& model, std::function<void(bool opening)> apply)
{
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(apply));
    const auto update = [&model, shared] {
        (*shared)(model.connecting.get().has_value() || !model.multiConnecting.get().empty());
    };
    update();
    OpeningWatch watch;
    watch.connecting = model.connecting.subscribe([update](const auto&) { update(); });
    watch.together = model.multiConnecting.subscribe([update](const auto&) { update(); });
    return watch;
}

} // namespace kovra::ui
