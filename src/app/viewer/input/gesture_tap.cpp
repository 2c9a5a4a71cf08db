#include "app/viewer/input/gesture_tap.h"

#include "app/viewer/input/locale_free_number.h"

#include <QEvent>
#include <QGuiApplication>
#include <QNativeGestureEvent>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kovra::viewer {

namespace {

constexpr std::int64_t kGestureTouchGapNs = 100'000'000;

std::int64_t gestureSteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double gestureSteadySeconds()
{
    return static_cast<double>(gestureSteadyNowNs()) / 1e9;
}

bool isActiveTouchPhase(GestureTouch::Phase phase)
{
    return phase == GestureTouch::began || phase == GestureTouch::moved || phase == GestureTouch::stationary;
}

const char* gestureFlagWord(bool value)
{
    return value ? "true" : "false";
}

} // namespace

GestureTap::GestureTap(KeySeat keySeat, LineWriter log, bool probe)
    : keySeat_(std::move(keySeat))
    , log_(std::move(log))
    , probe_(probe)
{
    quietTimer_.setSingleShot(true);
    quietTimer_.setInterval(300);
    QObject::connect(&quietTimer_, &QTimer::timeout, [this] { quietCheck(gestureSteadySeconds()); });
}

bool GestureTap::probeFromEnvironment()
{
    const char* value = std::getenv("KOVRA_GESTURE_PROBE");
    return value && std::strcmp(value, "1") == 0;
}

void GestureTap::say(const std::string& line) const
{
    if (log_)
        log_(line);
}

void GestureTap::sync(const GestureTapFacts& facts)
{
    const bool wanted
        = (facts.sessionActive && facts.enabled && absorbing(facts.level) && facts.supported) || probe_;
    level_ = facts.level;
    supported_ = facts.supported;
    armed_ = facts.sessionActive && facts.enabled && absorbing(facts.level) && facts.supported && !probe_;
    navLocal_ = facts.level != CaptureLevel::locked;
    navFingers_ = facts.navFingers;
    traceEnabled_ = facts.trace;
    if (!wanted) {
        // A session that would capture but cannot: say so once per run.
        if (facts.sessionActive && facts.enabled && absorbing(facts.level) && !facts.supported
            && !unsupportedLogged_) {
            unsupportedLogged_ = true;
            say("[GestureTap] this display gives no touchpad gestures — they stay on this computer");
            say("gesturetap: no touchpad gestures come from this display, so none are sent");
        }
        stop();
        return;
    }
    if (!lastNavFingersLogged_ || *lastNavFingersLogged_ != navFingers_) {
        lastNavFingersLogged_ = navFingers_;
        std::string line = "gesturetap: this computer's own workspace-switch swipe is "
            + (navFingers_ ? std::to_string(*navFingers_) + " fingers" : std::string("not bound"))
            + " (touchpad settings)";
        if (navFingers_ && facts.level != CaptureLevel::locked)
            line += "; those touches stay on THIS computer";
        say(line);
    }
    start();
}

void GestureTap::start()
{
    if (running_)
        return;
    if (!supported_) {
        say("[GestureTap] this display gives no touchpad gestures — they stay on this computer");
        say("gesturetap: no touchpad gestures come from this display, so none are sent");
        return;
    }
    running_ = true;
    unsupportedLogged_ = false;
    say(std::string("gesturetap: reading this session's touchpad gestures")
        + (probe_ ? " (PROBE: observing only, nothing suppressed)" : ""));
}

void GestureTap::stop()
{
    if (!running_)
        return;
    running_ = false;
    ++touchGen_;
    passTouch_ = false;
    resetGesture();
    swipe3_.reset();
    quietTimer_.stop();
}

void GestureTap::setGate(bool appActive, bool viewerKey)
{
    appActive_ = appActive;
    viewerKey_ = viewerKey;
}

