#include "app/update/update_ready_card.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/window_tabbing_guard.h"
#include "app/update/update_relaunch.h"
#include "app/viewer/picture/update_cards.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

namespace kovra {

namespace {

// The text column's width; the card's height follows from the text laid out in it.
constexpr int kTextWidth = 340;

QPointer<UpdateReadyCard>& openCard()
{
    static QPointer<UpdateReadyCard> card;
    return card;
}

} // namespace

std::string UpdateQuestion::title() const
{
    return "Kovra " + version + (staged ? " is ready" : " is available");
}

std::string UpdateQuestion::text(bool canWait) const
{
    if (!staged)
        return "Check for it now to download and verify it; Kovra asks again before it installs.";
    const std::string text = "Kovra relaunches to install it, and the sessions open now reopen on their own.";
    return canWait ? text : text + " Its relaunch cannot be put off again.";
}

std::string UpdateQuestion::yesWord() const
{
    return staged ? "Install Now" : "Check for Updates";
}

UpdateReadyCard::UpdateReadyCard(UpdateQuestion question, UpdateRelaunch& countdown, ThemeStore& theme,
    std::function<void(bool yes)> answered, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , question_(std::move(question))
    , countdown_(&countdown)
    , canWait_(!question_.staged || countdown.canWait(question_.version, question_.build))
{
    if (answered)
        listeners_.push_back(std::move(answered));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(question_.title()));
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    setPalette(dark);
    setAutoFillBackground(true);

    ui::WindowTabbingGuard::Services guard;
    guard.log = [](const std::string& line) { DiagLog::shared().log(line); };
    new ui::WindowTabbingGuard("kovra-update-ready", std::move(guard), this);

    using viewer::UpdateCardParts::label;
    title_ = label(14, QFont::DemiBold, Brand::ink(), this);
    title_->setText(QString::fromStdString(question_.title()));
    text_ = label(12.5, QFont::Normal, Brand::ink2(), this);
    text_->setText(QString::fromStdString(question_.text(canWait_)));
    text_->setWordWrap(true);
    text_->setFixedWidth(kTextWidth);
    // A wrapped label's own size hint is one guess at its height; the window is sized from this.
    text_->setMinimumHeight(text_->heightForWidth(kTextWidth));

    later_ = viewer::UpdateCardParts::button(
        canWait_ ? QStringLiteral("Later") : QStringLiteral("Close"), false, theme, this);
    yes_ = viewer::UpdateCardParts::button(QString::fromStdString(question_.yesWord()), true, theme, this);
    yes_->setDefault(true);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(title_);
    column->addWidget(text_);
    auto* dotColumn = new QVBoxLayout;
    dotColumn->setContentsMargins(0, 6, 0, 0);
    dotColumn->addWidget(viewer::UpdateCardParts::dot(theme, this));
    dotColumn->addStretch(1);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    head->addLayout(dotColumn);
    head->addLayout(column, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(later_);
    buttons->addWidget(yes_);
    auto* card = new QVBoxLayout(this);
    card->setContentsMargins(30, 25, 30, 25);
    card->setSpacing(16);
    card->addLayout(head);
    card->addLayout(buttons);
    card->setSizeConstraint(QLayout::SetFixedSize); // the window takes the size its text needs

    connect(yes_, &QPushButton::clicked, this, [this] {
        finish(true, false);
        close();
    });
    connect(later_, &QPushButton::clicked, this, [this] {
        finish(false, true);
        close();
    });
    // One card at a time: the relaunch card takes over from this one.
    connect(&countdown, &RelaunchCountdown::cardChanged, this, [this] {
        if (countdown_ && countdown_->card())
            close();
    });
}

UpdateReadyCard::~UpdateReadyCard()
{
    finish(false, false);
}

UpdateReadyCard* UpdateReadyCard::current()
{
    return openCard().data();
}

UpdateReadyCard* UpdateReadyCard::ask(UpdateQuestion question, UpdateRelaunch& countdown, ThemeStore& theme,
    std::function<void(bool yes)> answered)
{
    if (countdown.card()) {
        DiagLog::shared().log("update: v" + question.version
            + " card not opened: the relaunch card in the session windows already offers it");
        if (answered)
            answered(false);
        return nullptr;
    }
    QPointer<UpdateReadyCard>& open = openCard();
    if (open && open->question_ == question && !open->answered_) {
        open->join(std::move(answered));
    } else {
        if (open)
            open->close();
        open = new UpdateReadyCard(std::move(question), countdown, theme, std::move(answered));
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            open->adjustSize();
            open->move(screen->availableGeometry().center() - open->rect().center());
        }
    }
    open->show();
    open->raise();
    open->activateWindow();
    return open;
}

QString UpdateReadyCard::title() const
{
    return title_->text();
}

QString UpdateReadyCard::text() const
{
    return text_->text();
}

void UpdateReadyCard::join(std::function<void(bool yes)> answered)
{
    if (answered)
        listeners_.push_back(std::move(answered));
}

void UpdateReadyCard::finish(bool yes, bool pressedLater)
{
    if (answered_)
        return;
    answered_ = true;
    // Only a press of "Later" (a click or Escape) is the person's word.
    if (!yes && question_.staged && countdown_) {
        if (!pressedLater)
            countdown_->questionClosed(question_.version, question_.build);
        else if (canWait_)
            countdown_->later(question_.version, question_.build);
    }
    auto listeners = std::move(listeners_);
    for (auto& listener : listeners)
        listener(yes);
}

void UpdateReadyCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Brand::bg());
    const auto shape = ui::roundedRect(QRectF(rect()).adjusted(8.5, 8.5, -8.5, -8.5), 14);
    p.fillPath(shape, Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(shape);
}

void UpdateReadyCard::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        later_->click();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        yes_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void UpdateReadyCard::closeEvent(QCloseEvent* event)
{
    finish(false, false);
    QWidget::closeEvent(event);
}

} // namespace kovra
