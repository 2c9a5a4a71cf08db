#include "app/viewer/bar/idle_session_closer.h"

#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "app/viewer/bar/idle_close_policy.h"
#include "app/viewer/bar/keep_connected.h"
#include "platform/distributed_notifications.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kovra {

namespace {

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string wholeSeconds(double seconds)
{
    return std::to_string(static_cast<long long>(std::floor(seconds)));
}

// The input that counts as use of a window: presses, moves, drags, wheel, keys and modifier
// changes, gestures. Releases, enter and leave and tablet events do not.
bool countsAsInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::HoverMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
        return true;
    default:
        return false;
    }
}

} // namespace

IdleSessionCloser& IdleSessionCloser::shared()
{
    static IdleSessionCloser* closer = [] {
        auto* made = new IdleSessionCloser(Dependencies());
        // The host's gateway hands this machine's release asks to the app's closer.
        OpenSeats::shared().setReleaser(
            [made](const std::string& device, std::optional<double> macIdle, const std::string& asker) {
                return made->releaseAbandoned(device, macIdle, asker);
            });
        return made;
    }();
    return *closer;
}

IdleSessionCloser::IdleSessionCloser(Dependencies deps, QObject* parent)
    : QObject(parent)
    , deps_(std::move(deps))
{
    if (!deps_.now)
        deps_.now = steadySeconds;
    if (!deps_.log)
        deps_.log = [](const std::string& line) { DiagLog::shared().log(line); };
    if (!deps_.closed)
        deps_.closed = [](const std::string& key, const std::optional<std::string>& reason) {
            KeepConnected::shared().windowClosed(key, reason);
        };
    if (!deps_.after)
        deps_.after = [this](double seconds, std::function<void()> work) {
            QTimer::singleShot(static_cast<int>(seconds * 1000), this, std::move(work));
        };
}

IdleSessionCloser::~IdleSessionCloser()
{
    for (auto& [key, w] : watched_)
        if (w.window)
            w.window->removeEventFilter(this);
    disarm();
}

IdleSessionCloser::Watched* IdleSessionCloser::find(QObject* window)
{
    const auto it = watched_.find(window);
    return it == watched_.end() ? nullptr : &it->second;
}

void IdleSessionCloser::watch(QWidget* window, const std::string& deviceId, const std::string& name)
{
    if (!window || find(window))
        return;
    Watched w;
    w.window = window;
    w.deviceKey = sessionDeviceKey(deviceId);
    w.name = name;
    w.lastInput = deps_.now();
    w.baseTitle = window->windowTitle();
    const std::string key = w.deviceKey;
    watched_.emplace(window, std::move(w));
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, [this, window] { closed(window); });
    arm();
    deps_.log("idle-close: watching '" + name + "' (limit " + IdleClosePolicy::label(limit(key)) + ")");
}

void IdleSessionCloser::arm()
{
    if (!armed_ && qApp)
        qApp->installEventFilter(this);
    armed_ = true;
    if (deps_.timer && !timer_) {
        timer_ = new QTimer(this);
        timer_->setInterval(5000);
        connect(timer_, &QTimer::timeout, this, &IdleSessionCloser::tick);
        timer_->start();
    }
}

void IdleSessionCloser::disarm()
{
    if (armed_ && qApp)
        qApp->removeEventFilter(this);
    armed_ = false;
    delete timer_;
    timer_ = nullptr;
}

bool IdleSessionCloser::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::Close && find(object)) {
        // The window may still refuse the close: look once the event has been handled.
        QPointer<QWidget> window = qobject_cast<QWidget*>(object);
        QObject* key = object;
        QTimer::singleShot(0, this, [this, window, key] {
            if (!window || !window->isVisible())
                closed(key);
        });
    } else if (countsAsInput(event->type()) && object->isWidgetType()) {
        // The watched session window, or a session page inside a tab host window.
        touch(static_cast<QWidget*>(object));
    }
    return false;
}

std::set<std::string> IdleSessionCloser::watchedKeys() const
{
    std::set<std::string> keys;
    for (const auto& [object, w] : watched_)
        if (w.window)
            keys.insert(w.deviceKey);
    return keys;
}

void IdleSessionCloser::touch(QWidget* window)
{
    // The watched session window, or the one a view inside it belongs to (a tab host's page too).
    Watched* w = nullptr;
    for (QWidget* at = window; at && !w; at = at->isWindow() ? nullptr : at->parentWidget())
        w = find(at);
    if (!w)
        return;
    w->lastInput = deps_.now();
    w->closeReason.reset();
    if (w->warned) {
        w->warned = false;
        restoreTitle(*w);
    }
}

void IdleSessionCloser::restoreTitle(Watched& w)
{
    if (w.window)
        w.window->setWindowTitle(w.baseTitle);
}

int IdleSessionCloser::limit(const std::string& deviceKey) const
{
    return IdleClosePolicy::limit(deps_.defaults.value("viewer.idleClose.min"),
        IdleClosePolicy::overrides(deps_.defaults.value("viewer.idleClose.perDevice")), deviceKey);
}

void IdleSessionCloser::closeWindow(QWidget* window)
{
    if (!window)
        return;
    window->close();
    if (window->isVisible())
        window->hide();
    closed(window);
}

