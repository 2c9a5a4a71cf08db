// The keyboard lock taken while a host is viewed full screen (the pure rule), the registry of open
// session windows by device, and the "focus" link that brings a device's session forward.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QUrl;

namespace kovra::viewer {

class NotificationCenter;

namespace FullScreenLockRule {
struct State {
    bool armed = false; // this rule's lock is held
    bool releasedByHim = false; // given back with the escape chord during this full-screen stay
    bool liveThisStay = false; // a picture was live during this full-screen stay
    friend bool operator==(const State&, const State&) = default;
};
struct Inputs {
    bool wanted = false;
    bool sessionOpen = false;
    bool fullScreen = false;
    bool pictureLive = false;
    bool focused = false;
};
enum class Action { none, lock, release };
/// Updates `state` and says what to do. The picture must have been live once in a full-screen
/// stay: after that the lock comes back with the window and the keyboard, over a still screen too.
Action step(State& state, const Inputs& inputs);
} // namespace FullScreenLockRule

/// Open session windows by lowercased device id (main thread only). Entries hold the window
/// weakly: a window that has gone yields nothing.
namespace SessionWindows {
void remember(const std::string& deviceId, QWidget* window);
QWidget* sessionWindow(const std::string& deviceId);
} // namespace SessionWindows

namespace SessionFocusLink {
struct Context {
    std::string ownDeviceId; // this computer's device id
    std::function<void(const std::string&)> log; // diagnostics line writer
    NotificationCenter* notices = nullptr; // where "kovraOpenLink" goes
    int activationCheckMs = 500; // how long the window manager gets to honour the activation
};
/// kovradesktop://focus?host=<id>: true when it was a focus link (handled or refused). Ids
/// outside [A-Za-z0-9._-]{1,128} are refused. The window is fronted (or a session asked for) on
/// the main thread's next turn.
bool handle(const QUrl& url, const Context& context);
/// `handle` with this app's own context (this computer's device id, the diagnostics log, the
/// shared notices): the host panel's bring-back, the lease's cold open and an accepted open-direct.
bool openHere(const QUrl& url);
} // namespace SessionFocusLink

} // namespace kovra::viewer
