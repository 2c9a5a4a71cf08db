#include "app/viewer/control/control_channel.h"

#include "app/viewer/support/json_fields.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QThread>
#include <QUuid>

#include <chrono>
#include <cmath>

namespace kovra::viewer::control {

namespace jf = kovra::json_fields;

ControlRegisters& ControlRegisters::shared()
{
    static ControlRegisters* registers = new ControlRegisters();
    return *registers;
}

ControlChannel::ControlChannel(Parts parts)
    : p_(std::move(parts))
    , clock_(p_.clock ? *p_.clock : Clock::system())
    , registers_(p_.registers ? *p_.registers : ControlRegisters::shared())
    , context_(std::make_unique<QObject>())
    , alive_(std::make_shared<bool>(true))
{
    if (!p_.timers)
        p_.timers = ControlTimers::mainLoop();
    static ControlSession inert;
    if (!p_.session)
        p_.session = &inert;
    switcher_.reset();
}

ControlChannel::~ControlChannel()
{
    *alive_ = false;
    if (outbox_)
        outbox_->finish();
}

void ControlChannel::log(const std::string& line) const
{
    p_.session->log(line);
}

std::optional<std::string> ControlChannel::localIdentity() const
{
    return room_ ? room_->localIdentity() : std::nullopt;
}

std::string ControlChannel::myIdentity() const
{
    return localIdentity().value_or("lan-viewer");
}

double ControlChannel::uptime() const
{
    return clock_.uptime();
}

double ControlChannel::wallSeconds() const
{
    return std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
}

// --- room and outbox ---

void ControlChannel::startOutbox(std::shared_ptr<ControlRoom> room)
{
    // A new leg: the old one still carries the release of a held switcher.
    releaseAppSwitcher("leg change");
    room_ = std::move(room);
    if (outbox_)
        outbox_->finish();
    auto publishRoom = room_;
    // The drain may resume on the room's threads: its lines hop to the main thread.
    QPointer<QObject> context = context_.get();
    auto* session = p_.session;
    auto alive = alive_;
    auto logLine = [context, session, alive](const std::string& line) {
        auto deliver = [session, alive, line] {
            if (*alive)
                session->log(line);
        };
        auto* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread())
            deliver();
        else if (context)
            QMetaObject::invokeMethod(context.data(), platform::handedOver(deliver), Qt::QueuedConnection);
    };
    const Clock* clock = &clock_;
    outbox_ = ControlOutbox::create(
        [publishRoom](
            QByteArray payload, bool reliable) { return publishRoom->publish(std::move(payload), reliable); },
        p_.deviceName, logLine, [clock] { return clock->uptime(); });
    // A new session start clears the lease state; rejoins keep it.
    s_.lease.reset();
    s_.claimSentAt.reset();
    s_.claimWantsForward = false;
    s_.unansweredClaims = 0;
    s_.leaseFailedOpen = false;
    s_.drivenState = Driven::normal;
    s_.hostHeardThisJoin = false;
    s_.hostHeardAt.reset();
}

void ControlChannel::stop()
{
    releaseAppSwitcher("session stop");
    stopped_ = true;
    if (outbox_)
        outbox_->finish();
    // Timers of the app switcher, reshapes and the declaration end with the session.
    if (switcherTimer_)
        p_.timers->cancel(*switcherTimer_);
    switcherTimer_.reset();
    for (auto& [id, timer] : shapeTimers_)
        p_.timers->cancel(timer);
    shapeTimers_.clear();
    if (h265Timer_)
        p_.timers->cancel(*h265Timer_);
    h265Timer_.reset();
    // The lease's arrival observers (hands, wake, unlock) end too; they do not start again.
    arrivals_.reset();
}

void ControlChannel::enqueueText(const std::string& text, bool reliable, std::optional<OutTag> tag)
{
    if (!outbox_)
        return;
    outbox_->append(QByteArray(text.data(), static_cast<qsizetype>(text.size())), reliable, std::move(tag));
}

void ControlChannel::enqueue(const nlohmann::json& message, bool reliable, std::optional<OutTag> tag)
{
    std::string text;
    try {
        text = message.dump();
    } catch (const nlohmann::json::exception&) {
        return; // not serialisable (invalid UTF-8 in a text): nothing is sent
    }
    enqueueText(text, reliable, std::move(tag));
}

// --- sending ---

