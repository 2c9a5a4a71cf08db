#include "app/lock/cover_windows.h"

#include "app/shell/diag_log.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/wallpaper.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>

#include <cmath>
#include <map>

namespace kovra {

namespace {

const QColor ground = QColor::fromRgbF(0.043f, 0.047f, 0.063f);
constexpr int kRaiseEveryMs = 500;
constexpr int kCaptureConfirmMs = 1000; // the longest new covers wait for the capture

} // namespace

KovraLockCoverWindow::KovraLockCoverWindow(QScreen* screen)
    : ScreenCoverWindow(screen, ground, false)
    , view_(new KovraLockCoverView(this))
{
    setWindowTitle(QStringLiteral("Kovra Lock"));
    view_->setGeometry(rect());
}

void KovraLockCoverWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
}

KovraLockCover::KovraLockCover(QObject* parent)
    : QObject(parent)
{
    raiser_.setInterval(kRaiseEveryMs);
    connect(&raiser_, &QTimer::timeout, this, [this] { raiseAll(); });
}

KovraLockCover::~KovraLockCover()
{
    tearDown();
}

void KovraLockCover::build(const KovraLockCoverState& state)
{
    cancelDrag(false);
    state_ = state;
    const KovraLockIdentity identity = KovraLockIdentity::current();
    std::map<uint32_t, QPointer<KovraLockCoverWindow>> index;
    std::vector<QPointer<KovraLockCoverWindow>> stale;
    for (size_t i = 0; i < windows_.size(); ++i) {
        if (!windows_[i])
            continue;
        if (displays_[i])
            index[*displays_[i]] = windows_[i];
        else
            stale.push_back(windows_[i]);
    }
    windows_.clear();
    displays_.clear();
    for (QScreen* screen : QGuiApplication::screens()) {
        const auto id = KovraLockLook::displayId(screen);
        QPointer<KovraLockCoverWindow> window;
        if (id) {
            if (auto found = index.find(*id); found != index.end()) {
                window = found->second;
                index.erase(found);
            }
        }
        if (window) {
            if (window->geometry() != screen->geometry())
                window->setGeometry(screen->geometry());
            window->view()->setState(state);
            window->view()->setIdentity(identity);
            window->view()->setTopInset(0);
            window->view()->update();
        } else {
            window = new KovraLockCoverWindow(screen);
            auto* view = window->view();
            view->setState(state);
            view->setIdentity(identity);
            view->setTopInset(0);
            if (id) {
                const auto& pictures = KovraLockLook::wallpapers();
                if (const auto picture = pictures.find(*id); picture != pictures.end())
                    view->setWallpaper(picture->second);
            }
            view->setNow(QDateTime::currentDateTime());
            window->winId(); // its X window exists, unmapped, so the capture can leave it out first
        }
        if (window->isVisible())
            window->raise();
        windows_.push_back(window);
        displays_.push_back(id);
    }
    for (auto& [id, window] : index)
        stale.push_back(window);
    retiring_.insert(retiring_.end(), stale.begin(), stale.end());
    // New covers are mapped only once the capture leaves them out, so no picture of a viewer
    // shows one; a capture that never answers does not keep the screens uncovered.
    const uint64_t reveal = ++revealAsked_;
    QPointer<KovraLockCover> self(this);
    CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, windowIDs(), [self, reveal] {
        if (self)
            self->revealCovers(reveal, true);
    });
    QTimer::singleShot(kCaptureConfirmMs, this, [this, reveal] { revealCovers(reveal, false); });
    static const bool composite = [] {
        const auto display = platform::createWallpaper();
        const bool has = !display || display->hasComposite();
        if (!has)
            DiagLog::shared().log(
                "kovra lock: capture cannot show the desktop under the covers (no Composite); "
                "viewers see their areas black");
        return has;
    }();
    (void)composite;
    if (!built_) {
        built_ = true;
        raiser_.start();
        // Screens that come, go or move get their covers at once.
        const auto rebuild = [this] {
            if (built_ && needsRebuild())
                build(state_);
        };
        auto* app = qGuiApp;
        screenWatch_.push_back(connect(app, &QGuiApplication::screenAdded, this, [this, rebuild](QScreen* s) {
            connect(s, &QScreen::geometryChanged, this, rebuild);
            rebuild();
        }));
        screenWatch_.push_back(connect(app, &QGuiApplication::screenRemoved, this, rebuild));
        screenWatch_.push_back(connect(app, &QGuiApplication::primaryScreenChanged, this, rebuild));
        for (QScreen* s : QGuiApplication::screens())
            screenWatch_.push_back(connect(s, &QScreen::geometryChanged, this, rebuild));
    }
}

void KovraLockCover::revealCovers(uint64_t reveal, bool confirmed)
{
    if (!built_ || reveal != revealAsked_ || reveal == revealed_)
        return;
    revealed_ = reveal;
    if (!confirmed)
        DiagLog::shared().log("kovra lock: the capture did not confirm leaving the covers out within "
            + std::to_string(kCaptureConfirmMs) + " ms; covers shown");
    for (const auto& window : windows_)
        if (window) {
            window->show();
            window->raise();
        }
    // Only now the covers of departed screens go: no screen is ever left uncovered.
    for (auto& window : retiring_)
        if (window) {
            window->hide();
            window->deleteLater();
        }
    retiring_.clear();
}

