#include "app/viewer/picture/tarnwell_surface.h"

#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/viewer/picture/connect_card.h"
#include "app/viewer/picture/follow_me_badge.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/input_ignored_card.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/picture/prompt_hint_pill.h"
#include "app/viewer/picture/tarnwell_screen.h"
#include "app/viewer/picture/update_cards.h"
#include "app/viewer/support/viewer_clock.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace kovra::viewer {

namespace {
// The surface re-reads its session this often; the trouble pill's seconds count at this grain.
constexpr int kSurfaceRefreshMs = 250;

double wallSeconds(const Clock& clock)
{
    return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

HostWait hostWaitOf(const HostWaitChoice& choice)
{
    if (choice.kind == HostWaitChoice::Kind::absent)
        return HostWait { HostWait::Absent { choice.waitedSeconds, choice.lastSeenAge } };
    return HostWait { HostWait::Stage { choice.stage } };
}

// Deletes a layer now (it is hidden first so the frame it leaves is never painted).
template <typename W> void dropLayer(QPointer<W>& layer)
{
    if (!layer)
        return;
    layer->hide();
    layer->deleteLater();
    layer = nullptr;
}
} // namespace

TarnwellSurface::TarnwellSurface(std::weak_ptr<SurfaceSessionPort> session,
    std::weak_ptr<PictureSessionPort> picture, ThemeStore& theme, bool controlOn, QWidget* parent)
    : TarnwellSurface(std::move(session), std::move(picture), theme, controlOn, HostAwayWording::shared(),
        Clock::system(), parent)
{
}

TarnwellSurface::TarnwellSurface(std::weak_ptr<SurfaceSessionPort> session,
    std::weak_ptr<PictureSessionPort> picture, ThemeStore& theme, bool controlOn, const TroubleWording& words,
    const Clock& clock, QWidget* parent)
    : QWidget(parent)
    , session_(std::move(session))
    , theme_(theme)
    , words_(words)
    , clock_(clock)
    , controlOn_(controlOn)
    , screen_(new TarnwellScreenContainer(std::move(picture), &TarnwellScreenContainer::screenNumber, this))
    , tick_(new QTimer(this))
{
    // The picture sits on black wherever it does not reach.
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    tick_->setInterval(kSurfaceRefreshMs);
    connect(tick_, &QTimer::timeout, this, [this] { refresh(); });
    tick_->start();
    refresh();
}

TarnwellSurface::~TarnwellSurface() = default;

QWidget* TarnwellSurface::scrim() const
{
    return scrim_;
}
ui::ConnectCard* TarnwellSurface::connectCard() const
{
    return connectCard_;
}
ui::LinkTroubleView* TarnwellSurface::troubleView() const
{
    return trouble_;
}
ui::InputIgnoredCard* TarnwellSurface::ignoredCard() const
{
    return ignored_;
}
ui::FollowMeParkedBadge* TarnwellSurface::followBadge() const
{
    return followBadge_;
}
ui::LeaseShadeBadge* TarnwellSurface::leaseBadge() const
{
    return leaseBadge_;
}
ui::PromptHintPill* TarnwellSurface::promptPill() const
{
    return pill_;
}
QWidget* TarnwellSurface::navigatorPanel() const
{
    return navigator_;
}

void TarnwellSurface::setNavigator(NavigatorContent make, std::function<void()> close)
{
    navigatorContent_ = std::move(make);
    closeNavigator_ = std::move(close);
    dropLayer(navigator_);
    refresh();
}

template <typename F> void TarnwellSurface::withSession(F&& f)
{
    if (auto s = session_.lock())
        f(*s);
}

void TarnwellSurface::setControlOn(bool on)
{
    controlOn_ = on;
    withSession([on](SurfaceSessionPort& s) { s.setControlOn(on); });
}

void TarnwellSurface::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (appeared_)
        return;
    appeared_ = true;
    // The session learns on its first appearance whether it may drive the viewed Mac, and when
    // its host was last seen.
    setControlOn(controlOn_);
    withSession([](SurfaceSessionPort& s) { s.refreshHostLastSeen(); });
}

