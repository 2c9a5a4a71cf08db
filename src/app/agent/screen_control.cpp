#include "app/agent/screen_control.h"

#include "engine/agent/screen_control_policy.h"
#include "engine/input/input_clocks.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/native_window_frame.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra {

std::mutex ScreenControl::frameLock_;
std::optional<platform::DesktopRect> ScreenControl::barFrame_;

namespace {

const char* kNoWatch
    = "Kovra could not start watching for the person taking over (it needs input control: XTEST "
      "on this display), so it will not hand over control";

QWidget* holding(QWidget* panel, QWidget* view)
{
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    return panel;
}

} // namespace

ScreenControl& ScreenControl::shared()
{
    static auto* control = new ScreenControl; // lives to the end of the process
    return *control;
}

void ScreenControl::configure(Services services)
{
    services_ = std::move(services);
    if (!services_.deviceKind)
        services_.deviceKind = &platform::PointerSources::kindOf;
    if (!services_.isPerson)
        services_.isPerson = [kind = services_.deviceKind](PersonOnlyButton* button, QWidget* panel) {
            return clickVerdict(button, panel, kind);
        };
}

void ScreenControl::log(const std::string& line)
{
    if (services_.log)
        services_.log(line);
}

ScreenControlPolicy::ClickVerdict ScreenControl::clickVerdict(PersonOnlyButton* button, QWidget* panel,
    const std::function<platform::InputSourceKind(uint16_t)>& deviceKind)
{
    using Verdict = ScreenControlPolicy::ClickVerdict;
    if (!button || !panel || button->window() != panel || !deviceKind)
        return Verdict::notPerson;
    const auto release = button->current();
    const uint32_t window = uint32_t(panel->internalWinId());
    if (!release || release->button != Qt::LeftButton || !release->pressXTime || !window)
        return Verdict::notPerson;
    // The very press and release Qt handed the button, each the one event of its time on that
    // window: its own kind and device, not another of the same moment.
    const auto click = platform::PointerSources::clickOn(window, *release->pressXTime, release->xTime, 1);
    if (!click)
        return Verdict::notPerson;
    // The person saw the panel itself, whole and resting, before clicking.
    const bool inSight
        = ScreenControlPolicy::panelSeen(platform::PointerSources::clearSince(window), click->seenAt);
    const double age = uptimeSeconds() - click->seenAt;
    const bool approved = ScreenControlPolicy::personApproved(
        true, age, ScreenControlPolicy::pressFromPerson(deviceKind(click->sourceDevice)), release->inside, 0);
    // The hand brought the pointer there: no program warped it onto the button, nor changed where
    // the device points during the ask.
    const auto road = approved ? platform::PointerSources::pointerRoad(
                          window, click->sourceDevice, *release->pressXTime, click->touch)
                               : platform::PointerSources::PointerRoad::byDevice;
    return ScreenControlPolicy::clickVerdict(approved, inSight, road);
}

uint64_t ScreenControl::request(
    const std::string& requester, const std::string& reason, int minutes, std::function<void(Result)> done)
{
    auto* store = services_.leases;
    const auto quiet = store->quietPeriod();
    const auto now = services_.wallNow();
    const auto lease = store->active(now);
    const std::optional<std::string> pendingRequester
        = pendingAsk_ ? std::optional(pendingAsk_->requester) : std::nullopt;
    const auto idle = services_.idleSeconds ? services_.idleSeconds() : std::nullopt;
    const bool locked = services_.screenLocked && services_.screenLocked();
    const auto decision = ScreenControlPolicy::decide(lease.has_value(),
        lease ? std::optional(lease->requester) : std::nullopt, pendingRequester, requester, idle, locked,
        quiet ? std::optional(quiet->first) : std::nullopt, quiet ? quiet->second : std::string(), now,
        ScreenControlPolicy::handsOff);
    using Kind = ScreenControlPolicy::Decision::Kind;
    switch (decision.kind) {
    case Kind::refuse:
        done(ControlRefusal { 423, decision.reason });
        return 0;
    case Kind::alreadyActive:
        done(*lease);
        return 0;
    case Kind::grantNow: {
        const auto granted = ControlLease::grant(requester, reason, minutes, false, now);
        if (!start(granted)) {
            done(ControlRefusal { 503, kNoWatch });
            return 0;
        }
        log("screen control granted without asking: " + decision.reason);
        handOut(granted, 1);
        done(granted);
        return 0;
    }
    case Kind::ask:
        break;
    }
    const uint64_t ticket = nextTicket_++;
    pending_.emplace_back(ticket, std::move(done));
    if (!consentPanel_) {
        pendingAsk_ = Ask { requester, reason, minutes };
        store->setPending(true);
        showConsent(requester, reason, minutes);
    }
    return ticket;
}

