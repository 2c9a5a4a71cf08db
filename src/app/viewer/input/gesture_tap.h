// Trackpad gestures over a session window: at an absorbing level they are kept from this computer,
// recognised (Space swipes, Mission Control, App Exposé, zoom pinches, three-finger swipes) and
// handed to the key seat as a chord or a "swipe3" message. Everything runs on the main thread;
// samples are stamped with a steady clock when they are received (X server times wrap).
#pragma once

#include "app/viewer/input/capture_level.h"
#include "app/viewer/input/gesture_routing.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace kovra::viewer {

struct GestureTouch {
    enum Phase { began = 1, moved = 2, stationary = 4, ended = 8, cancelled = 16 };
    std::int64_t id = 0;
    double x = 0, y = 0; // 0..1 across the pad, y growing upward
    Phase phase = began;
    bool resting = false;
    bool direct = false; // on a screen rather than a trackpad
};

/// One gesture event as a source reports it.
struct GestureSample {
    enum class Kind { touches, dock, magnify, ended };
    Kind kind = Kind::touches;
    std::int64_t stampNs = 0; // steady clock, at receipt
    std::vector<GestureTouch> touches;
    double magnification = 0; // magnify
    std::int64_t dockMotion = 0; // dock: 1 horizontal, 2 vertical
    double dockProgress = 0;
    std::int64_t dockPhase = 0; // 4 ended, 8 cancelled
    bool injected = false; // posted by this app's own input injector
};

/// Where recognised gestures go: the session seat whose window has the keyboard.
class GestureSeat {
public:
    virtual ~GestureSeat() = default;
    /// A key chord marked as coming from a gesture.
    virtual void deliverGesture(std::int64_t code, bool down, std::uint64_t flags) = 0;
    /// A control message; false when the seat cannot take JSON.
    virtual bool deliverJSON(const std::string& json) = 0;
};

struct GestureTapFacts {
    bool sessionActive = false;
    bool enabled = true; // "viewer.capture.gestures"
    bool supported = false; // the platform delivers trackpad gestures (X11 with XInput 2.4)
    CaptureLevel level = CaptureLevel::off;
    std::optional<int> navFingers = 4; // this computer's own Space / Mission Control finger count
    bool trace = false; // "viewer.gesture.trace": a line per touch event, 400 per 10 s at most
};

class GestureTap {
public:
    using KeySeat = std::function<GestureSeat*()>;
    using LineWriter = std::function<void(const std::string&)>;
    GestureTap(KeySeat keySeat, LineWriter log, bool probe = probeFromEnvironment());

    /// KOVRA_GESTURE_PROBE=1: watch and log, suppress nothing.
    static bool probeFromEnvironment();

    /// Starts, updates or stops the tap for the current level, session and setting.
    void sync(const GestureTapFacts& facts);
    bool running() const { return running_; }
    /// This app active and a viewer window key.
    void setGate(bool appActive, bool viewerKey);

    /// Judges one sample and recognises it; true when it must be kept from this computer.
    bool handle(const GestureSample& sample);

    /// The three-finger swipe quiet check, normally run by a timer 0.3 s after the last sample.
    void quietCheck(double nowSeconds);

private:
    void start();
    void stop();
    void recognize(const GestureSample& sample, std::int64_t gen);
    void recognizeDock(const GestureSample& sample);
    void fire(RemoteGesture gesture);
    void sendSwipe3(const Swipe3Message& message, const char* why);
    void resetGesture();
    void traceTouches(const GestureSample& sample, int counted, bool lifted);
    void say(const std::string& line) const;

    KeySeat keySeat_;
    LineWriter log_;
    bool probe_ = false;
    bool running_ = false;
    bool supported_ = false;
    bool unsupportedLogged_ = false;
    CaptureLevel level_ = CaptureLevel::off;

    bool armed_ = false;
    bool navLocal_ = false;
    std::optional<int> navFingers_;
    bool appActive_ = false;
    bool viewerKey_ = false;
    std::int64_t screenGen_ = -1;
    std::int64_t screenLoggedGen_ = 0;
    bool passTouch_ = false;
    std::int64_t touchGen_ = 0;
    std::int64_t lastTouchAtNs_ = 0;
    std::optional<std::optional<int>> lastNavFingersLogged_;
    std::optional<bool> lastGateLogged_;
    std::map<std::int64_t, Swipe3Tracker::Point> origins_;
    double pinch_ = 0;
    bool firedThisGesture_ = false;
    bool navLoggedOnce_ = false;
    std::int64_t dockAxis_ = 0;
    double dockProgress_ = 0;
    Swipe3Tracker swipe3_;
    QTimer quietTimer_;
    bool traceEnabled_ = false;
    double traceWindowStart_ = -1e18;
    int traceLines_ = 0;
};

/// Trackpad gestures from Qt's native gesture events (XInput 2.4 touchpads under X11), taken by an
/// application event filter over the watched session windows and turned into samples. A swipe's
/// fingers move by the summed deltas over `padSpanPx`; a pinch is stationary fingers plus its
/// magnification.
class QtGestureSource : public QObject {
    Q_OBJECT
public:
    explicit QtGestureSource(GestureTap& tap, QObject* parent = nullptr);
    ~QtGestureSource() override;
    void watch(QWidget* window);
    double padSpanPx = 1000;
    /// True where Qt can deliver touchpad gestures at all (the xcb platform).
    static bool platformSupported();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isWatched(QObject* object) const;
    GestureSample touchesAt(GestureTouch::Phase phase, std::int64_t stampNs) const;

    GestureTap& tap_;
    std::vector<QPointer<QWidget>> windows_;
    int fingers_ = 0;
    double sumX_ = 0, sumY_ = 0;
    bool inGesture_ = false;
};

} // namespace kovra::viewer
