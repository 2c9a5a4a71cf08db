#include "app/ui/web/web_screen.h"

#include "app/shell/diag_log.h"
#include "app/ui/session/session_screen.h"
#include "app/ui/web/key_forwarding_web_view.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/clipboard_bridge.h"
#include "app/viewer/web/page_leaves.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>

namespace kovra::ui::web {

namespace {

// The ladder the session's first open walked, walked again with the host's roster row; none when
// the roster names no such host or no leg answers.
QCoro::Task<std::optional<QUrl>> walkLadderAgain(std::string deviceId, std::string name, bool person)
{
    ViewerDevice opened;
    opened.deviceId = std::move(deviceId);
    opened.name = std::move(name);
    const auto row = viewer::RosterCache::rowFor(opened);
    if (!row) {
        DiagLog::shared().log("web seat: no roster row for " + opened.name + " to walk the ladder with");
        co_return std::nullopt;
    }
    const auto walking = ViewerAPI::connectURLWithVerdict(*row, person);
    const ViewerAPI::ConnectResult result = co_await walking;
    co_return result.url;
}

} // namespace

WebScreen::WebScreen(const viewer::SessionRequest& request, QWidget* parent)
    : QWidget(parent)
    , clip_(std::make_shared<viewer::web::ClipboardBridge>())
{
    setWindowTitle(QString::fromStdString(request.name));
    setMinimumSize(320, 200);
    KeyForwardingWebView::Args args;
    args.url = QUrl(QString::fromStdString(request.url));
    // A session the app opened by itself starts without control.
    args.startViewOnly = request.autoStarted || request.viewOnly;
    args.clip = clip_;
    args.timelineKey = request.deviceId;
    args.hostName = request.name;
    // A fresh join walks the ladder again (a help link's watch view has no ladder). The hook is no
    // coroutine itself: its captures would die with the call's frame.
    if (!request.viewOnly)
        args.hooks.walkLadder = [id = request.deviceId, name = request.name](bool person) {
            return walkLadderAgain(id, name, person);
        };
    // The automatic picture size follows the front session's quality word.
    args.quality = [] { return SessionTelemetry::shared().quality; };
    args.setQuality = [](const std::string& tier) { SessionTelemetry::shared().setQuality(tier); };
    args.watchQuality = [](std::function<void()> changed) -> std::shared_ptr<void> {
        return std::make_shared<viewer::Published<std::uint64_t>::Subscription>(
            SessionTelemetry::shared().revision.subscribe([changed](const auto&) { changed(); }));
    };
    view_ = new KeyForwardingWebView(std::move(args), this);
    // The leg watch moves a session (home off the relay, off a leg that stopped answering): the
    // page of the leg it moved to is loaded here.
    if (!request.viewOnly) {
        // Only a change of this device's entry moves it: another device's move leaves a page a
        // fresh join chose alone.
        using Moves = viewer::Published<std::map<std::string, std::string>>;
        auto& moves = LegFailover::shared().liveURL;
        const auto now = moves->find(request.deviceId);
        auto last = std::make_shared<std::string>(now == moves->end() ? std::string() : now->second);
        legWatch_ = std::make_shared<Moves::Subscription>(moves.subscribe(
            [view = QPointer<KeyForwardingWebView>(view_), id = request.deviceId, last](const auto& live) {
                const auto moved = live.find(id);
                if (!view || moved == live.end() || moved->second == *last)
                    return;
                *last = moved->second;
                view->moveToLeg(QUrl(QString::fromStdString(moved->second)));
            }));
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    clip_->startTimers();
}

WebScreen::~WebScreen()
{
    // The bridge's transport goes with the view.
    clip_->webSend = nullptr;
    clip_->onNotice = nullptr;
    // The host gets its own picture size back while the page is still in the room.
    if (view_)
        if (auto* quality = view_->autoQuality())
            quality->restoreForTeardown();
    // The page leaves its room before the view goes (the server would otherwise hold the seat for
    // its resume window): the view stays, hidden and on its own, until the page ran its leave and
    // its socket had a moment to send it, or a second and a half passed. The quit waits for it.
    if (!view_ || QCoreApplication::closingDown())
        return;
    QPointer<KeyForwardingWebView> view(view_);
    view_->hide();
    view_->setParent(nullptr);
    const auto done = [view, gone = viewer::web::pageLeaving()] {
        gone();
        if (view)
            view->deleteLater();
    };
    view_->page()->runJavaScript(QStringLiteral("window.kovraLeave && window.kovraLeave(); true"),
        [view, done](const QVariant&) { QTimer::singleShot(500, view, done); });
    QTimer::singleShot(1500, view_, done);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, view_, [view] { delete view.data(); });
}

SessionScreen* WebScreen::screen() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* screen = qobject_cast<SessionScreen*>(w))
            return screen;
    }
    return nullptr;
}

void WebScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!bound_)
        bindScreen();
}

void WebScreen::bindScreen()
{
    SessionScreen* screen = this->screen();
    if (!screen)
        return;
    bound_ = true;
    // The bridge outlives neither side: each closure holds the view weakly.
    const QPointer<KeyForwardingWebView> view(view_);
    SessionBridge& bridge = *screen->bridge();
    bridge.runPageScript = [view](const std::string& script) {
        if (view)
            view->runScript(script);
    };
    bridge.joinPageAfresh = [view] {
        if (view)
            view->joinAfresh("Reconnect from the Session menu", true);
    };
    bridge.controlChanged = [view](bool on) {
        if (view)
            view->setControlEnabled(on);
    };
    bridge.sendClipboard
        = [clip = std::weak_ptr<viewer::web::ClipboardBridge>(clip_)](bool quiet, bool force) {
              if (const auto held = clip.lock())
                  held->sendClipboard(quiet, force);
          };
    // Each push's outcome ("Clipboard sent", "queued", …) shows on the bar for a moment.
    clip_->onNotice = [screen = QPointer<SessionScreen>(screen)](const std::optional<std::string>& notice) {
        if (screen)
            screen->setNotice(notice);
    };
    // The trouble pill and cards keep clear of the bar floating over the picture.
    view_->setChromeCover([view, screen = QPointer<SessionScreen>(screen)] {
        QWidget* picture = screen ? screen->picture() : nullptr;
        const QRect bar = picture ? screen->barOverPicture() : QRect();
        if (!view || bar.isEmpty() || (picture != view && !picture->isAncestorOf(view)))
            return QRect();
        return QRect(view->mapFrom(picture, bar.topLeft()), bar.size());
    });
    bridge.lastFrameAt = [] { return SessionTelemetry::shared().lastFrameAt; };
    bridge.pictureLost = [view] { return view && view->pictureLost(); };
    // A page that is gone sends no figures to refresh the bar by: its trouble is watched here.
    auto* troubleWatch = new QTimer(this);
    troubleWatch->setInterval(1000);
    connect(troubleWatch, &QTimer::timeout, this,
        [view, screen = QPointer<SessionScreen>(screen), shown = false]() mutable {
            const bool lost = view && view->pictureLost();
            if (lost == shown || !screen)
                return;
            shown = lost;
            screen->refreshFigures();
        });
    troubleWatch->start();
}

QWidget* makeWebSeatWindow(const viewer::SessionRequest& request)
{
    return new WebScreen(request);
}

void warmWebEngine()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // The engine starts with this page: its switches first (as root, Chromium ends the whole
    // process unless its sandbox was turned off before it started).
    prepareWebEngine();
    auto* page = new QWebEnginePage(qApp);
    page->setBackgroundColor(Qt::black);
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool loaded) {
        DiagLog::shared().log(loaded ? "web seat: the web engine started ahead of the first seat"
                                     : "web seat: the web engine's first page did not load");
        page->deleteLater();
    });
    page->setUrl(QUrl(QStringLiteral("about:blank")));
}

} // namespace kovra::ui::web
