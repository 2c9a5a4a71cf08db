// Input capture for native session windows: while a session window is open the system key tap
// takes the keys it absorbs for the seat whose window is active, the gesture tap takes trackpad
// gestures over session windows, and each window has its full-screen keyboard lock. Closing a
// window first sends the ups still owed to its host; the taps stop with the last window.
#pragma once

#include "app/viewer/input/gesture_tap.h"
#include "app/viewer/support/published.h"

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <string>

class QWidget;

namespace kovra::viewer {

class HostLockCoordinator;
class NativeSession;
class SystemKeyTap;

class SessionInput : public QObject {
public:
    /// `gesturesSupported`: the platform delivers trackpad gestures to the app.
    SessionInput(SystemKeyTap& keyTap, bool gesturesSupported, QObject* parent = nullptr);
    ~SessionInput() override;
    /// The app's: the shared key tap, gestures where Qt's platform gives them.
    static SessionInput& shared();

    /// A session window opened: its seat takes captured keys and gestures, the taps run for it.
    void attach(QWidget* window, const std::shared_ptr<NativeSession>& session);
    /// The window is going (before its session stops): owed ups go out; the last one ends capture.
    void detach(QWidget* window);

    GestureTap& gestures() { return gestures_; }
    /// Starts, updates or stops the gesture tap for the current setting, level and sessions.
    void syncGestures();
    SystemKeyTap& keyTap() { return keyTap_; }

private:
    class LockPort;
    struct Attached {
        std::string seat;
        std::unique_ptr<HostLockCoordinator> lock;
    };

    void refreshGates();

    SystemKeyTap& keyTap_;
    bool gesturesSupported_;
    GestureTap gestures_;
    QtGestureSource* gestureSource_;
    std::unique_ptr<LockPort> lockPort_;
    std::map<QWidget*, Attached> windows_;
    Published<CaptureLevel>::Subscription levelWatch_;
};

} // namespace kovra::viewer
