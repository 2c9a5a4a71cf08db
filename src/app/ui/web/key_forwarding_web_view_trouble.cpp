// The web seat's trouble: its own card when the session page did not load (tried again by itself
// while a gone host or a down road may come back, at once when its LAN host answers again), the
// picture watch's pill, cards and fresh joins, refused credentials, and the end the person at the
// host gave the seat.
#include "app/host/peer_path.h"
#include "app/shell/theme_store.h"
#include "app/ui/web/key_forwarding_web_view.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/page_trouble.h"
#include "platform/network_interfaces.h"

#include <QDateTime>
#include <QWebEngineLoadingInfo>

#include <chrono>
#include <cmath>

namespace kovra::ui::web {

namespace vw = viewer::web;

namespace {

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The leg a session page rides, as the ladder registered it.
std::string legOf(const QUrl& page)
{
    const auto creds = NativeSeat::lookup(viewer_http::absolute(page));
    return creds && !creds->leg.empty() ? creds->leg : std::string("unknown");
}

} // namespace

void KeyForwardingWebView::showLoadTrouble(const QWebEngineLoadingInfo& info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
        healTimer_.stop();
        healAttempts_ = 0;
        HostBack::forget(hostBack_);
        if (!ended_ && !refused_) {
            // The fresh page is the seat's latest join: its frames, not the load, end the trouble.
            if (loadFailure_ && pictureWatch_.lastLiveAt)
                pictureWatch_.lastRejoinAt = steadySeconds();
            loadFailure_.reset();
        }
        if (loadTrouble_ && !ended_ && !refused_) {
            loadTrouble_->deleteLater();
            loadTrouble_ = nullptr;
            // Until the new page draws, the old page's last picture shows: the picture watch's
            // pill or card takes the page card's place now, not on its next round.
            showPictureTrouble(vw::PageTrouble::watchPicture(pictureWatch_, args_.hostName, steadySeconds()));
            log(pictureTroubleLogged_.empty() ? "viewer: session page loaded; the seat's trouble card is gone"
                                              : "viewer: session page loaded; the seat's "
                        + pictureTroubleLogged_ + " stays until its picture shows");
        }
        return;
    }
    if (ended_ || refused_)
        return;
    const QUrl seat = loadedURL_.isValid() ? loadedURL_ : args_.url;
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus
        || !vw::PageTrouble::failedForTheSeat(
            seat.toString().toStdString(), info.url().toString().toStdString(), info.errorCode()))
        return;
    using Failure = vw::PageTrouble::Failure;
    Failure failure = Failure::other;
    switch (info.errorDomain()) {
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
        failure = vw::PageTrouble::connectionFailure(info.errorCode());
        break;
    case QWebEngineLoadingInfo::CertificateErrorDomain:
        failure = Failure::certificate;
        break;
    case QWebEngineLoadingInfo::HttpErrorDomain:
        failure = Failure::http;
        break;
    default:
        break;
    }
    const std::string detail = info.errorString().toStdString();
    const std::string where = info.url().host().toStdString();
    // A host that is gone, or a road that is down, may come back: the seat tries again by itself
    // with a growing pause, and its card says so.
    std::optional<int> retryIn;
    if (vw::PageTrouble::healsByItself(failure)) {
        ++healAttempts_;
        retryIn = vw::PageTrouble::healDelay(healAttempts_);
        healDueAt_ = steadySeconds() + *retryIn;
        healTimer_.start(*retryIn * 1000);
    }
    // Once the host's picture showed, a failed load is the session's fresh join, not its first page.
    const bool afterPicture = pictureWatch_.lastLiveAt.has_value();
    const bool hostLeft = pictureWatch_.hostLeftAt.has_value();
    loadFailure_ = LoadFailure { failure, where, detail, afterPicture, hostLeft };
    const viewer::TroubleCard card
        = vw::PageTrouble::card(args_.hostName, where, failure, detail, retryIn, afterPicture, hostLeft);
    const std::string tries = retryIn ? "; trying again by itself in " + std::to_string(*retryIn) + "s (try "
            + std::to_string(healAttempts_) + ")"
                                      : std::string();
    if (afterPicture)
        pictureWatch_.told = true;
    log("viewer: session page did not load from " + where + " (" + detail + ", code "
        + std::to_string(info.errorCode()) + ") — showing the seat's card \"" + card.title + "\"" + tries
        + (afterPicture ? "; it was the session's fresh join after its picture showed" : ""));
    auto* view = qobject_cast<LinkTroubleView*>(loadTrouble_.data());
    if (!view) {
        view = new LinkTroubleView(ThemeStore::shared(), this);
        view->setObjectName(QStringLiteral("kovra.web.loadTrouble"));
        QPointer<KeyForwardingWebView> self(this);
        view->setOnReconnect([self] {
            if (!self)
                return;
            self->log("viewer: session page asked again from its trouble card");
            self->pressed("Try again on the seat's card");
            self->healTimer_.stop();
            self->joinAfresh("Try again on the seat's card", true);
        });
        loadTrouble_ = view;
    }
    placeTrouble(view);
    view->setShown(viewer::TroubleShown { {}, card });
    view->show();
    view->raise();
}