bool GestureTap::handle(const GestureSample& sample)
{
    if (!running_)
        return false;
    if (sample.kind == GestureSample::Kind::dock && navLocal_) {
        if (!navLoggedOnce_) {
            navLoggedOnce_ = true;
            say("gesturetap: workspace swipes stay here — the overview and workspace switches act on THIS "
                "computer");
        }
        return false;
    }
    if (sample.injected)
        return false;
    const bool open = appActive_ && viewerKey_;
    if (armed_) {
        if (!lastGateLogged_ || *lastGateLogged_ != open) {
            lastGateLogged_ = open;
            say(std::string(open ? "gesturetap: gate OPEN — diverting to remote (appActive="
                                 : "gesturetap: gate CLOSED — gestures act on THIS computer (appActive=")
                + gestureFlagWord(appActive_) + " viewerKey=" + gestureFlagWord(viewerKey_) + ")");
        }
        if (!open)
            return false;
    } else if (!(open && probe_)) {
        return false;
    }

    bool pass = false;
    if (sample.kind == GestureSample::Kind::touches) {
        int direct = 0;
        for (const auto& touch : sample.touches)
            direct += touch.direct ? 1 : 0;
        const int indirect = static_cast<int>(sample.touches.size()) - direct;
        if (sample.stampNs - lastTouchAtNs_ > kGestureTouchGapNs) {
            ++touchGen_;
            passTouch_ = false;
        }
        pass = passTouch_;
        lastTouchAtNs_ = sample.stampNs;
        if (GestureRouting::touchStaysOnThisMac(direct, indirect))
            screenGen_ = touchGen_;
    }
    const std::int64_t gen = touchGen_;
    if (screenGen_ == gen && sample.stampNs - lastTouchAtNs_ <= kGestureTouchGapNs) {
        if (screenLoggedGen_ != gen) {
            screenLoggedGen_ = gen;
            say("gesturetap: screen touch left on THIS computer (type "
                + std::to_string(sample.kind == GestureSample::Kind::touches ? 29 : 30)
                + "); it becomes the click, scroll or drag the viewer sends on");
        }
        return false;
    }
    const bool swallow = armed_ && !(navLocal_ && pass) && !probe_;
    recognize(sample, gen);
    return swallow;
}

void GestureTap::recognize(const GestureSample& sample, std::int64_t gen)
{
    if (sample.kind == GestureSample::Kind::dock) {
        recognizeDock(sample);
        return;
    }
    std::vector<const GestureTouch*> active;
    bool anyEnded = false;
    for (const auto& touch : sample.touches) {
        if (isActiveTouchPhase(touch.phase))
            active.push_back(&touch);
        else if (touch.phase == GestureTouch::ended)
            anyEnded = true;
    }
    std::vector<std::pair<bool, bool>> touchingResting;
    double sumX = 0, sumY = 0;
    for (const auto* touch : active) {
        touchingResting.emplace_back(true, touch->resting);
        if (!touch->resting) {
            sumX += touch->x;
            sumY += touch->y;
        }
    }
    const int counted = Swipe3Tracker::countedFingers(touchingResting);
    if (probe_) {
        say("gesturetap PROBE: type " + std::to_string(sample.kind == GestureSample::Kind::touches ? 29 : 30)
            + " fingers " + std::to_string(active.size()) + " mag "
            + fixedDecimal(sample.kind == GestureSample::Kind::magnify ? sample.magnification : 0.0, 3));
    }
    const bool lifted = active.empty() && anyEnded;
    if (traceEnabled_ && !probe_)
        traceTouches(sample, counted, lifted);
    const double divisor = std::max(counted, 1);
    const double at = static_cast<double>(sample.stampNs) / 1e9;
    if (auto message = swipe3_.feed(counted, sumX / divisor, sumY / divisor, at, lifted))
        sendSwipe3(*message, lifted ? "lift" : "quiet");
    if (counted >= 3)
        quietTimer_.start();

    if (sample.kind == GestureSample::Kind::touches) {
        if (lifted) {
            if (touchGen_ == gen)
                passTouch_ = false;
        } else if (!passTouch_ && navFingers_
            && GestureRouting::touchGoesToThisMac(counted, navFingers_, level_)) {
            if (touchGen_ == gen) {
                passTouch_ = true;
                say("gesturetap: " + std::to_string(counted)
                    + "-finger touch kept on THIS computer (its touchpad settings bind "
                    + std::to_string(*navFingers_) + " fingers to the workspace swipes)");
            }
        }
    }
    if (sample.kind == GestureSample::Kind::ended || active.empty()) {
        resetGesture();
        return;
    }
    if (sample.kind == GestureSample::Kind::magnify) {
        pinch_ += sample.magnification;
        if (!firedThisGesture_) {
            if (auto gesture = GestureDecision::pinch(pinch_))
                fire(*gesture);
        }
        return;
    }
    if (active.size() < 3)
        return;
    double dx = 0, dy = 0;
    int n = 0;
    for (const auto* touch : active) {
        auto origin = origins_.find(touch->id);
        if (origin == origins_.end()) {
            origins_[touch->id] = { touch->x, touch->y };
            continue;
        }
        dx += touch->x - origin->second.x;
        dy += touch->y - origin->second.y;
        ++n;
    }
    if (n > 0 && !firedThisGesture_) {
        if (auto gesture = GestureDecision::swipe(static_cast<int>(active.size()), dx / n, dy / n))
            fire(*gesture);
    }
}

