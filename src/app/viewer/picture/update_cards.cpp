#include "app/viewer/picture/update_cards.h"

#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/theme_store.h"

#include <QBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

#include <cmath>

namespace kovra::viewer {

namespace {

// The 8-point dot in the scheme's accent, beside the title's first line.
class AccentDot : public QWidget {
public:
    AccentDot(ThemeStore& theme, QWidget* parent)
        : QWidget(parent)
        , theme_(theme)
    {
        setFixedSize(8, 8);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme_.scheme().accentFill);
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }

private:
    ThemeStore& theme_;
};

// How many lines `text` takes wrapped at `width`.
int linesAt(const QString& text, const QFont& font, int width)
{
    const QFontMetrics metrics(font);
    const QRect box = metrics.boundingRect(QRect(0, 0, std::max(1, width), 100000), Qt::TextWordWrap, text);
    return std::max(1, (box.height() + metrics.leading()) / std::max(1, metrics.lineSpacing()));
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The title shortened in the middle when the card runs out of width.
void setElided(QLabel* l, const std::string& text, int width)
{
    l->setToolTip(q(text));
    l->setText(l->fontMetrics().elidedText(q(text), Qt::ElideMiddle, width));
}

} // namespace

QWidget* UpdateCardParts::dot(ThemeStore& theme, QWidget* parent)
{
    return new AccentDot(theme, parent);
}

QLabel* UpdateCardParts::label(double points, QFont::Weight weight, const QColor& colour, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText); // device names are data
    l->setFont(ui::dashFont(points, weight));
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, colour);
    l->setPalette(palette);
    return l;
}

QPushButton* UpdateCardParts::button(const QString& text, bool accent, ThemeStore& theme, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setFont(ui::dashFont(13, accent ? QFont::DemiBold : QFont::Medium));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(accent
            ? QStringLiteral("QPushButton { color: white; background: %1; border: none;"
                             " border-radius: 8px; padding: 7px 14px; }")
                  .arg(theme.scheme().accentFill.name(QColor::HexArgb))
            : QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid "
                             "%2; border-radius: 8px; padding: 7px 12px; }")
                  .arg(Brand::ink().name(QColor::HexArgb), Brand::line().name(QColor::HexArgb)));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

UpdateCardChoice UpdateCardChoice::choose(const std::optional<UpdateRelaunchCardState>& relaunch,
    const std::optional<HostUpdateAnnouncement>& announced, const std::string& name, double wallNow)
{
    if (relaunch)
        return { Kind::relaunch, relaunch->urgentMac && *relaunch->urgentMac == name, 0 };
    if (!announced)
        return {};
    const double left = announced->at - wallNow;
    if (left <= -45)
        return {};
    // Rounded up first: half a second left still reads "1s"; the moment itself reads "now".
    const int seconds = std::max(0, int(std::ceil(left)));
    return { Kind::hostUpdating, false, seconds };
}

std::string UpdateCardChoice::relaunchTitle(const UpdateRelaunchCardState& card)
{
    return "Kovra " + card.version + " is ready";
}

std::string UpdateCardChoice::relaunchText(
    const UpdateRelaunchCardState& card, const std::string& mac, bool urgent)
{
    const std::string n = std::to_string(card.secondsLeft);
    if (urgent)
        return "Your typing stopped reaching " + mac + ". Kovra relaunches in " + n
            + "s to install the fix, and this session reopens on its own (one tap if you step away).";
    return "Kovra relaunches in " + n
        + "s to install it, and this session reopens on its own (one tap if you step away).";
}

std::string UpdateCardChoice::hostUpdatingTitle(const std::string& mac)
{
    return mac + " is updating Kovra";
}

std::string UpdateCardChoice::hostUpdatingText(const std::string& version, int secondsLeft)
{
    if (secondsLeft < 1)
        return "Installing now. The picture comes back on its own.";
    return "Installing " + (version.empty() ? std::string("an update") : version) + " in "
        + std::to_string(secondsLeft) + "s. The picture pauses, then comes back on its own.";
}

// ---- the cards ---------------------------------------------------------------------------------