bool KovraLockCover::needsRebuild() const
{
    const auto screens = QGuiApplication::screens();
    if (size_t(screens.size()) != windows_.size())
        return true;
    for (qsizetype i = 0; i < screens.size(); ++i) {
        if (KovraLockLook::displayId(screens[i]) != displays_[size_t(i)])
            return true;
        if (!windows_[size_t(i)] || windows_[size_t(i)]->geometry() != screens[i]->geometry())
            return true;
    }
    return false;
}

bool KovraLockCover::coversEveryScreen() const
{
    if (!built_ || needsRebuild())
        return false;
    for (const auto& window : windows_)
        if (!window || !window->isVisible())
            return false;
    return true;
}

void KovraLockCover::update(const KovraLockCoverState& state)
{
    state_ = state;
    for (const auto& window : windows_)
        if (window)
            window->view()->setState(state);
}

void KovraLockCover::tick(const QDateTime& now)
{
    for (const auto& window : windows_)
        if (window)
            window->view()->setNow(now);
}

void KovraLockCover::refreshWallpapers()
{
    const auto& pictures = KovraLockLook::wallpapers();
    for (const auto& window : windows_) {
        if (!window)
            continue;
        const auto id = KovraLockLook::displayId(window->screen());
        if (!id)
            continue;
        const auto picture = pictures.find(*id);
        window->view()->setWallpaper(picture == pictures.end() ? QImage() : picture->second);
        window->view()->update();
    }
}

void KovraLockCover::raiseAll()
{
    for (const auto& window : windows_)
        if (window)
            window->raise();
}

void KovraLockCover::closeAll()
{
    for (auto* list : { &windows_, &retiring_ })
        for (auto& window : *list)
            if (window) {
                window->hide();
                delete window.data();
            }
    retiring_.clear();
    windows_.clear();
    displays_.clear();
}

void KovraLockCover::tearDown()
{
    dragged_.reset();
    lastDrop_.reset();
    for (auto& c : screenWatch_)
        disconnect(c);
    screenWatch_.clear();
    raiser_.stop();
    const bool wasBuilt = built_;
    built_ = false;
    closeAll();
    if (wasBuilt)
        CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, {});
}

std::set<uint32_t> KovraLockCover::windowIDs() const
{
    std::set<uint32_t> ids;
    for (const auto& window : windows_)
        if (window)
            ids.insert(uint32_t(window->winId()));
    return ids;
}

std::optional<KovraLockCover::Located> KovraLockCover::locate(QPointF global) const
{
    for (size_t i = 0; i < windows_.size(); ++i) {
        if (!windows_[i])
            continue;
        const QRectF frame = QRectF(windows_[i]->geometry()).adjusted(-0.5, -0.5, 0.5, 0.5);
        if (frame.contains(global)) {
            const QRect g = windows_[i]->geometry();
            return Located { i, QPointF(global.x() - g.x(), g.height() - (global.y() - g.y())) };
        }
    }
    return std::nullopt;
}

KovraLockHit KovraLockCover::pointerDown(QPointF global)
{
    const auto at = locate(global);
    if (!at)
        return KovraLockHit::elsewhere;
    KovraLockCoverView* view = windows_[at->index]->view();
    const KovraLockHit hit = view->hit(at->local);
    if (hit != KovraLockHit::label)
        return hit;
    dragged_ = Drag { view, at->local - view->badgeFrame().center(), global };
    lastDrop_.reset();
    return KovraLockHit::label;
}

void KovraLockCover::pointerDragged(QPointF global)
{
    if (!dragged_)
        return;
    const auto at = locate(global);
    if (!at)
        return;
    if (!lastDrop_ && std::hypot(global.x() - dragged_->press.x(), global.y() - dragged_->press.y()) < 3)
        return;
    KovraLockCoverView* view = windows_[at->index]->view();
    if (view != dragged_->view) {
        // The pointer crossed onto another screen: the old label goes back to its spot.
        if (dragged_->view)
            dragged_->view->land(dragged_->view->spot(), false);
        dragged_->view = view;
    }
    lastDrop_ = view->drag(at->local - dragged_->grab);
}

std::optional<KovraLockBadgeSpot> KovraLockCover::pointerUp(QPointF global)
{
    if (!dragged_)
        return std::nullopt;
    pointerDragged(global);
    if (lastDrop_) {
        const KovraLockBadgeSpot spot = *lastDrop_;
        const QPointer<KovraLockCoverView> dragged = dragged_->view;
        dragged_.reset();
        lastDrop_.reset();
        for (const auto& window : windows_)
            if (window)
                window->view()->land(spot, window->view() == dragged.data());
        return spot;
    }
    dragged_.reset();
    return std::nullopt;
}

bool KovraLockCover::cancelDrag(bool animated)
{
    if (!dragged_)
        return false;
    const QPointer<KovraLockCoverView> view = dragged_->view;
    dragged_.reset();
    lastDrop_.reset();
    if (view)
        view->land(view->spot(), animated);
    return true;
}

} // namespace kovra
