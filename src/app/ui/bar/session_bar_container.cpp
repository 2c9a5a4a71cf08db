#include "app/ui/bar/session_bar_container.h"

#include "app/viewer/bar/bar_placing.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolTip>

#include <cmath>

namespace kovra::ui {

namespace {

constexpr const char* kSurfaceId = FloatingSurfaces::sessionBarId;

double screenPanelThickness(const QWidget* host)
{
    const QScreen* screen = host ? host->screen() : nullptr;
    if (!screen)
        return 0;
    return std::max(0, screen->availableGeometry().top() - screen->geometry().top());
}

} // namespace

BarDropOverlay::BarDropOverlay(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
}

void BarDropOverlay::setZones(
    std::vector<QRectF> zones, std::vector<BarAnchor> anchors, std::optional<BarAnchor> preview)
{
    zones_ = std::move(zones);
    anchors_ = std::move(anchors);
    preview_ = preview;
    update();
}

void BarDropOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.6 * 255)));
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        const bool chosen = preview_ == anchors_[i];
        QRectF r = zones_[i];
        if (chosen) {
            const QPointF c = r.center();
            r = QRectF(
                c.x() - r.width() * 0.54, c.y() - r.height() * 0.54, r.width() * 1.08, r.height() * 1.08);
        }
        const double radius = std::min(r.width(), r.height()) / 2;
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        p.fillPath(path, QColor(255, 255, 255, static_cast<int>((chosen ? 0.8 : 0.4) * 255)));
        if (chosen) {
            p.setBrush(palette().color(QPalette::Highlight));
            p.setPen(Qt::NoPen);
            p.drawEllipse(zones_[i].center(), 7, 7);
        }
    }
}

SessionBarContainer::SessionBarContainer(
    QWidget* host, QWidget* bar, Environment env, SessionBarStore* store, FloatingSurfaces* surfaces)
    : QObject(host)
    , host_(host)
    , bar_(bar)
    , env_(std::move(env))
    , store_(store ? *store : SessionBarStore::shared())
    , surfaces_(surfaces ? *surfaces : FloatingSurfaces::shared())
    , overlay_(new BarDropOverlay(host))
{
    if (!env_.panelThickness)
        env_.panelThickness = screenPanelThickness;
    if (env_.sessionKey.empty())
        env_.sessionKey = "session";
    if (!env_.dockInset)
        env_.dockInset = [] { return 0.0; };
    if (!env_.commandHeld)
        env_.commandHeld = [](Qt::KeyboardModifiers m) { return m.testFlag(Qt::MetaModifier); };
    bar_->setParent(host);
    bar_->show();
    bar_->raise();
    host->installEventFilter(this);
    bar_->installEventFilter(this);
    if (QWidget* window = host->window(); window != host)
        window->installEventFilter(this);
    connect(&store_, &SessionBarStore::changed, this, [this] {
        applyMode();
        claim();
        relayout();
    });
    applyMode();
    claim();
    relayout();
}

QWidget* SessionBarContainer::detachedPanel() const
{
    return detached_ ? detached_->panel() : nullptr;
}

void SessionBarContainer::setHidden(bool hidden)
{
    if (hidden_ == hidden || !host_ || !bar_)
        return;
    hidden_ = hidden;
    if (hidden) {
        cancel();
        if (detached_)
            putBack();
        bar_->hide();
        return;
    }
    bar_->show();
    bar_->raise();
    applyMode();
    relayout();
}

void SessionBarContainer::applyMode()
{
    if (!host_ || !bar_ || hidden_)
        return;
    // A floating bar laid out the other way round gets a new panel with its grip turned.
    if (detached_ && store_.detached() && detachedVertical_ != store_.detachedVertical())
        putBack();
    if (store_.detached() && !detached_) {
        cancel();
        detachedVertical_ = store_.detachedVertical();
        // A column, like a compact bar, shows the compact form.
        setCompact(detachedVertical_ || store_.compact());
        detached_ = std::make_unique<DetachedBarController>(
            env_.sessionKey, withDetachedGrip(bar_, detachedVertical_));
        detached_->place();
        detached_->panel()->show();
    } else if (detached_ && store_.detached()) {
        setCompact(detachedVertical_ || store_.compact());
        detached_->contentChanged();
    } else if (!store_.detached() && detached_) {
        putBack();
    }
}

void SessionBarContainer::putBack()
{
    // Back into the window before the panel (and the grip around the bar) goes.
    bar_->setParent(host_);
    bar_->installEventFilter(this);
    bar_->show();
    bar_->raise();
    detached_.reset();
    compact_.reset(); // the window's anchor decides the form again
}

void SessionBarContainer::setCompact(bool compact)
{
    if (compact_ == compact)
        return;
    compact_ = compact;
    if (env_.setCompact)
        env_.setCompact(compact);
}

SessionBarContainer::~SessionBarContainer()
{
    if (detached_ && bar_ && host_)
        bar_->setParent(host_);
    detached_.reset();
    if (escapeMonitor_ && qApp)
        qApp->removeEventFilter(this);
    surfaces_.unclaim(kSurfaceId);
}

void SessionBarContainer::claim()
{
    surfaces_.claim(kSurfaceId, store_.placement().anchor);
}