UpdateCardBase::UpdateCardBase(ThemeStore& theme, int maxWidth, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
{
    setMaximumWidth(maxWidth);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 115));
    shadow->setBlurRadius(22);
    shadow->setOffset(0, 8);
    setGraphicsEffect(shadow);

    group_ = new QWidget(this);
    auto* row = new QHBoxLayout(group_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* dotColumn = new QVBoxLayout;
    dotColumn->setContentsMargins(0, 5, 0, 0); // level with the title's first line
    dotColumn->addWidget(UpdateCardParts::dot(theme, group_));
    dotColumn->addStretch(1);
    row->addLayout(dotColumn);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    title_ = UpdateCardParts::label(14, QFont::DemiBold, Brand::ink(), group_);
    text_ = UpdateCardParts::label(12.5, QFont::Normal, Brand::ink2(), group_);
    text_->setWordWrap(true);
    column->addWidget(title_);
    column->addWidget(text_);
    row->addLayout(column, 1);
    group_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

int UpdateCardBase::fitTo(int width)
{
    const int w = std::min(width, maximumWidth());
    arrange(w);
    // The whole text, in as many lines as the width needs: nothing of it is cut off.
    text_->setText(fullText_);
    resize(w, 400);
    layout()->activate();
    const int h = layout()->hasHeightForWidth() ? layout()->heightForWidth(w) : sizeHint().height();
    resize(w, h);
    return h;
}

void UpdateCardBase::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto shape = ui::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    p.fillPath(shape, Brand::card());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(shape);
}

UpdateRelaunchCard::UpdateRelaunchCard(
    ThemeStore& theme, std::function<void()> onRelaunch, std::function<void()> onSnooze, QWidget* parent)
    : UpdateCardBase(theme, 680, parent)
{
    row_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    row_->setContentsMargins(18, 13, 18, 13);
    row_->setSpacing(16);
    row_->addWidget(group_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    buttons->addStretch(1);
    row_->addLayout(buttons);
    snooze_ = UpdateCardParts::button(QStringLiteral("In 10 Minutes"), false, theme, this);
    relaunch_ = UpdateCardParts::button(QStringLiteral("Relaunch Now"), true, theme, this);
    buttons->addWidget(snooze_);
    buttons->addWidget(relaunch_);
    connect(relaunch_, &QPushButton::clicked, this, [act = std::move(onRelaunch)] {
        if (act)
            act();
    });
    connect(snooze_, &QPushButton::clicked, this, [act = std::move(onSnooze)] {
        if (act)
            act();
    });
}

void UpdateRelaunchCard::arrange(int width)
{
    // One row while the title and at most two lines of text fit beside the buttons; else the
    // buttons go below the text, whole, and the card grows taller.
    const int buttons
        = (snooze_->isVisibleTo(this) ? snooze_->sizeHint().width() + 16 : 0) + relaunch_->sizeHint().width();
    const int margins = row_->contentsMargins().left() + row_->contentsMargins().right();
    const int beside = width - margins - (8 + 10) - 16 - buttons; // the dot and its gap, the row's gap
    const bool oneRow
        = beside >= title_->sizeHint().width() && linesAt(fullText_, text_->font(), beside) <= 2;
    row_->setDirection(oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    row_->setSpacing(oneRow ? 16 : 10);
}

void UpdateRelaunchCard::present(const std::string& mac, const UpdateRelaunchCardState& card, bool urgent)
{
    title_->setText(q(UpdateCardChoice::relaunchTitle(card)));
    fullText_ = q(UpdateCardChoice::relaunchText(card, mac, urgent));
    text_->setText(fullText_);
    snooze_->setVisible(card.canSnooze);
}

HostUpdatingCard::HostUpdatingCard(ThemeStore& theme, QWidget* parent)
    : UpdateCardBase(theme, 560, parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 13, 18, 13);
    row->setSpacing(10);
    row->addWidget(group_, 1);
    row->addSpacing(4);
}

void HostUpdatingCard::present(const std::string& mac, const std::string& version, int secondsLeft)
{
    setElided(title_, UpdateCardChoice::hostUpdatingTitle(mac), std::max(120, maximumWidth() - 60));
    fullText_ = q(UpdateCardChoice::hostUpdatingText(version, secondsLeft));
    text_->setText(fullText_);
}

// ---- the overlay -------------------------------------------------------------------------------

UpdateCardsOverlay::UpdateCardsOverlay(Announcement announced, RelaunchCountdown& relaunch, std::string name,
    ThemeStore& theme, std::function<double()> wallNow, QWidget* parent)
    : QWidget(parent)
    , announced_(std::move(announced))
    , relaunch_(relaunch)
    , name_(std::move(name))
    , wallNow_(std::move(wallNow))
{
    setAttribute(Qt::WA_TranslucentBackground);
    relaunchCard_ = new UpdateRelaunchCard(
        theme, [this] { relaunch_.relaunchNow(); }, [this] { relaunch_.snooze(); }, this);
    hostCard_ = new HostUpdatingCard(theme, this);
    relaunchCard_->hide();
    hostCard_->hide();
    connect(&relaunch_, &RelaunchCountdown::cardChanged, this, &UpdateCardsOverlay::refresh);
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &UpdateCardsOverlay::refresh);
    tick_->start();
    refresh();
}