void ScreenControl::gaveUp(uint64_t ticket)
{
    const auto it
        = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == ticket; });
    if (it == pending_.end())
        return; // answered already
    auto done = std::move(it->second);
    pending_.erase(it);
    done(ControlRefusal { 410, "the agent stopped waiting (its connection closed), so it was not answered" });
    if (!pending_.empty() || !pendingAsk_)
        return;
    // Nobody waits for the answer any more: the person is not asked for nobody.
    log("screen control: the agent stopped waiting, so the person is no longer asked ("
        + pendingAsk_->requester + ")");
    pendingAsk_.reset();
    answer(false, "");
}

void ScreenControl::showConsent(const std::string& requester, const std::string& reason, int minutes)
{
    auto* view = new ConsentView(QString::fromStdString(requester), QString::fromStdString(reason), minutes);
    QObject::connect(view->allow, &QPushButton::clicked, this, [this] { allowClicked(); });
    QObject::connect(view->deny, &QPushButton::clicked, this, [this] { denyClicked(); });
    auto* panel = holding(floatingPanel(view->size(), 14, false), view);
    panel->setWindowTitle(QStringLiteral("Kovra screen control"));
    platform::PointerSources::watch();
    consentPanel_ = panel;
    consentView_ = view;
    registerExclusions(); // hidden from every capture before it is on the screen
    followSight(panel);
    panel->show();
    panel->raise();
    consentDeadline_ = uptimeSeconds() + services_.consentSeconds;
    view->setCountdown(static_cast<long long>(std::ceil(services_.consentSeconds)));
    if (consentTimer_)
        consentTimer_->deleteLater();
    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, this, [this] { consentTick(); });
    timer->start();
    consentTimer_ = timer;
    log("screen control: asking the person at this computer (" + requester + ")");
}

void ScreenControl::consentTick()
{
    const long long left = static_cast<long long>(std::ceil(consentDeadline_ - uptimeSeconds()));
    if (consentView_)
        consentView_->setCountdown(left);
    if (left <= 0)
        answer(false,
            "nobody answered within "
                + std::to_string(static_cast<long long>(std::ceil(services_.consentSeconds))) + " s");
}

void ScreenControl::allowClicked()
{
    using Verdict = ScreenControlPolicy::ClickVerdict;
    const auto verdict
        = consentView_ ? services_.isPerson(consentView_->allow, consentPanel_) : Verdict::notPerson;
    if (verdict == Verdict::person)
        return answer(true, "the person allowed it");
    refused(verdict, "an Allow", true);
}

void ScreenControl::denyClicked()
{
    using Verdict = ScreenControlPolicy::ClickVerdict;
    const auto verdict
        = consentView_ ? services_.isPerson(consentView_->deny, consentPanel_) : Verdict::notPerson;
    if (verdict == Verdict::person)
        return answer(false, "the person chose Not now");
    refused(verdict, "a Not now", true);
}

void ScreenControl::stopClicked()
{
    using Verdict = ScreenControlPolicy::ClickVerdict;
    const auto verdict = barView_ ? services_.isPerson(barView_->stop, barPanel_) : Verdict::notPerson;
    if (verdict == Verdict::person)
        return takeover("you pressed Stop");
    refused(verdict, "a Stop", false);
}