double SessionBarContainer::topInset() const
{
    return BarPlacing::topInset(store_.belowMenuBar(), env_.panelThickness(host_));
}

void SessionBarContainer::relayout()
{
    if (!host_ || !bar_ || detached_ || hidden_)
        return;
    const BarAnchor anchor = store_.placement().anchor;
    setCompact(BarPlacing::effectiveCompact(store_.compact(), anchor));
    const QSize area = host_->size();
    const double dock = host_->window()->isFullScreen() ? env_.dockInset() : 0.0;
    // Framed in a box at most (W − 16) × (H − 16), padded by 8, aligned by the anchor, then shifted.
    const QSize hint = bar_->sizeHint().expandedTo(bar_->minimumSizeHint());
    const int w = std::min(hint.width(), std::max(area.width() - 16, 120));
    const int h = std::min(hint.height(), std::max(area.height() - 16, 120));
    const Qt::Alignment align = BarAnchors::alignment(anchor);
    int x = (area.width() - w) / 2;
    if (align & Qt::AlignLeft)
        x = 8;
    else if (align & Qt::AlignRight)
        x = area.width() - 8 - w;
    int y = (area.height() - h) / 2;
    if (align & Qt::AlignTop)
        y = 8;
    else if (align & Qt::AlignBottom)
        y = area.height() - 8 - h;
    y += static_cast<int>(std::lround(BarPlacing::verticalShift(anchor, topInset(), dock)));
    bar_->setGeometry(QRect(QPoint(x, y) + drag_.toPoint(), QSize(w, h)));
    bar_->setAccessibleName(QString::fromStdString(BarPlacing::accessibilityLabel(anchor)));
    bar_->setToolTip(QString::fromStdString(BarPlacing::tooltip(anchor)));
    bar_->setWindowOpacity(dragging_ ? 0.9 : 1.0);
    overlay_->setGeometry(host_->rect());
}

QPointF SessionBarContainer::dragged() const
{
    const QSize bar = bar_ ? bar_->size() : QSize();
    return BarPlacing::restingCenter(store_.placement().anchor, host_->size(), bar, topInset()) + drag_;
}

BarAnchor SessionBarContainer::targetNow() const
{
    const QSize bar = bar_ ? bar_->size() : QSize();
    return BarPlacing::target(store_.placement().anchor, dragged(), host_->size(), bar, topInset(),
        surfaces_.available(kSurfaceId));
}

void SessionBarContainer::setDragging(bool on)
{
    if (dragging_ == on)
        return;
    dragging_ = on;
    if (on && !escapeMonitor_) {
        qApp->installEventFilter(this);
        escapeMonitor_ = true;
    } else if (!on && escapeMonitor_) {
        qApp->removeEventFilter(this);
        escapeMonitor_ = false;
    }
    if (on) {
        overlay_->show();
        overlay_->raise();
        bar_->raise();
    } else {
        overlay_->hide();
    }
}

void SessionBarContainer::changeDrag(QPointF translation)
{
    setDragging(true);
    drag_ = translation;
    preview_ = targetNow();
    const auto anchors = surfaces_.available(kSurfaceId);
    std::vector<QRectF> zones;
    for (const BarAnchor a : anchors)
        zones.push_back(BarAnchors::zoneRect(a, host_->size(), topInset()));
    overlay_->setZones(std::move(zones), anchors, preview_);
    relayout();
}

void SessionBarContainer::release()
{
    if (!dragging_) {
        drag_ = {};
        relayout();
        return;
    }
    const BarAnchor target = targetNow();
    drag_ = {};
    preview_.reset();
    setDragging(false);
    store_.setPlacement({ target }); // stored also when unchanged
    relayout();
}

void SessionBarContainer::cancel()
{
    drag_ = {};
    preview_.reset();
    setDragging(false);
    relayout();
}

bool SessionBarContainer::eventFilter(QObject* watched, QEvent* event)
{
    if (escapeMonitor_ && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancel();
        return true; // swallowed: the session never sees it
    }
    if (watched == host_ && event->type() == QEvent::Resize) {
        relayout();
    } else if (watched != bar_ && watched != host_ && event->type() == QEvent::WindowStateChange) {
        relayout();
    } else if (watched == bar_ && !detached_) {
        switch (event->type()) {
        case QEvent::ToolTip:
            // An item has its own label: the bar's placement tip is only for the bar's own ground,
            // so one tip shows at a time.
            if (bar_->childAt(static_cast<QHelpEvent*>(event)->pos())) {
                QToolTip::hideText();
                return true;
            }
            break;
        case QEvent::LayoutRequest:
            // The content changed its form or items: it is framed again at its new size.
            relayout();
            break;
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() == Qt::LeftButton) {
                pressed_ = true;
                pressGlobal_ = e->globalPosition();
                return true;
            }
            break;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (!pressed_)
                break;
            const QPointF t = e->globalPosition() - pressGlobal_;
            if (!dragging_ && std::hypot(t.x(), t.y()) < 3)
                return true;
            if (env_.commandHeld(e->modifiers()))
                return true;
            changeDrag(t);
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton || !pressed_)
                break;
            pressed_ = false;
            release();
            return true;
        }
        default:
            break;
        }
    }
    return false;
}

} // namespace kovra::ui