void UpdateCardsOverlay::refresh()
{
    const auto& card = relaunch_.card();
    const auto announced = announced_ ? announced_() : std::nullopt;
    choice_ = UpdateCardChoice::choose(card, announced, name_, wallNow_());
    using Kind = UpdateCardChoice::Kind;
    if (choice_.kind == Kind::relaunch)
        relaunchCard_->present(name_, *card, choice_.urgent);
    else if (choice_.kind == Kind::hostUpdating)
        hostCard_->present(name_, announced->version, choice_.secondsLeft);
    QWidget* arriving = nullptr;
    for (auto [shown, widget] :
        { std::pair { choice_.kind == Kind::relaunch, static_cast<QWidget*>(relaunchCard_) },
            std::pair { choice_.kind == Kind::hostUpdating, static_cast<QWidget*>(hostCard_) } }) {
        if (shown && !widget->isVisibleTo(this))
            arriving = widget;
        widget->setVisible(shown);
    }
    setAttribute(Qt::WA_TransparentForMouseEvents, choice_.kind == Kind::none);
    place();
    // As tall as the card it shows: a taller card than the one the surface last placed (the
    // relaunch card after the host-updating one) is never cut off at the old height.
    if (const int tall = sizeHint().height(); tall != height())
        resize(width(), tall);
    updateGeometry();
    if (arriving && isVisible())
        slideIn(arriving);
}

void UpdateCardsOverlay::slideIn(QWidget* card)
{
    // From above the overlay's top edge (which clips it) down to its place.
    auto* slide = new QPropertyAnimation(card, "pos", card);
    slide->setDuration(220);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->setStartValue(QPoint(card->x(), -card->height()));
    slide->setEndValue(card->pos());
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    sliding_ = slide;
}

QSize UpdateCardsOverlay::sizeHint() const
{
    const QWidget* card = choice_.kind == UpdateCardChoice::Kind::relaunch
        ? static_cast<QWidget*>(relaunchCard_)
        : choice_.kind == UpdateCardChoice::Kind::hostUpdating ? static_cast<QWidget*>(hostCard_)
                                                               : nullptr;
    // Room below the card for its shadow.
    return QSize(width(), card ? card->height() + 30 : 0);
}

void UpdateCardsOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (event->oldSize().width() != event->size().width())
        place();
}

void UpdateCardsOverlay::place()
{
    for (UpdateCardBase* card :
        { static_cast<UpdateCardBase*>(relaunchCard_), static_cast<UpdateCardBase*>(hostCard_) })
        if (card->isVisibleTo(this)) {
            card->fitTo(std::max(0, width()));
            const QPoint at((width() - card->width()) / 2, 0);
            if (sliding_ && sliding_->targetObject() == card)
                sliding_->setEndValue(at); // a slide under way ends where the card now belongs
            else
                card->move(at);
        }
}

} // namespace kovra::viewer