void ControlChannel::send(nlohmann::json message, bool reliable)
{
    if (appSwitcherIntercept(message))
        return;
    transmit(std::move(message), reliable);
}

bool ControlChannel::ruleBHeld(const std::string& t, const char* area, const std::string& tail)
{
    const auto origin = p_.session->currentInput();
    const bool remote = origin && origin->remote;
    const auto count = ++s_.ruleBDropsLogged;
    if (count == 1 || count % 100 == 0)
        log(std::string(area) + ": rule B held " + t + " for " + p_.deviceName + " (#" + std::to_string(count)
            + "; " + (remote ? "posted by a remote seat" : "this computer is being driven") + ")" + tail);
    return true;
}

void ControlChannel::transmit(nlohmann::json message, bool reliable)
{
    if (!message.is_object())
        return;
    const auto t = jf::stringField(message, "t");
    const bool hasLease = s_.hostCaps.contains("lease");
    if (t && !message.empty()) {
        const auto origin = p_.session->currentInput();
        const bool remote = origin && origin->remote;
        const bool hands = origin && origin->hands;
        if (hasLease && (InputVerbs::driving(*t) || InputVerbs::pointer(*t))) {
            const Driven driven = p_.session->drivenNow();
            if (driven != Driven::normal || remote) {
                ruleBHeld(*t, "lease", "");
                return;
            }
            const auto presentation = leasePresentation();
            using K = LeasePresentation::Kind;
            if (presentation.kind == K::notGoverned || presentation.kind == K::live) {
                if (s_.lease)
                    message["g"] = s_.lease->gen;
                if (*t == "down" || *t == "click")
                    message["cn"] = registers_.clicks.take(uptime());
            } else {
                if (InputVerbs::claimsOnDark(*t))
                    sendClaim(0, false, "input on a dark window (" + *t + ")");
                return; // no input reaches the viewed Mac through a window without the lease
            }
        } else if (!hasLease && (InputVerbs::driving(*t) || InputVerbs::pointer(*t))) {
            const Driven driven = p_.session->drivenNow();
            if (remote || !(driven == Driven::normal || hands)) {
                ruleBHeld(*t, "follow-me", "; no unpark, no floor take");
                return;
            }
            if (InputVerbs::driving(*t)) {
                unparkForLocalHands(*t);
                takeFloorIfFree(*t);
            }
        }
        if (hasLease) {
            if (InputVerbs::driving(*t))
                unparkForLocalHands(*t);
            takeFloorIfFree(*t);
        }
        if (InputVerbs::stampsInput(*t)) {
            const double now = uptime();
            const auto& sent = s_.lastInputSentAt;
            const bool keep = sent
                && ((s_.lastFrameAt && *sent > *s_.lastFrameAt) || (!s_.lastFrameAt && now - *sent < 30.0));
            if (!keep)
                s_.lastInputSentAt = now;
            if (reliable)
                s_.lastReliableInputAt = now;
        }
    }
    enqueue(message, reliable);
}

// --- floor, control card, open-direct ---

void ControlChannel::takeFloorIfFree(const std::string& verb)
{
    if (!s_.controlOn || !s_.floorKnown)
        return;
    if (s_.floorHolder && *s_.floorHolder == myIdentity())
        return;
    if (!InputVerbs::driving(verb))
        return;
    const double now = uptime();
    if (s_.lastFreeTakeAt && now - *s_.lastFreeTakeAt < 2.0)
        return;
    s_.lastFreeTakeAt = now;
    log("tarnwell: this seat is driving (" + verb + ") and "
        + (s_.floorHolder ? *s_.floorHolder + " holds the floor" : std::string("the floor is free"))
        + "; taking it for " + p_.deviceName);
    enqueue({ { "t", "floor" }, { "a", "take" } }, true);
}

void ControlChannel::noteInputSwallowed()
{
    if (!s_.controlOn || !s_.floorKnown || !s_.floorHolder || s_.floorHolder->empty()
        || *s_.floorHolder == myIdentity())
        return;
    p_.session->applyIgnored(
        IgnoredEvent { IgnoredEvent::Kind::inputSwallowed, s_.floorHolder, s_.floorHolderName, {}, false });
}