void ScreenControl::refused(ScreenControlPolicy::ClickVerdict verdict, const std::string& what, bool consent)
{
    using Verdict = ScreenControlPolicy::ClickVerdict;
    ConsentView* view = consent ? consentView_.data() : nullptr;
    const std::string panel = consent ? "the panel" : "the bar";
    switch (verdict) {
    case Verdict::person:
        return;
    case Verdict::tooSoon:
        if (view)
            view->showTooSoon();
        return log("screen control: refused " + what + " clicked too soon after " + panel
            + " appeared, moved or was covered");
    case Verdict::pointerMoved:
        if (view)
            view->showPointerMoved();
        return log("screen control: refused " + what
            + " clicked where the pointer had been moved by a program, not by the hand");
    case Verdict::deviceChanged:
        if (view)
            view->showDeviceChanged();
        return log("screen control: refused " + what
            + " clicked with a pointing device whose settings changed during the ask");
    case Verdict::cursorHidden:
        if (view)
            view->showCursorHidden();
        return log("screen control: refused " + what + " clicked while another program hid the pointer");
    case Verdict::notPerson:
        break;
    }
    log("screen control: refused " + what + " that was not a person's click");
}

void ScreenControl::answer(bool allowed, const std::string& why)
{
    if (consentTimer_) {
        consentTimer_->stop();
        consentTimer_->deleteLater();
    }
    if (consentPanel_) {
        consentPanel_->hide();
        consentPanel_->deleteLater();
    }
    consentPanel_ = nullptr;
    consentView_ = nullptr;
    registerExclusions();
    auto waiting = std::move(pending_);
    pending_.clear();
    auto ask = std::move(pendingAsk_);
    pendingAsk_.reset();
    auto* store = services_.leases;
    if (!ask) {
        store->setPending(false);
        return;
    }
    log("screen control: " + why);
    const auto now = services_.wallNow();
    if (!allowed) {
        store->setPending(false);
        store->quiet(ScreenControlPolicy::declineQuiet, why, now);
        for (auto& waiter : waiting)
            waiter.second(ControlRefusal { 403, why });
        return;
    }
    const auto lease = ControlLease::grant(ask->requester, ask->reason, ask->minutes, true, now);
    const bool started = start(lease);
    store->setPending(false);
    if (started)
        handOut(lease, waiting.size());
    for (auto& waiter : waiting) {
        if (started)
            waiter.second(lease);
        else
            waiter.second(ControlRefusal { 503, kNoWatch });
    }
}

bool ScreenControl::start(const ControlLease& lease)
{
    if (!installTakeoverWatch()) {
        removeTakeoverWatch();
        return false;
    }
    services_.leases->setLease(lease);
    showBar(lease);
    return true;
}

void ScreenControl::showBar(const ControlLease& lease)
{
    if (barPanel_) {
        barPanel_->hide();
        barPanel_->deleteLater();
    }
    auto* view = new ControlBarView(QString::fromStdString(lease.requester));
    QObject::connect(view->stop, &QPushButton::clicked, this, [this] { stopClicked(); });
    barAtBottom_ = false;
    // As wide as its texts need (a long requester's name), within the screen.
    auto* panel = holding(floatingPanel(QSize(std::max(720, view->wholeWidth()), 40), 8, false), view);
    panel->setWindowTitle(QStringLiteral("Kovra control bar"));
    platform::PointerSources::watch();
    barPanel_ = panel;
    barView_ = view;
    registerExclusions(); // hidden from every capture before it is on the screen
    followSight(panel);
    panel->show();
    panel->raise();
    view->startPulse();
    publishBarFrame();
    const auto secondsLeft = [this](const ControlLease& l) {
        return static_cast<long long>(
            std::chrono::duration<double>(l.expiresAt - services_.wallNow()).count());
    };
    view->update(QString::fromStdString(lease.requester), secondsLeft(lease));
    if (barTimer_)
        barTimer_->deleteLater();
    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, this, [this, secondsLeft] {
        const auto live = services_.leases->active(services_.wallNow());
        if (!live)
            return hideBar(QStringLiteral("Time's up. You're in control."));
        if (barView_)
            barView_->update(QString::fromStdString(live->requester), secondsLeft(*live));
    });
    timer->start();
    barTimer_ = timer;
}

