#include "app/viewer/input/host_lock_coordinator.h"

#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/host_look.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <chrono>

namespace kovra::viewer {

namespace {

const char* lockFlagWord(bool value)
{
    return value ? "true" : "false";
}

double lockSteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

HostLockCoordinator::HostLockCoordinator(
    QWidget* window, std::optional<std::string> deviceId, std::string hostName, Parts parts)
    : deviceId_(std::move(deviceId))
    , hostName_(std::move(hostName))
    , window_(window)
    , parts_(std::move(parts))
{
    if (deviceId_ && !deviceId_->empty())
        SessionWindows::remember(*deviceId_, window);
    if (window)
        window->installEventFilter(this);
    followTopLevel();
    appState_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { evaluate(); });
    // The poll also picks up per-host settings changed elsewhere.
    connect(&poll_, &QTimer::timeout, this, [this] { evaluate(); });
    poll_.start(parts_.pollMs);
    evaluate();
}

HostLockCoordinator::~HostLockCoordinator()
{
    teardown();
}

void HostLockCoordinator::say(const std::string& line) const
{
    if (parts_.log)
        parts_.log(line);
}

bool HostLockCoordinator::pictureLive() const
{
    if (!parts_.frameAge)
        return false;
    const auto age = parts_.frameAge();
    return age && *age < 10.0;
}

void HostLockCoordinator::followTopLevel()
{
    QWidget* top = window_ ? window_->window() : nullptr;
    if (top == topLevel_.data())
        return;
    if (topLevel_ && topLevel_ != window_)
        topLevel_->removeEventFilter(this);
    topLevel_ = top;
    if (top && top != window_)
        top->installEventFilter(this);
}

FullScreenLockRule::Inputs HostLockCoordinator::inputs() const
{
    FullScreenLockRule::Inputs in;
    in.wanted = HostProfile::lockOnFullScreen(deviceId_, parts_.defaults);
    in.sessionOpen = window_ && sessionOpen_;
    // Full screen belongs to the top-level window: a tab page is full screen with its host.
    in.fullScreen = window_ && window_->window()->isFullScreen();
    in.pictureLive = pictureLive();
    if (window_) {
        in.focused = parts_.focused
            ? parts_.focused()
            : window_->isActiveWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    }
    return in;
}

bool HostLockCoordinator::eventFilter(QObject* watched, QEvent* event)
{
    if (tornDown_ || !watched || (watched != window_ && watched != topLevel_))
        return false;
    switch (event->type()) {
    case QEvent::ParentChange: // a page taken into (or out of) a tab host
        if (watched == window_)
            followTopLevel();
        [[fallthrough]];
    case QEvent::WindowStateChange:
    case QEvent::ActivationChange:
        QTimer::singleShot(0, this, [this] { evaluate(); });
        break;
    default:
        break;
    }
    return false;
}

void HostLockCoordinator::evaluate()
{
    if (tornDown_ || !parts_.keyTap)
        return;
    const auto in = inputs();
    switch (FullScreenLockRule::step(state_, in)) {
    case FullScreenLockRule::Action::lock: {
        if (parts_.keyTap->level() == CaptureLevel::locked) {
            state_.armed = false; // the person's own lock: not ours to release
            say("hostlock: " + hostName_
                + " full screen with a live picture; already Locked by him, left as is");
            break;
        }
        applying_ = true;
        const bool took = parts_.keyTap->lock();
        applying_ = false;
        if (took) {
            failing_ = false;
            say("hostlock: " + hostName_
                + " full screen with a live picture -> Locked (his per-host setting); escape "
                + describe(CaptureDecision::shared().releaseChord()));
            if (parts_.hush && HostProfile::quietBanners(deviceId_, parts_.defaults))
                parts_.hush->hold("Locked full screen on " + hostName_);
        } else {
            state_.armed = false; // tried again on the next evaluation
            const double now = lockSteadySeconds();
            if (!failing_ || now - lastFailureLineAt_ >= 60.0) {
                failing_ = true;
                lastFailureLineAt_ = now;
                say("hostlock: " + hostName_
                    + " wanted Locked but the key hook cannot lock (no keyboard grab, the session or the "
                      "desktop's keyboard not ready); stays "
                    + std::string(title(parts_.keyTap->level())));
            }
        }
        break;
    }
    case FullScreenLockRule::Action::release:
        if (parts_.keyTap->level() == CaptureLevel::locked) {
            applying_ = true;
            parts_.keyTap->releaseLock();
            applying_ = false;
        }
        if (parts_.hush)
            parts_.hush->release("left Locked full screen on " + hostName_);
        say("hostlock: " + hostName_ + " released (fullScreen=" + lockFlagWord(in.fullScreen)
            + " key=" + lockFlagWord(in.focused) + " session=" + lockFlagWord(in.sessionOpen) + " wanted="
            + lockFlagWord(in.wanted) + "); keyboard back to " + std::string(title(parts_.keyTap->level())));
        break;
    case FullScreenLockRule::Action::none:
        break;
    }
}

void HostLockCoordinator::levelChanged(CaptureLevel level)
{
    if (applying_ || !state_.armed || level == CaptureLevel::locked || !parts_.keyTap)
        return;
    const auto reason = parts_.keyTap->lockDropReason();
    state_.armed = false;
    // Only the person's own drops keep the lock off: the tap names them "you …". Any other (the
    // desktop took the keyboard, the hook paused, a reason not known) re-arms when it can.
    if (reason && reason->starts_with("you ")) {
        state_.releasedByHim = true;
        if (parts_.hush)
            parts_.hush->release("he released the keyboard");
        say("hostlock: " + hostName_
            + " lock left by his escape chord; stays off until he next enters full screen");
    } else {
        if (parts_.hush)
            parts_.hush->release("the lock dropped");
        say("hostlock: " + hostName_ + " lock left on its own (" + reason.value_or("?")
            + "); re-arms when the window and the keyboard are back");
    }
}

void HostLockCoordinator::sessionClosed()
{
    sessionOpen_ = false;
    evaluate();
    teardown();
}

void HostLockCoordinator::teardown()
{
    if (tornDown_)
        return;
    tornDown_ = true;
    poll_.stop();
    disconnect(appState_);
    if (window_)
        window_->removeEventFilter(this);
    if (topLevel_)
        topLevel_->removeEventFilter(this);
    if (state_.armed) {
        state_.armed = false;
        if (parts_.keyTap && parts_.keyTap->level() == CaptureLevel::locked) {
            applying_ = true;
            parts_.keyTap->releaseLock();
            applying_ = false;
        }
        if (parts_.hush)
            parts_.hush->release("the session window went away");
    }
}

} // namespace kovra::viewer
