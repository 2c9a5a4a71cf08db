#include "app/feedback/idea_nudge_card.h"

#include "app/feedback/feedback_view.h"
#include "app/shell/brand.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace kovra::feedback {

QWidget* presentFeedbackSheet(QWidget* parent, FeedbackIntent intent)
{
    auto* sheet = new QDialog(parent ? parent->window() : nullptr, Qt::Sheet);
    sheet->setObjectName(QStringLiteral("feedbackSheet"));
    sheet->setWindowTitle(QStringLiteral("Send Feedback"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    auto* form = new FeedbackView(intent, std::nullopt, sheet);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(form);
    QObject::connect(form, &FeedbackView::dismissRequested, sheet, &QDialog::close);
    sheet->show();
    return sheet;
}

IdeaNudgeCard::IdeaNudgeCard(QWidget* host)
    : IdeaNudgeCard(host, Options {})
{
}

IdeaNudgeCard::IdeaNudgeCard(QWidget* host, Options options)
    : QWidget(host)
    , host_(host)
    , options_(std::move(options))
{
    setObjectName(QStringLiteral("ideaNudge"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#ideaNudge { background: palette(window); border: 1px solid rgba(128,128,128,0.25); "
                       "border-radius: 16px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* headline = new QLabel(QStringLiteral("Got an idea for Kovra?"), this);
    QFont semibold = headline->font();
    semibold.setWeight(QFont::DemiBold);
    headline->setFont(semibold);
    auto* caption = new QLabel(QStringLiteral("Tell us what would make it better for you."), this);
    Brand::setQuietInk(caption);
    texts->addWidget(headline);
    texts->addWidget(caption);
    row->addLayout(texts);
    share_ = new QPushButton(QStringLiteral("Share an idea"), this);
    share_->setObjectName(QStringLiteral("ideaNudgeShare"));
    notNow_ = new QPushButton(QStringLiteral("\u2715"), this);
    notNow_->setObjectName(QStringLiteral("ideaNudgeNotNow"));
    notNow_->setAccessibleName(QStringLiteral("Not now"));
    notNow_->setFlat(true);
    row->addWidget(share_);
    row->addWidget(notNow_);
    firstWait_ = new QTimer(this);
    firstWait_->setSingleShot(true);
    shownFor_ = new QTimer(this);
    shownFor_->setSingleShot(true);
    connect(firstWait_, &QTimer::timeout, this, &IdeaNudgeCard::firstWaitOver);
    connect(shownFor_, &QTimer::timeout, this, [this] { setCardVisible(false); }); // no dismissal
    connect(share_, &QPushButton::clicked, this, [this] {
        setCardVisible(false);
        sheet_ = presentFeedbackSheet(host_, FeedbackIntent::idea);
    });
    connect(notNow_, &QPushButton::clicked, this, [this] {
        options_.counters().recordDismissal(now());
        setCardVisible(false);
    });
    QWidget::hide();
    host_->installEventFilter(this);
    if (host_->isVisible())
        hostShown();
}

double IdeaNudgeCard::now() const
{
    if (options_.now)
        return options_.now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool IdeaNudgeCard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == host_) {
        if (event->type() == QEvent::Show)
            hostShown();
        else if (event->type() == QEvent::Hide) {
            // A cancelled wait ends at once: the check still runs, the card is not left up.
            if (firstWait_->isActive()) {
                firstWait_->stop();
                firstWaitOver();
            }
            shownFor_->stop();
            setCardVisible(false);
        } else if (event->type() == QEvent::Resize && isVisible()) {
            place();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void IdeaNudgeCard::hostShown()
{
    options_.counters().noteSession(now());
    firstWait_->start(options_.firstWait);
}

void IdeaNudgeCard::firstWaitOver()
{
    IdeaNudge counters = options_.counters();
    if (!counters.eligible(now()))
        return;
    counters.recordShown(now());
    setCardVisible(true);
    shownFor_->start(options_.shownFor);
}

void IdeaNudgeCard::place()
{
    adjustSize();
    const int width = std::min(host_->width() - 32, std::max(sizeHint().width(), 360));
    resize(width, sizeHint().height());
    move((host_->width() - width) / 2, host_->height() - height() - 18);
    raise();
}

void IdeaNudgeCard::setCardVisible(bool on)
{
    if (on == isVisible())
        return;
    if (on)
        place();
    setVisible(on);
    emit visibilityChanged(on);
}

FeedbackContactUsRow::FeedbackContactUsRow(QWidget* parent)
    : QPushButton(QStringLiteral("\u2709  Contact Us"), parent)
{
    setObjectName(QStringLiteral("contactUs"));
    setFlat(true);
    // A flat button draws no face of its own: its words take the window's ink, not the style's
    // black, which the dark ground would swallow.
    QPalette words = palette();
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive })
        words.setColor(group, QPalette::ButtonText, Brand::ink());
    setPalette(words);
    connect(this, &QPushButton::clicked, this,
        [this] { sheet_ = presentFeedbackSheet(this, FeedbackIntent::praise); });
}

} // namespace kovra::feedback