int KeyForwardingWebView::clearTop() const
{
    return chromeCover_ ? LinkTroubleView::clearTopUnder(chromeCover_(), rect()) : 0;
}

void KeyForwardingWebView::placeTrouble(QWidget* trouble) const
{
    trouble->setGeometry(rect());
    if (auto* view = qobject_cast<LinkTroubleView*>(trouble))
        view->setClearTop(clearTop());
}

bool KeyForwardingWebView::pictureLost() const
{
    return loadTrouble_ || refused_ || ended_ || !pictureTroubleLogged_.empty();
}

void KeyForwardingWebView::notePicture(const std::string& word)
{
    if (word == "signal lost") {
        checkCredentials();
        return;
    }
    const auto leftBefore = pictureWatch_.hostLeftAt;
    const bool backBefore = pictureWatch_.hostBackAt.has_value();
    if (vw::PageTrouble::takeWord(pictureWatch_, word, steadySeconds())) {
        if (connectCard_ && word == "picture") {
            log("viewer: the seat's first picture of " + args_.hostName + " shows; its connect card is gone");
            connectCard_->deleteLater();
            connectCard_ = nullptr;
        }
        // The picture is back: a card of a failed load that the seat was healing is no longer true.
        if (loadTrouble_ && loadFailure_ && !ended_ && !refused_) {
            healTimer_.stop();
            healAttempts_ = 0;
            log("viewer: a new frame of the seat's picture shows; the card \""
                + vw::PageTrouble::card(args_.hostName, loadFailure_->where, loadFailure_->failure,
                    loadFailure_->detail, std::nullopt, loadFailure_->afterPicture, loadFailure_->hostLeft)
                      .title
                + "\" is gone");
            loadTrouble_->deleteLater();
            loadTrouble_ = nullptr;
            loadFailure_.reset();
        }
        if (pictureTrouble_) {
            log("viewer: the seat's " + std::string(word == "picture" ? "picture" : "media server")
                + " is back; its trouble card is gone");
            pictureTrouble_->deleteLater();
            pictureTrouble_ = nullptr;
            pictureTroubleLogged_.clear();
        }
    } else if (pictureWatch_.hostLeftAt != leftBefore) {
        log("viewer: the host left the seat's room (" + args_.hostName + ")");
        floorKnown_ = false; // a host that comes back says its floor again
        floorHolder_.reset();
        sinks_->hostLeft();
    } else if (!backBefore && pictureWatch_.hostBackAt) {
        log("viewer: the host is back in the seat's room (" + args_.hostName
            + "); its picture is on its way");
        // Told at once, not on the next round: the card of a host that stopped sharing is no longer true.
        showPictureTrouble(vw::PageTrouble::watchPicture(pictureWatch_, args_.hostName, steadySeconds()));
    }
}