void TarnwellSurface::refresh()
{
    screen_->refresh();
    const auto s = session_.lock();
    if (!s)
        return;
    SurfaceState state = s->surfaceState();
    state.facts.inputIgnoredCard = state.ignoredCard.has_value();
    state.facts.promptHint = state.promptHint.has_value();
    state.facts.leaseShade = state.leaseShade.has_value();
    const double now = wallSeconds(clock_);
    layers_ = SurfaceLayout::decide(state.facts, now);
    // Trouble that lasts looks up the host's last-seen time again once every five minutes.
    const int round = state.facts.linkTroubleSeconds / 300;
    if (round != lastSeenRound_) {
        lastSeenRound_ = round;
        if (layers_.overlay == SurfaceLayers::Overlay::trouble && round >= 1)
            s->refreshHostLastSeen();
    }

    using Overlay = SurfaceLayers::Overlay;
    if (layers_.overlay == Overlay::connectingScrim) {
        showScrim(state);
    } else {
        dropLayer(connectCard_);
        connectShown_.reset();
        if (scrim_) {
            if (trouble_ && trouble_->parentWidget() == scrim_)
                dropLayer(trouble_);
            scrim_->hide();
            scrim_->deleteLater();
            scrim_ = nullptr;
        }
        if (layers_.overlay == Overlay::endedCard)
            showTrouble(TroubleShown { {}, LinkTrouble::endedCard(*state.facts.endedReason) }, this);
        else if (layers_.overlay == Overlay::trouble)
            showTrouble(LinkTrouble::overlay(layers_.trouble, now, words_), this);
        else
            showTrouble(std::nullopt, this);
    }
    showIgnoredCard(state);
    showBadges(state);
    showPromptPill(state);
    showNavigator();
    showUpdateCards(state);
    place();
    if (!trouble_)
        logTrouble(std::nullopt);
}

void TarnwellSurface::showScrim(const SurfaceState& state)
{
    if (!scrim_) {
        dropLayer(trouble_);
        scrim_ = new QWidget(this);
        scrim_->setAutoFillBackground(true);
        QPalette bg = scrim_->palette();
        bg.setColor(QPalette::Window, Brand::bg());
        scrim_->setPalette(bg);
        scrim_->show();
    }
    using Card = SurfaceLayers::ScrimCard;
    if (layers_.scrimCard == Card::connect) {
        if (trouble_ && trouble_->parent() == scrim_)
            dropLayer(trouble_);
        if (!connectCard_ || connectShown_ != layers_.wait) {
            dropLayer(connectCard_);
            connectShown_ = layers_.wait;
            std::weak_ptr<SurfaceSessionPort> weak = session_;
            connectCard_ = new ui::ConnectCard(
                theme_, state.facts.name, layers_.wait.stage, hostWaitOf(layers_.wait),
                [weak] {
                    if (auto s = weak.lock())
                        s->retryFromAbsent();
                },
                ConnectCardStyles::current(), scrim_);
            connectCard_->show();
        }
        return;
    }
    dropLayer(connectCard_);
    connectShown_.reset();
    showTrouble(
        TroubleShown { {},
            layers_.scrimCard == Card::ended ? LinkTrouble::endedCard(*state.facts.endedReason)
                                             : LinkTrouble::troubleCard(layers_.trouble, false, words_) },
        scrim_);
}

int TarnwellSurface::clearTop() const
{
    return chromeCover_ ? ui::LinkTroubleView::clearTopUnder(chromeCover_(), rect()) : 0;
}

void TarnwellSurface::logTrouble(const std::optional<TroubleShown>& shown)
{
    std::string now;
    if (shown && shown->card)
        now = "card " + shown->card->status + ": " + shown->card->title;
    else if (shown && shown->pill)
        now = "pill";
    if (now == troubleLogged_)
        return;
    troubleLogged_ = now;
    if (now.empty()) {
        DiagLog::shared().log("session surface: the trouble layer is gone");
        return;
    }
    const int top = trouble_ ? (shown->card ? trouble_->cardRect() : trouble_->pillRect()).top() : 0;
    DiagLog::shared().log("session surface: trouble "
        + (shown->card ? now : "pill \"" + shown->pill->text + "\"") + " at y=" + std::to_string(top)
        + ", floating chrome ends at y=" + std::to_string(clearTop()));
}