void GestureTap::recognizeDock(const GestureSample& sample)
{
    if (probe_) {
        say("gesturetap PROBE dock: motion=" + std::to_string(sample.dockMotion) + " progress="
            + fixedDecimal(sample.dockProgress, 3) + " phase=" + std::to_string(sample.dockPhase));
    }
    if (sample.dockPhase == 4 || sample.dockPhase == 8) {
        firedThisGesture_ = false;
        dockAxis_ = 0;
        dockProgress_ = 0;
        return;
    }
    if (sample.dockMotion != 0)
        dockAxis_ = sample.dockMotion;
    dockProgress_ = sample.dockProgress;
    if (firedThisGesture_ || !(std::fabs(sample.dockProgress) >= GestureDecision::dockThreshold))
        return;
    if (auto gesture = GestureDecision::dockSwipe(dockAxis_, sample.dockProgress)) {
        fire(*gesture);
        return;
    }
    firedThisGesture_ = true;
    say("gesturetap: dock swipe with unrecognized motion=" + std::to_string(dockAxis_)
        + " progress=" + fixedDecimal(sample.dockProgress, 3) + " — swallowed, nothing sent (report this)");
}

void GestureTap::fire(RemoteGesture gesture)
{
    firedThisGesture_ = true;
    if (GestureRouting::destination(gesture, level_) != GestureDestination::target) {
        say("gesturetap: " + std::string(label(gesture))
            + " → THIS computer (workspace swipes stay here), not forwarded");
        return;
    }
    const auto verb = keyVerb(gesture);
    if (auto* seat = keySeat_ ? keySeat_() : nullptr) {
        seat->deliverGesture(verb.code, true, verb.flags);
        seat->deliverGesture(verb.code, false, verb.flags);
    }
    say("gesturetap: " + std::string(label(gesture)) + " → remote");
}

void GestureTap::sendSwipe3(const Swipe3Message& message, const char* why)
{
    quietTimer_.stop();
    if (probe_)
        return;
    auto* seat = keySeat_ ? keySeat_() : nullptr;
    const bool taken = seat && seat->deliverJSON(message.json());
    say("gesturetap: " + message.gesture + " along " + fixedDecimal(message.along, 3) + " across "
        + fixedDecimal(message.across, 3) + " released " + gestureFlagWord(message.released) + " four "
        + gestureFlagWord(message.four) + " end " + why + " → "
        + (taken ? "remote (swipe3)" : "no seat took it"));
}

void GestureTap::quietCheck(double nowSeconds)
{
    if (auto message = swipe3_.endIfQuiet(nowSeconds))
        sendSwipe3(*message, "quiet");
}