void KeyForwardingWebView::watchPicture()
{
    const double now = steadySeconds();
    // A quiet picture of a LAN page with no route to its host: this computer's own link is down.
    const bool quiet
        = pictureWatch_.lastLiveAt && !pictureWatch_.hostLeftAt && now - *pictureWatch_.lastLiveAt >= 1;
    const QUrl page = loadedURL_.isValid() ? loadedURL_ : args_.url;
    const auto endpoint = !quiet  ? std::nullopt
        : args_.hooks.lanEndpoint ? args_.hooks.lanEndpoint(page)
                                  : vw::PageTrouble::lanPageEndpoint(page.toString().toStdString());
    const bool ownLinkDown = endpoint && !platform::routeInterfaceTo(endpoint->host);
    if (ownLinkDown != pictureWatch_.ownLinkDown && endpoint)
        log("viewer: this computer " + std::string(ownLinkDown ? "has no" : "has a") + " route to "
            + endpoint->host + (ownLinkDown ? " (its own link is down)" : " again"));
    pictureWatch_.ownLinkDown = ownLinkDown;
    const auto verdict = vw::PageTrouble::watchPicture(pictureWatch_, args_.hostName, now);
    // The healing card counts down to its next try.
    if (loadTrouble_ && loadFailure_ && healTimer_.isActive()) {
        const int left = int(std::ceil(healDueAt_ - now));
        if (auto* view = qobject_cast<LinkTroubleView*>(loadTrouble_.data()))
            view->setShown(viewer::TroubleShown { {},
                vw::PageTrouble::card(args_.hostName, loadFailure_->where, loadFailure_->failure,
                    loadFailure_->detail, left, loadFailure_->afterPicture, loadFailure_->hostLeft) });
    }
    lookForHost();
    showPictureTrouble(verdict);
    // A page that did not load waits for its card's "Try again", as the card says; refused
    // credentials wait for the ended card's Reconnect.
    if (verdict.rejoin && !loadTrouble_ && !refused_ && !ended_)
        rejoin("no word from the host for " + std::to_string(verdict.trouble->seconds) + "s", false);
}

void KeyForwardingWebView::showPictureTrouble(const vw::PageTrouble::PictureVerdict& verdict)
{
    std::optional<viewer::TroubleShown> shown;
    if (verdict.trouble && !loadTrouble_ && !ended_) {
        const double wall = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        shown = viewer::LinkTrouble::overlay(*verdict.trouble, wall, viewer::HostAwayWording::shared());
        if (!shown->pill && !shown->card)
            shown.reset();
        else
            pictureWatch_.told = true;
    }
    if (!shown) {
        if (pictureTrouble_ && !pictureTroubleLogged_.empty()) {
            pictureTrouble_->hide();
            pictureTroubleLogged_.clear();
        }
    } else {
        auto* view = qobject_cast<LinkTroubleView*>(pictureTrouble_.data());
        if (!view) {
            view = new LinkTroubleView(ThemeStore::shared(), this);
            view->setObjectName(QStringLiteral("kovra.web.pictureTrouble"));
            QPointer<KeyForwardingWebView> self(this);
            view->setOnReconnect([self] {
                if (self)
                    self->rejoin("Reconnect on the seat's card", true);
            });
            pictureTrouble_ = view;
        }
        // The bar may have moved since the last look.
        placeTrouble(view);
        view->setShown(*shown);
        view->show();
        view->raise();
        // Logged when it changes, not as its seconds count, with where it lies against the bar.
        const std::string now
            = shown->card ? "card " + shown->card->status + ": " + shown->card->title : "pill";
        if (now != pictureTroubleLogged_) {
            pictureTroubleLogged_ = now;
            log("web seat: trouble " + (shown->card ? now : "pill \"" + shown->pill->text + "\"") + " for "
                + args_.hostName
                + " at y=" + std::to_string((shown->card ? view->cardRect() : view->pillRect()).top())
                + ", floating chrome ends at y=" + std::to_string(clearTop()));
        }
    }
}