void ControlChannel::takeControlFromCard()
{
    const auto origin = p_.session->currentInput();
    const bool remote = origin && origin->remote;
    const bool hands = origin && origin->hands;
    if (remote || !(hands || p_.session->drivenNow() == Driven::normal)) {
        log("follow-me: rule B held a Take Control press for " + p_.deviceName
            + "; press it on the computer you are at");
        return;
    }
    log("tarnwell: input-ignored card, Take Control pressed for " + p_.deviceName);
    p_.session->applyIgnored(IgnoredEvent { IgnoredEvent::Kind::takePressed, {}, {}, {}, false });
    send({ { "t", "floor" }, { "a", "take" } }, true);
    auto alive = alive_;
    auto* session = p_.session;
    p_.timers->after(5.0, [alive, session] {
        if (*alive)
            session->applyIgnored(IgnoredEvent { IgnoredEvent::Kind::takeTimedOut, {}, {}, {}, false });
    });
}

void ControlChannel::openDirectFromPanel()
{
    if (!p_.deviceId)
        return;
    const bool sent = p_.session->sendOpenDirect(*p_.deviceId);
    log(std::string("lease: ") + (sent ? "sent" : "could not send (no numbered click in the last 2 s)")
        + " openDirect for " + p_.deviceName);
}

void ControlChannel::openDirectHeard(const std::string& host, int64_t click)
{
    const std::string head = "lease: ignored openDirect for ";
    // The link is built from the host's text: only a plain device id may go into it.
    if (!plainDeviceId(host)) {
        log(head + "(not a device id) from " + p_.deviceName + " (click #" + std::to_string(click)
            + " is not a device id)");
        return;
    }
    if (!registers_.clicks.sentRecently(click, uptime())) {
        log(head + host + " from " + p_.deviceName + " (click #" + std::to_string(click)
            + " was not sent from this computer in the last 2 s)");
        return;
    }
    if (!p_.session->hasGrant(host)) {
        log(head + host + " from " + p_.deviceName + " (click #" + std::to_string(click)
            + " is ours, but no grant for that host)");
        return;
    }
    log("lease: opening " + host + " directly, as asked by " + p_.deviceName + "'s panel (click #"
        + std::to_string(click) + ")");
    p_.session->openFocusLink("kovradesktop://focus?host=" + host);
}

// --- app switcher ---

void ControlChannel::appSwitcherEvent(AppSwitcherHold::Event event)
{
    const bool wasOpen = switcher_.isOpen();
    for (auto op : switcher_.handle(event, uptime()))
        for (auto& key : AppSwitcherHold::keys(op))
            transmit(std::move(key), true);
    if (switcher_.isOpen() && !switcherTimer_) {
        armSwitcherTick();
    } else if (!switcher_.isOpen() && switcherTimer_) {
        p_.timers->cancel(*switcherTimer_);
        switcherTimer_.reset();
    }
    if (switcher_.isOpen() != wasOpen) {
        log(std::string("app-switcher: ") + (switcher_.isOpen() ? "opened" : "closed") + " on "
            + p_.deviceName + " (" + AppSwitcherHold::name(event) + ")");
        if (appSwitcherChanged)
            appSwitcherChanged(switcher_.isOpen());
    }
}

void ControlChannel::armSwitcherTick()
{
    // A repeating 0.75 s tick keeps Command held while the switcher is open.
    auto alive = alive_;
    switcherTimer_ = p_.timers->after(0.75, [this, alive] {
        if (!*alive)
            return;
        switcherTimer_.reset();
        appSwitcherEvent(AppSwitcherHold::Event::tick);
        if (switcher_.isOpen() && !switcherTimer_)
            armSwitcherTick();
    });
}

bool ControlChannel::appSwitcherIntercept(nlohmann::json& message)
{
    const auto t = jf::stringField(message, "t");
    if (!t)
        return false;
    if (*t == "key") {
        const auto code = jf::intField(message, "code");
        const bool down = jf::boolField(message, "down") == true;
        if (code && switcherHeldKeys_.contains(*code)) {
            if (!down)
                switcherHeldKeys_.erase(*code);
            return true;
        }
        if (!switcher_.isOpen())
            return false;
        if (down) {
            switcherHeldKeys_.insert(code.value_or(-1));
            const auto flags
                = static_cast<uint64_t>(std::max<int64_t>(0, jf::intField(message, "flags").value_or(0)));
            if (code)
                if (auto event = AppSwitcherHold::eventForKey(*code, flags))
                    appSwitcherEvent(*event);
            return true;
        }
        // A key pressed before the hold is released with Command still down.
        const auto flags = jf::intField(message, "flags");
        message["flags"]
            = flags ? (static_cast<uint64_t>(std::max<int64_t>(0, *flags)) | 0x100000u) : 0x100000u;
        transmit(message, true);
        return true;
    }
    if (!switcher_.isOpen())
        return false;
    if (*t == "click") {
        appSwitcherEvent(AppSwitcherHold::Event::open);
        return true;
    }
    return *t == "scroll" || *t == "text" || *t == "drag";
}