void GestureTap::traceTouches(const GestureSample& sample, int counted, bool lifted)
{
    if (sample.touches.empty())
        return;
    const double now = gestureSteadySeconds();
    if (now - traceWindowStart_ > 10.0) {
        traceWindowStart_ = now;
        traceLines_ = 0;
    }
    if (++traceLines_ > 400)
        return;
    int screen = 0, touching = 0, resting = 0;
    std::map<std::string, int> phases; // ascending text order of the phase value
    for (const auto& touch : sample.touches) {
        screen += touch.direct ? 1 : 0;
        touching += isActiveTouchPhase(touch.phase) ? 1 : 0;
        resting += touch.resting ? 1 : 0;
        ++phases[std::to_string(static_cast<int>(touch.phase))];
    }
    std::string histogram;
    for (const auto& [phase, count] : phases)
        histogram += (histogram.empty() ? "p" : ",p") + phase + "x" + std::to_string(count);
    say("gesturetap TRACE t=" + fixedDecimal(static_cast<double>(sample.stampNs) / 1e9, 3)
        + " type=" + std::to_string(sample.kind == GestureSample::Kind::touches ? 29 : 30)
        + " all=" + std::to_string(sample.touches.size()) + " screen=" + std::to_string(screen)
        + " touching=" + std::to_string(touching) + " resting=" + std::to_string(resting)
        + " counted=" + std::to_string(counted) + " lifted=" + (lifted ? "1" : "0") + " phases=" + histogram);
}

void GestureTap::resetGesture()
{
    origins_.clear();
    pinch_ = 0;
    firedThisGesture_ = false;
    dockAxis_ = 0;
    dockProgress_ = 0;
}

// ---- Qt native gestures -------------------------------------------------------------------------

QtGestureSource::QtGestureSource(GestureTap& tap, QObject* parent)
    : QObject(parent)
    , tap_(tap)
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

QtGestureSource::~QtGestureSource()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void QtGestureSource::watch(QWidget* window)
{
    if (window)
        windows_.emplace_back(window);
}

bool QtGestureSource::platformSupported()
{
    return QGuiApplication::platformName() == u"xcb";
}

bool QtGestureSource::isWatched(QObject* object) const
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return false;
    // A session's window may be a page of a tab host rather than a window of its own: the gesture
    // counts when it lands on the page or anything inside it.
    for (const auto& window : windows_) {
        if (window && (window == widget || window->isAncestorOf(widget)))
            return true;
    }
    return false;
}

GestureSample QtGestureSource::touchesAt(GestureTouch::Phase phase, std::int64_t stampNs) const
{
    GestureSample sample;
    sample.kind = GestureSample::Kind::touches;
    sample.stampNs = stampNs;
    // The fingers sit side by side around the middle of the pad and move together.
    for (int i = 0; i < fingers_; ++i) {
        const double spread = (i - (fingers_ - 1) / 2.0) * 0.05;
        sample.touches.push_back(
            { i + 1, 0.5 + spread + sumX_ / padSpanPx, 0.5 + sumY_ / padSpanPx, phase, false, false });
    }
    return sample;
}

bool QtGestureSource::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::NativeGesture || !isWatched(watched))
        return false;
    const std::int64_t stamp = gestureSteadyNowNs(); // the event's own time is X server time and wraps
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
    case Qt::BeginNativeGesture:
        fingers_ = gesture->fingerCount();
        sumX_ = sumY_ = 0;
        inGesture_ = true;
        if (fingers_ <= 0)
            return false;
        return tap_.handle(touchesAt(GestureTouch::began, stamp));
    case Qt::PanNativeGesture:
    case Qt::SwipeNativeGesture: {
        if (!inGesture_) {
            fingers_ = gesture->fingerCount();
            sumX_ = sumY_ = 0;
            inGesture_ = true;
        }
        sumX_ += gesture->delta().x();
        sumY_ -= gesture->delta().y(); // the pad's y grows upward
        if (fingers_ <= 0)
            return false;
        return tap_.handle(touchesAt(GestureTouch::moved, stamp));
    }
    case Qt::ZoomNativeGesture: {
        if (fingers_ <= 0)
            fingers_ = std::max(2, gesture->fingerCount());
        GestureSample sample = touchesAt(GestureTouch::stationary, stamp);
        sample.kind = GestureSample::Kind::magnify;
        sample.magnification = gesture->value();
        return tap_.handle(sample);
    }
    case Qt::EndNativeGesture: {
        bool swallow = false;
        if (fingers_ > 0)
            swallow = tap_.handle(touchesAt(GestureTouch::ended, stamp));
        GestureSample ended;
        ended.kind = GestureSample::Kind::ended;
        ended.stampNs = stamp;
        swallow = tap_.handle(ended) || swallow;
        fingers_ = 0;
        inGesture_ = false;
        sumX_ = sumY_ = 0;
        return swallow;
    }
    default:
        return false;
    }
}

} // namespace kovra::viewer