void KeyForwardingWebView::checkCredentials()
{
    if (checkingCredentials_ || refused_)
        return;
    const auto creds
        = NativeSeat::lookup(viewer_http::absolute(loadedURL_.isValid() ? loadedURL_ : args_.url));
    const auto url = creds ? vw::PageTrouble::validateUrl(creds->ws, creds->token) : std::nullopt;
    if (!url)
        return;
    checkingCredentials_ = true;
    auto check = [](QPointer<KeyForwardingWebView> self, QUrl url) -> QCoro::Task<void> {
        const auto asking
            = viewer_http::send(viewer_http::request(url, std::chrono::seconds(5)), std::nullopt);
        const viewer_http::Reply reply = co_await asking;
        if (!self)
            co_return;
        self->checkingCredentials_ = false;
        if (vw::PageTrouble::refusedStatus(reply.status))
            self->showRefused(reply.status);
    };
    auto task = check(QPointer<KeyForwardingWebView>(this), QUrl(QString::fromStdString(*url)));
    (void)task; // a detached task: it keeps itself alive until the answer
}

void KeyForwardingWebView::showRefused(int status)
{
    refused_ = true;
    healTimer_.stop();
    const viewer::TroubleCard card
        = viewer::LinkTrouble::endedCard(vw::PageTrouble::refusedCause(args_.hostName, status));
    log("web seat: trouble card " + card.status + ": " + card.title + " for " + args_.hostName + " — "
        + card.explanation + " [HTTP " + std::to_string(status) + "]");
    showHeldCard(card, QStringLiteral("kovra.web.refused"), &KeyForwardingWebView::refused_,
        "Reconnect on the seat's card");
}

void KeyForwardingWebView::showHeldCard(const viewer::TroubleCard& card, const QString& name,
    bool KeyForwardingWebView::*held, const std::string& why)
{
    if (pictureTrouble_)
        pictureTrouble_->hide();
    auto* view = qobject_cast<LinkTroubleView*>(loadTrouble_.data());
    if (!view) {
        view = new LinkTroubleView(ThemeStore::shared(), this);
        loadTrouble_ = view;
    }
    view->setObjectName(name);
    QPointer<KeyForwardingWebView> self(this);
    view->setOnReconnect([self, held, why] {
        if (!self)
            return;
        self->*held = false;
        if (self->loadTrouble_)
            self->loadTrouble_->deleteLater();
        self->loadTrouble_ = nullptr;
        self->rejoin(why, true);
    });
    placeTrouble(view);
    view->setShown(viewer::TroubleShown { {}, card });
    view->show();
    view->raise();
}

void KeyForwardingWebView::healAgain()
{
    if (ended_ || refused_)
        return;
    log("viewer: session page for " + args_.hostName + " asked again by itself (try "
        + std::to_string(healAttempts_ + 1) + ")");
    joinAfresh("try " + std::to_string(healAttempts_ + 1) + " by itself", false);
}

void KeyForwardingWebView::lookForHost()
{
    const bool waiting = loadTrouble_ && loadFailure_ && healTimer_.isActive() && !ended_ && !refused_;
    const QUrl page = loadedURL_.isValid() ? loadedURL_ : args_.url;
    const auto endpoint = !waiting ? std::nullopt
        : args_.hooks.lanEndpoint  ? args_.hooks.lanEndpoint(page)
                                   : vw::PageTrouble::lanPageEndpoint(page.toString().toStdString());
    const double now = steadySeconds();
    if (!HostBack::shouldLook(
            hostBack_, endpoint ? std::optional<double>(healDueAt_ - now) : std::nullopt, now))
        return;
    HostBack::lookBegun(hostBack_, now);
    auto look = [](QPointer<KeyForwardingWebView> self, TarnwellReresolve::Endpoint at) -> QCoro::Task<void> {
        auto probing = PeerPath::probeOnceRaw(at.host, at.port, "", 800);
        const auto outcome = co_await probing;
        if (!self)
            co_return;
        const bool stillWaiting = self->loadTrouble_ && self->loadFailure_ && self->healTimer_.isActive()
            && !self->ended_ && !self->refused_;
        if (!HostBack::lookAnswered(self->hostBack_, outcome.rttMs.has_value(), stillWaiting))
            co_return;
        const double left = std::max(0.0, self->healDueAt_ - steadySeconds());
        self->log("viewer: " + self->args_.hostName + " answers again at " + at.host + ":"
            + std::to_string(at.port) + "; asking its session page again now instead of in "
            + std::to_string(int(std::ceil(left))) + "s");
        self->healTimer_.stop();
        self->healAgain();
    };
    auto task = look(QPointer<KeyForwardingWebView>(this), *endpoint);
    (void)task; // a detached task: it keeps itself alive until the answer
}