void TarnwellSurface::showTrouble(const std::optional<TroubleShown>& shown, QWidget* over)
{
    if (!shown || (!shown->pill && !shown->card)) {
        dropLayer(trouble_);
        logTrouble(std::nullopt);
        return;
    }
    if (trouble_ && trouble_->parentWidget() != over)
        dropLayer(trouble_);
    if (!trouble_) {
        trouble_ = new ui::LinkTroubleView(theme_, over);
        std::weak_ptr<SurfaceSessionPort> weak = session_;
        trouble_->setOnReconnect([weak, self = QPointer<TarnwellSurface>(this)] {
            DiagLog::shared().log("session surface: Reconnect pressed on the trouble card");
            if (self && self->reconnectPressed_)
                self->reconnectPressed_();
            if (auto s = weak.lock())
                s->reconnectNow();
        });
        trouble_->show();
    }
    trouble_->setGeometry(over->rect());
    trouble_->setClearTop(clearTop());
    trouble_->setShown(*shown);
    logTrouble(shown);
}

void TarnwellSurface::showIgnoredCard(const SurfaceState& state)
{
    if (layers_.overlay != SurfaceLayers::Overlay::inputIgnoredCard || !state.ignoredCard) {
        dropLayer(ignored_);
        return;
    }
    if (ignored_) {
        ignored_->setCard(*state.ignoredCard);
        return;
    }
    std::weak_ptr<SurfaceSessionPort> weak = session_;
    ignored_ = new ui::InputIgnoredCard(
        theme_, QString::fromStdString(state.facts.name), *state.ignoredCard,
        [weak] {
            if (auto s = weak.lock())
                s->takeControlFromCard();
        },
        [weak] {
            if (auto s = weak.lock())
                s->keepWatching();
        },
        this);
    ignored_->show();
}

void TarnwellSurface::showBadges(const SurfaceState& state)
{
    const auto follow = layers_.followBadge ? state.facts.followParkedFor : std::nullopt;
    if (follow != followShown_) {
        dropLayer(followBadge_);
        followShown_ = follow;
        if (follow) {
            followBadge_ = new ui::FollowMeParkedBadge(theme_, state.facts.name, *follow, this);
            followBadge_->show();
        }
    }
    const auto shade = layers_.leaseBadge ? state.leaseShade : std::nullopt;
    if (shade != leaseShown_) {
        dropLayer(leaseBadge_);
        leaseShown_ = shade;
        if (shade) {
            std::weak_ptr<SurfaceSessionPort> weak = session_;
            leaseBadge_ = new ui::LeaseShadeBadge(
                theme_, state.facts.name, *shade,
                [weak] {
                    if (auto s = weak.lock())
                        s->openDirectFromPanel();
                },
                this);
            leaseBadge_->show();
        }
    }
}

void TarnwellSurface::showPromptPill(const SurfaceState& state)
{
    if (!layers_.promptPill || !state.promptHint) {
        dropLayer(pill_);
        pillId_.clear();
        return;
    }
    // A new hint replaces the old pill rather than changing its words in place.
    if (pill_ && pillId_ == state.promptHint->id)
        return;
    dropLayer(pill_);
    pillId_ = state.promptHint->id;
    pill_ = new ui::PromptHintPill(theme_, this);
    pill_->setText(QString::fromStdString(state.promptHint->text));
    pill_->show();
}

void TarnwellSurface::showNavigator()
{
    if (!layers_.navigator || !navigatorContent_) {
        if (navigator_) {
            dropLayer(navigator_);
            // The keys go back to the picture.
            screen_->setFocus();
            DiagLog::shared().log("session surface: the window navigator is closed");
        }
        return;
    }
    if (navigator_)
        return;
    // A panel 320 wide and at most 460 high, centred over the picture, its content scrolling.
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("tarnwell-navigator"));
    panel->setStyleSheet(QStringLiteral("#tarnwell-navigator { background: %1; border: 1px solid %2; "
                                        "border-radius: 12px; }")
                             .arg(Brand::bg().name(QColor::HexArgb), Brand::line().name(QColor::HexArgb)));
    auto* shadow = new QGraphicsDropShadowEffect(panel);
    shadow->setColor(QColor(0, 0, 0, 84));
    shadow->setBlurRadius(36);
    shadow->setOffset(0, 6);
    panel->setGraphicsEffect(shadow);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(14, 14, 14, 14);
    auto* scroll = new QScrollArea(panel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    const auto close = closeNavigator_;
    scroll->setWidget(navigatorContent_(scroll, close));
    // The panel follows its content's height at once: rows that arrive after it opened would lie
    // past its bottom edge, where a click falls through to the picture, until the next tick.
    scroll->widget()->installEventFilter(this);
    column->addWidget(scroll);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), panel);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, panel, [close] {
        if (close)
            close();
    });
    navigator_ = panel;
    panel->show();
    DiagLog::shared().log("session surface: the window navigator is open");
}