void ControlChannel::releaseAppSwitcher(const std::string& reason)
{
    // Leaving with the hold open would leave Command held down on the viewed computer.
    if (!switcher_.isOpen() || stopped_ || !outbox_ || p_.session->disconnected())
        return;
    log("app-switcher: released on " + p_.deviceName + " before leaving (" + reason + ")");
    appSwitcherEvent(AppSwitcherHold::Event::interrupt);
}

void ControlChannel::appSwitcherForget(const std::string& reason)
{
    if (!switcher_.isOpen() && !switcherTimer_)
        return;
    switcher_.reset();
    if (switcherTimer_)
        p_.timers->cancel(*switcherTimer_);
    switcherTimer_.reset();
    switcherHeldKeys_.clear();
    log("app-switcher: forgotten on " + p_.deviceName + " (" + reason + ")");
    if (appSwitcherChanged)
        appSwitcherChanged(false);
}

// --- clipboard and speed probe ---

bool ControlChannel::sendClipJSON(const std::string& text)
{
    if (p_.session->disconnected() || !outbox_)
        return false;
    std::optional<OutTag> tag;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        const auto t = jf::stringField(parsed, "t");
        if (t == "chroma444") {
            const bool on = jf::boolField(parsed, "on").value_or(false);
            if (on != s_.chroma444Wanted) {
                s_.chroma444Wanted = on;
                rearmH265("chroma444 changed");
            }
            return true;
        }
        if (t == "chunk") {
            const auto id = jf::stringField(parsed, "id");
            const auto i = jf::intField(parsed, "i");
            const auto n = jf::intField(parsed, "n");
            if (id && i && n)
                tag = OutTag { "chunk", *id, *i, *n, uptime() };
        }
    }
    enqueueText(text, true, std::move(tag));
    return true;
}

void ControlChannel::speedProbeAsked()
{
    // Any session-bus client can ask: one probe per seat at a time, at most one per 30 s.
    const double now = uptime();
    const bool unanswered = !s_.speedProbeSentAt.empty() || !s_.speedProbeDown.empty();
    const bool busy = unanswered || (s_.lastSpeedProbeAt && now - *s_.lastSpeedProbeAt < 30.0);
    if (busy) {
        log("tarnwell: speed probe not started for " + p_.deviceName
            + ": the last one is unanswered or under 30 s old");
        return;
    }
    runSpeedProbe(33, 12000);
}

void ControlChannel::runSpeedProbe(int parts, int size)
{
    if (p_.session->disconnected() || !outbox_) {
        log("tarnwell: speed probe skipped for " + p_.deviceName + ": no live session");
        return;
    }
    parts = std::max(parts, 0);
    size = std::max(size, 0);
    const std::string id = QUuid::createUuid().toString(QUuid::Id128).toLower().left(8).toStdString();
    const double t0 = uptime();
    s_.lastSpeedProbeAt = t0;
    s_.speedProbeSentAt[id] = t0;
    const std::string pad(static_cast<size_t>(size), 'x');
    for (int i = 0; i < parts; ++i) {
        const std::string text = "{\"t\":\"speedprobe\",\"id\":\"" + id + "\",\"i\":" + std::to_string(i)
            + ",\"n\":" + std::to_string(parts) + ",\"pad\":\"" + pad + "\"}";
        enqueueText(text, true, OutTag { "speed probe", id, i, parts, t0 });
    }
    s_.speedProbeDown[id] = State::Down { uptime(), std::nullopt, std::nullopt };
    enqueueText("{\"t\":\"speedprobeDown\",\"id\":\"" + id + "\",\"n\":" + std::to_string(parts)
            + ",\"size\":" + std::to_string(size) + "}",
        true, std::nullopt);
    log("tarnwell: speed probe " + id + " to " + p_.deviceName + ": " + std::to_string(parts) + " parts of "
        + std::to_string(size) + " bytes queued, and the same asked back");
}

} // namespace kovra::viewer::control