void KeyForwardingWebView::hostEnded(const std::string& words)
{
    if (ended_)
        return;
    ended_ = true;
    healTimer_.stop();
    loadFailure_.reset();
    const viewer::TroubleCard card = viewer::LinkTrouble::endedCard(words);
    log("web seat: " + words + " The seat stays out of the room until Reconnect is pressed here.");
    // The page leaves the room for good: its own joins would bring the seat back.
    runScript("window.kovraLeave && window.kovraLeave();");
    showHeldCard(card, QStringLiteral("kovra.web.ended"), &KeyForwardingWebView::ended_,
        "Reconnect on the seat's ended card");
}

void KeyForwardingWebView::rejoin(const std::string& why, bool person)
{
    if (person)
        pressed(why);
    // A host that left stays out until its frames come: the fresh room answering is not the host.
    pictureWatch_.lastRejoinAt = steadySeconds();
    ++pictureWatch_.rejoins;
    log("viewer: session page joins again (" + why + ", join " + std::to_string(pictureWatch_.rejoins) + ")");
    joinAfresh(why, person);
}

void KeyForwardingWebView::pressed(const std::string& press)
{
    SessionTelemetry::shared().reconnectRequested(press);
}

void KeyForwardingWebView::joinAfresh(const std::string& why, bool person)
{
    const QUrl was = loadedURL_.isValid() ? loadedURL_ : args_.url;
    if (!args_.hooks.walkLadder) {
        load(was);
        return;
    }
    if (walking_) {
        log("web seat: " + why + " for " + args_.hostName + " joins with the ladder walk under way");
        return;
    }
    walking_ = true;
    auto walk = [](QPointer<KeyForwardingWebView> self, QCoro::Task<std::optional<QUrl>> walking, QUrl was,
                    std::string from, std::string why, bool person) -> QCoro::Task<void> {
        const std::optional<QUrl> url = co_await walking;
        if (!self)
            co_return;
        self->walking_ = false;
        // The host ended the seat, or refused it, while the ladder was walked: it stays out.
        if (self->ended_ || self->refused_)
            co_return;
        if (!url) {
            self->log("web seat: " + why + ": the ladder walked again for " + self->args_.hostName
                + " found no leg; the " + from + " page is asked again");
            self->load(was);
            co_return;
        }
        const std::string to = legOf(*url);
        if (!vw::PageTrouble::takesWalkedLeg(from, to, person)) {
            self->log("web seat: " + why + ": the ladder walked again for " + self->args_.hostName
                + " found only the farther " + to + " leg; the " + from
                + " page is asked again (the leg watch moves the session if that leg stays down)");
            self->load(was);
            co_return;
        }
        self->log("web seat: " + why + ": the ladder walked again for " + self->args_.hostName + " took the "
            + to + " leg"
            + (to == from ? " again" : " (was " + from + ")")
            + (to == "relay" ? ": no nearer leg answered" : ": the first leg of the ladder that answered"));
        self->loadedURL_ = *url;
        self->load(*url);
    };
    log("web seat: " + why + ": walking the ladder again for " + args_.hostName + " (on the " + legOf(was)
        + " leg now)");
    auto task = walk(QPointer<KeyForwardingWebView>(this), args_.hooks.walkLadder(person), was, legOf(was), why, person);
    (void)task; // a detached task: it keeps itself alive until the walk ends
}

void KeyForwardingWebView::moveToLeg(const QUrl& url)
{
    if (!url.isValid() || url == loadedURL_ || ended_ || refused_)
        return;
    log("web seat: the leg watch moved " + args_.hostName + " from the " + legOf(loadedURL_) + " leg to the "
        + legOf(url) + " leg; loading its page");
    setURL(url);
}

} // namespace kovra::ui::web