void IdleSessionCloser::closed(QObject* window)
{
    const auto it = watched_.find(window);
    if (it == watched_.end())
        return;
    Watched w = std::move(it->second);
    watched_.erase(it);
    if (w.window)
        w.window->removeEventFilter(this);
    deps_.log("viewer: closing session → " + w.name + " (" + w.deviceKey
        + "), reason=" + w.closeReason.value_or("window closed") + " (last input "
        + wholeSeconds(deps_.now() - w.lastInput) + "s ago)");
    deps_.closed(w.deviceKey, w.closeReason);
    if (watched_.empty())
        disarm();
}

void IdleSessionCloser::tick()
{
    const double now = deps_.now();
    std::vector<QObject*> gone;
    std::vector<QWidget*> due;
    for (auto& [key, w] : watched_) {
        if (!w.window) {
            gone.push_back(key);
            continue;
        }
        const int minutes = limit(w.deviceKey);
        const double idle = now - w.lastInput;
        const double limitSeconds = minutes * 60.0;
        if (minutes > 0 && idle >= limitSeconds) {
            w.closeReason = "idle " + IdleClosePolicy::label(minutes);
            deps_.log("idle-close: '" + w.name + "' had no input for " + IdleClosePolicy::label(minutes)
                + "; closing it");
            due.push_back(w.window);
        } else if (minutes > 0 && idle >= std::max(limitSeconds - 30, limitSeconds / 2)) {
            const long long remaining = static_cast<long long>(std::ceil(limitSeconds - idle));
            if (!w.warned)
                deps_.log("idle-close: '" + w.name + "' idle, closing in " + std::to_string(remaining)
                    + "s unless it is used");
            w.warned = true;
            w.window->setWindowTitle(w.baseTitle + " — Idle: closing in " + QString::number(remaining)
                + " seconds. Move the pointer over it to keep it open.");
        } else if (w.warned) {
            w.warned = false;
            restoreTitle(w);
        }
    }
    for (QObject* key : gone)
        watched_.erase(key);
    for (QWidget* window : due)
        closeWindow(window);
    if (watched_.empty())
        disarm();
}

int IdleSessionCloser::closeSessions(const std::string& onto, const std::string& reason)
{
    const std::string key = sessionDeviceKey(onto);
    std::vector<QPointer<QWidget>> targets;
    for (auto& [object, w] : watched_)
        if (w.deviceKey == key && w.window) {
            w.closeReason = reason;
            targets.push_back(w.window);
        }
    for (const auto& window : targets) {
        QWidget* raw = window.data();
        closeWindow(raw);
        for (const double delay : { 1.5, 4.0 }) {
            deps_.after(delay, [this, window, raw, reason, onto, delay] {
                if (!window || !window->isVisible())
                    return;
                Watched* w = find(raw);
                if (!w || w->closeReason != reason || w->window != window)
                    return;
                char text[16];
                std::snprintf(text, sizeof text, "%.1f", delay);
                deps_.log("idle-close: the window onto " + onto + " was still open " + text
                    + "s after the close; closing again");
                closeWindow(raw);
            });
        }
    }
    return static_cast<int>(targets.size());
}

int IdleSessionCloser::releaseAbandoned(
    const std::string& deviceId, std::optional<double> macIdle, const std::string& asker)
{
    const std::string key = sessionDeviceKey(deviceId);
    const double now = deps_.now();
    const bool allowed = macIdle && *macIdle >= 300;
    std::vector<QWidget*> due;
    for (auto& [object, w] : watched_) {
        if (w.deviceKey != key || !w.window)
            continue;
        const double idle = now - w.lastInput;
        if (idle >= 300 && allowed) {
            w.closeReason = "released: " + w.name
                + " asked to open this computer and this window had no input for " + wholeSeconds(idle) + "s";
            deps_.log("mirror-release: closing the window onto " + w.name + " (no input " + wholeSeconds(idle)
                + "s, this computer idle " + wholeSeconds(*macIdle) + "s) so " + asker + " can open this computer");
            due.push_back(w.window);
        } else {
            deps_.log("mirror-release: kept the window onto " + w.name + ": input " + wholeSeconds(idle)
                + "s ago, this computer " + (macIdle ? wholeSeconds(*macIdle) + "s" : std::string("unreadable"))
                + " idle");
        }
    }
    for (QWidget* window : due)
        closeWindow(window);
    return static_cast<int>(due.size());
}

void IdleSessionCloser::handleCloseRequest(const std::optional<std::string>& object)
{
    if (object && !object->empty() && object->size() <= 64 && isDeviceName(*object)) {
        const int count = closeSessions(*object, "asked by a tool on this computer");
        deps_.log("idle-close: close request for " + *object + " closed " + std::to_string(count)
            + " session window(s)");
        return;
    }
    deps_.log("idle-close: refused a close request (object " + object.value_or("none")
        + "); it takes a device room or id");
}

void IdleSessionCloser::startListening()
{
    if (listener_)
        return;
    listener_ = std::make_unique<platform::DistributedNotificationListener>(
        closeRequestName, [this](const std::optional<std::string>& object) { handleCloseRequest(object); });
}

} // namespace kovra