void ScreenControl::hideBar(const QString& returned)
{
    if (barTimer_) {
        barTimer_->stop();
        barTimer_->deleteLater();
    }
    removeTakeoverWatch();
    if (barPanel_ && barView_) {
        barView_->showReturned(returned);
        QPointer<QWidget> panel = barPanel_;
        fading_ = panel; // still shown for a moment: still kept out of the picture
        barPanel_ = nullptr;
        barView_ = nullptr;
        QTimer::singleShot(1600, this, [this, panel] {
            if (panel) {
                panel->hide();
                panel->deleteLater();
            }
            if (fading_ == panel)
                fading_ = nullptr;
            registerExclusions();
        });
    }
}

bool ScreenControl::installTakeoverWatch()
{
    if (watchId_)
        return true;
    if (services_.canWatch && !services_.canWatch())
        return false;
    QPointer<ScreenControl> self(this);
    watchId_ = HardwareInputClock::addEventObserver(
        [self](platform::InputEventType type, int64_t, int64_t marker) {
            using T = platform::InputEventType;
            switch (type) {
            case T::leftMouseUp:
            case T::rightMouseUp:
            case T::otherMouseUp:
            case T::keyUp:
                return; // releases are not watched
            default:
                break;
            }
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, platform::handedOver([self, type, marker] {
                    if (self)
                        self->observe(type, marker);
                }),
                    Qt::QueuedConnection);
        });
    return watchId_ != 0;
}

void ScreenControl::removeTakeoverWatch()
{
    if (watchId_)
        HardwareInputClock::removeEventObserver(watchId_);
    watchId_ = 0;
    std::lock_guard guard(frameLock_);
    barFrame_.reset();
}

void ScreenControl::observe(platform::InputEventType type, int64_t marker)
{
    const auto now = services_.wallNow();
    if (!services_.leases->active(now) || marker == ScreenControlPolicy::agentMarker)
        return;
    using T = platform::InputEventType;
    using K = ScreenControlPolicy::InputKind;
    K kind = K::click;
    if (type == T::mouseMoved || type == T::leftMouseDragged || type == T::rightMouseDragged
        || type == T::otherMouseDragged)
        kind = K::move;
    else if (type == T::keyDown || type == T::flagsChanged)
        kind = K::key;
    else if (type == T::scrollWheel)
        kind = K::scroll;
    ControlLeaseStore::Point at;
    const auto screens = QGuiApplication::screens();
    const double height = screens.isEmpty() ? 0 : screens.front()->geometry().height();
    if (const auto p = services_.pointer ? services_.pointer() : std::nullopt)
        at = { p->x, height - p->y };
    if (!ScreenControlPolicy::isPerson(kind, marker, at, services_.leases->recentAgentPoints(now)))
        return;
    takeover(kind == K::move    ? "the mouse"
            : kind == K::key    ? "a key"
            : kind == K::scroll ? "a scroll"
                                : "a click");
}

void ScreenControl::takeover(const std::string& how)
{
    const std::string why = "the person took over (" + how + ")";
    if (!services_.leases->end(why, ScreenControlPolicy::takeoverQuiet, services_.wallNow()))
        return;
    log("screen control: " + why);
    hideBar(QStringLiteral("You're in control."));
}

bool ScreenControl::endByAgent(const std::optional<std::string>& id)
{
    const auto lease = services_.leases->active(services_.wallNow());
    if (!lease || (id && *id != lease->id))
        return false;
    services_.leases->end("the agent finished", 0, services_.wallNow());
    log("screen control ended by the agent");
    hideBar(
        agentName(QString::fromStdString(lease->requester)) + QStringLiteral(" is done. You're in control."));
    return true;
}