void TarnwellSurface::showUpdateCards(const SurfaceState& state)
{
    hostUpdate_ = state.hostUpdate;
    if (!layers_.updateCards) {
        dropLayer(updates_);
        return;
    }
    if (!updates_) {
        updates_ = new UpdateCardsOverlay([this] { return hostUpdate_; },
            relaunch_ ? *relaunch_ : RelaunchCountdown::app(), state.facts.name, theme_,
            [this] { return wallSeconds(clock_); }, this);
        updates_->show();
    }
    updates_->refresh();
}

UpdateCardsOverlay* TarnwellSurface::updateCards() const
{
    return updates_;
}

void TarnwellSurface::place()
{
    const QRect all = rect();
    screen_->setGeometry(all);
    // Back to front: picture, state overlay, badges, prompt pill.
    if (scrim_) {
        scrim_->setGeometry(all);
        scrim_->raise();
        // The connect card draws its own glow around its centre: it takes the whole scrim.
        if (connectCard_)
            connectCard_->setGeometry(all);
    }
    if (trouble_) {
        trouble_->setGeometry(trouble_->parentWidget()->rect());
        trouble_->setClearTop(clearTop());
        if (trouble_->parentWidget() == this)
            trouble_->raise();
    }
    if (ignored_) {
        const int w = std::min(680, std::max(0, all.width() - 36));
        const int h
            = ignored_->hasHeightForWidth() ? ignored_->heightForWidth(w) : ignored_->sizeHint().height();
        ignored_->setGeometry((all.width() - w) / 2, 18, w, h);
        ignored_->raise();
    }
    for (QWidget* badge : { static_cast<QWidget*>(followBadge_), static_cast<QWidget*>(leaseBadge_) })
        if (badge) {
            badge->setGeometry(all);
            badge->raise();
        }
    if (updates_) {
        // At the top of the picture, below a card that already holds the top rows.
        const int w = std::min(680, std::max(0, all.width() - 36));
        updates_->resize(w, updates_->height()); // the card fits its width first
        updates_->setGeometry(
            (all.width() - w) / 2, layers_.updateCardsTop, w, updates_->sizeHint().height());
        updates_->raise();
    }
    if (pill_) {
        const QSize size = pill_->sizeHint().boundedTo(all.size());
        pill_->setGeometry(
            (all.width() - size.width()) / 2, all.height() - 28 - size.height(), size.width(), size.height());
        pill_->raise();
    }
    placeNavigator();
}

void TarnwellSurface::placeNavigator()
{
    if (!navigator_)
        return;
    const QRect all = rect();
    const int w = std::min(320, std::max(0, all.width() - 32));
    // As tall as its content, at most 460.
    const auto* scroll = navigator_->findChild<QScrollArea*>();
    const QWidget* inner = scroll ? scroll->widget() : nullptr;
    const int inside = w - 28;
    const int content = !inner
        ? 0
        : (inner->hasHeightForWidth() ? inner->heightForWidth(inside) : inner->sizeHint().height());
    const int h = std::min({ 460, std::max(0, all.height() - 32), content + 28 + 2 });
    navigator_->setGeometry((all.width() - w) / 2, (all.height() - h) / 2, w, h);
    navigator_->raise();
}

bool TarnwellSurface::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest && navigator_) {
        const auto* scroll = navigator_->findChild<QScrollArea*>();
        if (scroll && watched == scroll->widget())
            placeNavigator();
    }
    return QWidget::eventFilter(watched, event);
}

void TarnwellSurface::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

} // namespace kovra::viewer
