#include "app/viewer/input/host_lock.h"

#include "app/account/device_identity.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/viewer/input/host_look.h"

#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <map>

namespace kovra::viewer {

namespace FullScreenLockRule {

Action step(State& state, const Inputs& in)
{
    if (!in.sessionOpen || !in.fullScreen) {
        state.releasedByHim = false;
        state.liveThisStay = false;
    } else if (in.pictureLive) {
        state.liveThisStay = true;
    }
    Action result = Action::none;
    if (in.wanted && in.sessionOpen && in.fullScreen && state.liveThisStay) {
        if (!state.armed) {
            if (!in.focused || state.releasedByHim)
                return Action::none;
            result = Action::lock;
        } else {
            if (in.focused)
                return Action::none;
            result = Action::release;
        }
    } else {
        if (state.armed && !(in.wanted && in.sessionOpen && in.fullScreen && in.focused))
            result = Action::release;
        else
            return Action::none;
    }
    state.armed = result == Action::lock;
    return result;
}

} // namespace FullScreenLockRule

namespace {

std::string loweredDeviceId(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::map<std::string, QPointer<QWidget>>& sessionWindowRegistry()
{
    static std::map<std::string, QPointer<QWidget>> windows;
    return windows;
}

} // namespace

namespace SessionWindows {

void remember(const std::string& deviceId, QWidget* window)
{
    if (!deviceId.empty())
        sessionWindowRegistry()[loweredDeviceId(deviceId)] = window;
}

QWidget* sessionWindow(const std::string& deviceId)
{
    auto found = sessionWindowRegistry().find(loweredDeviceId(deviceId));
    return found == sessionWindowRegistry().end() ? nullptr : found->second.data();
}

} // namespace SessionWindows

namespace SessionFocusLink {

bool handle(const QUrl& url, const Context& context)
{
    if (url.host().isEmpty() || url.host().toLower() != u"focus")
        return false;
    auto log = [&context](const std::string& line) {
        if (context.log)
            context.log(line);
    };
    QString value;
    for (const auto& [name, item] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (name == u"host" && !item.isEmpty()) {
            value = item;
            break;
        }
    }
    while (!value.isEmpty() && (value.front() == u' ' || value.front() == u'\t'))
        value.remove(0, 1);
    while (!value.isEmpty() && (value.back() == u' ' || value.back() == u'\t'))
        value.chop(1);
    if (value.isEmpty()) {
        log("url: focus link with no host=; nothing to bring forward");
        return true;
    }
    if (value.toLower().startsWith(u"kovra-"))
        value.remove(0, 6);
    const std::string id = value.toStdString();
    if (!isPlainDeviceId(id)) {
        log("url: focus link with an invalid host= value; ignored");
        return true;
    }
    if (!context.ownDeviceId.empty() && loweredDeviceId(context.ownDeviceId) == loweredDeviceId(id)) {
        log("url: focus link names this computer (" + id + "); a computer does not view itself");
        return true;
    }
    QTimer::singleShot(0, qApp, [id, context] {
        auto log = [&context](const std::string& line) {
            if (context.log)
                context.log(line);
        };
        QWidget* window = SessionWindows::sessionWindow(id);
        if (!window) {
            log("url: focus link -> no session open for " + id + "; opening the full session");
            if (context.notices)
                context.notices->post("kovraOpenLink", "kovra-" + id);
            return;
        }
        if (window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
        // Focus-stealing prevention may refuse the activation: report what really happened.
        QPointer<QWidget> held(window);
        QTimer::singleShot(context.activationCheckMs, qApp, [held, id, context] {
            if (!held)
                return;
            if (!context.log)
                return;
            if (held->isActiveWindow()) {
                context.log("url: focus link -> fronted the open session for " + id + " ('"
                    + held->windowTitle().toStdString()
                    + "', fullScreen=" + (held->isFullScreen() ? "true" : "false") + ")");
            } else {
                context.log("url: focus link: the window manager did not bring it forward");
            }
        });
    });
    return true;
}

bool openHere(const QUrl& url)
{
    Context context;
    context.ownDeviceId = account::DeviceIdentity::id();
    context.log = [](const std::string& line) { DiagLog::shared().log(line); };
    context.notices = &NotificationCenter::shared();
    return handle(url, context);
}

} // namespace SessionFocusLink

} // namespace kovra::viewer