void ScreenControl::handOut(const ControlLease& lease, size_t answers)
{
    handout_ = Handout { lease.id, answers };
}

void ScreenControl::heard(const std::string& id, bool reached)
{
    if (!handout_ || handout_->id != id)
        return; // one answer reached its agent already, or another lease was handed out since
    if (reached) {
        handout_.reset();
        return;
    }
    if (handout_->unheard > 1) {
        --handout_->unheard;
        return;
    }
    handout_.reset();
    withdraw(id);
}

bool ScreenControl::withdraw(const std::string& id)
{
    const auto lease = services_.leases->active(services_.wallNow());
    if (!lease || lease->id != id)
        return false;
    services_.leases->end("the agent was gone before it heard of the grant", 0, services_.wallNow());
    log("screen control: withdrew the grant to " + lease->requester
        + " (its request was gone before the answer reached it)");
    hideBar(QStringLiteral("You're in control."));
    return true;
}

void ScreenControl::publishBarFrame()
{
    std::optional<platform::DesktopRect> frame;
    if (barPanel_) {
        const QRect g = barPanel_->frameGeometry();
        frame = platform::DesktopRect { double(g.x()), double(g.y()), double(g.width()), double(g.height()) };
    }
    std::lock_guard guard(frameLock_);
    barFrame_ = frame;
}

std::optional<platform::DesktopRect> ScreenControl::barFrameCG()
{
    std::lock_guard guard(frameLock_);
    return barFrame_;
}

void ScreenControl::moveBarToOtherEdge()
{
    if (!barPanel_)
        return;
    barAtBottom_ = !barAtBottom_;
    QRect area(0, 0, 1440, 900);
    if (const auto screens = QGuiApplication::screens(); !screens.isEmpty())
        area = screens.front()->availableGeometry();
    barPanel_->setGeometry(floatingFrame(area, QSize(720, 40), 8, barAtBottom_));
    publishBarFrame();
}

void ScreenControl::followSight(QWidget* panel)
{
    // From before it is mapped, so the X server's first report of it is heard; forgotten with it.
    // A cover of the consent panel is logged (it may take the clicks meant for it, unseen), and so
    // is each press it took: the person meant to answer, and the ask is still open.
    const uint32_t window = uint32_t(panel->winId());
    std::function<void(uint32_t)> covered, pressTaken;
    if (panel == consentPanel_) {
        pressTaken = [this, panel = QPointer<QWidget>(panel)](uint32_t taker) {
            if (!panel || panel != consentPanel_ || !consentView_)
                return;
            char id[16];
            std::snprintf(id, sizeof id, "0x%x", taker);
            log(std::string("screen control: a click on the consent panel went to another window (") + id
                + ") that lies over it; it did not answer, and the ask is still open");
            consentView_->showCovered();
        };
        covered = [this, panel = QPointer<QWidget>(panel)](uint32_t cover) {
            if (!panel || panel != consentPanel_ || !consentView_)
                return;
            char id[16];
            std::snprintf(id, sizeof id, "0x%x", cover);
            log(std::string("screen control: another window (") + id + ") lies over the consent panel or "
                + "cuts part of it away; a click on it does not count until it has been in sight a moment");
            consentView_->showCovered();
        };
    }
    platform::PointerSources::watchSight(window, std::move(covered), std::move(pressTaken));
    QObject::connect(panel, &QObject::destroyed, [window] { platform::PointerSources::forget(window); });
}

void ScreenControl::registerExclusions()
{
    // Every panel that exists, shown or about to be (winId makes its X window, not yet mapped); a
    // panel just hidden leaves the list only once it is off the screen.
    platform::waitForWindowSystem();
    std::set<uint32_t> ids;
    for (QWidget* w : { consentPanel_.data(), barPanel_.data(), fading_.data() })
        if (w)
            ids.insert(uint32_t(w->winId()));
    CaptureExclusions::set(CaptureExclusions::Owner::screenControl, std::move(ids));
}

} // namespace kovra
