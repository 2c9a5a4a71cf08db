#include "app/viewer/open/session_opener.h"

#include "app/shell/diag_log.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/session_window.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <set>

namespace kovra::viewer {

namespace {

void openerLine(const std::string& line)
{
    DiagLog::shared().log("open: " + line);
}

} // namespace

ViewerSessionOpener::ViewerSessionOpener(Parts parts)
    : parts_(parts)
    , alive_(std::make_shared<bool>(true))
{
}

ViewerSessionOpener::~ViewerSessionOpener()
{
    *alive_ = false;
    windows_.clear();
}

void ViewerSessionOpener::failed(const std::string& why)
{
    openerLine("FAILED: " + why);
    if (onFailed)
        onFailed(why);
}

SessionWindow* ViewerSessionOpener::open(const HostOpen::Opened& opened)
{
    NativeSession::Options options;
    options.creds = opened.creds;
    options.deviceName = opened.device.name;
    options.deviceId = opened.device.deviceId;
    options.remint = [device = opened.device] { return ViewerAPI::reresolveAnyLeg(device); };
    options.engineOptions.loopbackOnly = parts_.loopbackOnly;
    auto session = NativeSession::create(std::move(options));
    auto window = std::make_unique<SessionWindow>(session, parts_.input);
    SessionWindow* shown = window.get();
    QObject::connect(shown, &SessionWindow::closed, shown, [this, shown, alive = alive_] {
        if (!*alive)
            return;
        // The window goes once its close has run to its end.
        QTimer::singleShot(0, shown, [this, shown, alive] {
            if (*alive)
                forget(shown);
        });
        if (onWindowClosed)
            onWindowClosed(shown);
    });
    QSize size(1024, 768);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize());
    shown->resize(size);
    shown->show();
    IdleSessionCloser::shared().watch(shown, opened.device.deviceId, opened.device.name);
    session->start();
    windows_.push_back(std::move(window));
    return shown;
}

void ViewerSessionOpener::openRequest(const SessionRequest& request, const ViewerDevice& device)
{
    const bool nativeOn = NativeSeat::enabled();
    const auto creds = NativeSeat::lookup(request.url);
    if (nativeOn && creds) {
        HostOpen::Opened opened;
        opened.device = device;
        opened.device.deviceId = request.deviceId;
        opened.device.name = request.name;
        opened.creds = *creds;
        open(opened);
        return;
    }
    if (!parts_.makeWebSeat) {
        failed("no web seat in this program for " + request.name);
        return;
    }
    openerLine(request.name + ": web seat ("
        + (nativeOn ? "no native credentials for its page" : "the native seat is off") + ")");
    QWidget* window = parts_.makeWebSeat(request);
    if (!window) {
        failed("the web seat for " + request.name + " could not be made");
        return;
    }
    std::erase_if(webSeats_, [](const QPointer<QWidget>& held) { return held.isNull(); });
    webSeats_.emplace_back(window);
    QObject::connect(window, &QObject::destroyed, window, [this, alive = alive_] {
        if (*alive && onWebSeatClosed)
            onWebSeatClosed();
    });
    QSize size(1024, 768);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize());
    window->resize(size);
    window->show();
    IdleSessionCloser::shared().watch(window, request.deviceId, request.name);
}

std::vector<QWidget*> ViewerSessionOpener::webSeats() const
{
    std::vector<QWidget*> open;
    for (const auto& held : webSeats_)
        if (held)
            open.push_back(held.data());
    return open;
}

void ViewerSessionOpener::forget(SessionWindow* window)
{
    const auto found = std::find_if(
        windows_.begin(), windows_.end(), [window](const auto& held) { return held.get() == window; });
    if (found == windows_.end())
        return;
    std::unique_ptr<SessionWindow> going = std::move(*found);
    windows_.erase(found);
    std::erase_if(leaving_, [](const auto& session) { return session->left(); });
    leaving_.push_back(going->session());
    going.release()->deleteLater();
}

void ViewerSessionOpener::connect(const ViewerDevice& device, std::optional<bool> useApple)
{
    if (useApple == true) {
        // The Mac's own screen-sharing engine has no counterpart on this desktop.
        failed("the Mac's own screen sharing is not offered here; " + device.name + " opens in Kovra");
    }
    if (parts_.model) {
        if (parts_.model->connecting.get())
            return;
        parts_.model->connecting.set(device.deviceId);
    }
    auto opening = [](ViewerSessionOpener* self, std::shared_ptr<bool> alive,
                       ViewerDevice device) -> QCoro::Task<void> {
        const auto resolving = HostOpen::resolveDevice(device);
        auto outcome = co_await resolving;
        if (!*alive)
            co_return;
        if (self->parts_.model && self->parts_.model->connecting.get() == device.deviceId)
            self->parts_.model->connecting.set(std::nullopt);
        if (auto* error = std::get_if<std::string>(&outcome)) {
            self->failed(*error);
            co_return;
        }
        self->open(std::get<HostOpen::Opened>(outcome));
    }(this, alive_, device);
    (void)opening; // runs on by itself
}

void ViewerSessionOpener::connectTogether(
    const std::vector<ViewerDevice>& devices, bool autoStarted, bool personOpen)
{
    (void)personOpen;
    std::set<std::string> seen;
    std::vector<ViewerDevice> distinct;
    for (const auto& device : devices)
        if (seen.insert(device.deviceId).second)
            distinct.push_back(device);
    openerLine(std::string(autoStarted ? "auto-start" : "together") + ": opening "
        + std::to_string(distinct.size()) + " session window(s)");
    if (parts_.model)
        parts_.model->multiConnecting.set(seen);
    auto opening = [](ViewerSessionOpener* self, std::shared_ptr<bool> alive,
                       std::vector<ViewerDevice> devices) -> QCoro::Task<void> {
        for (const auto& device : devices) {
            const auto resolving = HostOpen::resolveDevice(device);
            auto outcome = co_await resolving;
            if (!*alive)
                co_return;
            if (auto* error = std::get_if<std::string>(&outcome))
                self->failed(*error);
            else
                self->open(std::get<HostOpen::Opened>(outcome));
        }
        if (self->parts_.model)
            self->parts_.model->multiConnecting.set({});
    }(this, alive_, std::move(distinct));
    (void)opening;
}

void ViewerSessionOpener::connectLink(const std::string& text, bool fromScheme)
{
    const auto link = ViewerLink::parse(text);
    if (!link) {
        failed(fromScheme ? "the link names no room" : "the text names no room");
        return;
    }
    if (parts_.model) {
        if (parts_.model->connecting.get())
            return;
        parts_.model->connecting.set(std::string(DashboardModel::kLinkMarker));
    }
    auto opening = [](ViewerSessionOpener* self, std::shared_ptr<bool> alive,
                       ViewerLink::Parsed link) -> QCoro::Task<void> {
        const auto resolving = ViewerLink::connectURL(link);
        const auto url = co_await resolving;
        if (!*alive)
            co_return;
        if (self->parts_.model)
            self->parts_.model->connecting.set(std::nullopt);
        const auto creds = url ? NativeSeat::lookup(viewer_http::absolute(*url)) : std::nullopt;
        if (!creds) {
            self->failed("no session page for the room " + link.room);
            co_return;
        }
        HostOpen::Opened opened;
        opened.device.room = link.room;
        opened.device.name = link.room;
        opened.creds = *creds;
        self->open(opened);
    }(this, alive_, *link);
    (void)opening;
}

void ViewerSessionOpener::remove(const ViewerDevice& device)
{
    GrantStore::shared().remove(device.deviceId);
    if (parts_.model) {
        auto devices = parts_.model->devices.get();
        std::erase_if(devices, [&](const ViewerDevice& d) { return d.deviceId == device.deviceId; });
        parts_.model->devices.set(std::move(devices));
    }
    openerLine("forgot " + device.name);
}

void ViewerSessionOpener::refreshQuietly()
{
    if (!parts_.model)
        return;
    auto listing = [](DashboardModel* model, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        const auto fetching = ViewerAPI::devicesWithEvidence();
        const auto listed = co_await fetching;
        if (!*alive)
            co_return;
        // An unreachable listing keeps the roster shown; an empty account empties it.
        if (!listed.outcome.listed) {
            openerLine("devices not listed: " + listed.outcome.reason);
            co_return;
        }
        model->devices.set(listed.devices);
    }(parts_.model, alive_);
    (void)listing;
}

void ViewerSessionOpener::closeAll(const std::string& reason)
{
    // A web seat's page leaves its room as its view goes.
    for (QWidget* web : webSeats())
        web->close();
    std::vector<std::shared_ptr<NativeSession>> sessions = std::move(leaving_);
    leaving_.clear();
    for (const auto& window : windows_) {
        window->releaseInput();
        sessions.push_back(window->session());
    }
    if (sessions.empty())
        return;
    // What the sessions still hold for their hosts (ups owed by the key tap) goes out first,
    // then each room leaves; the server should see a goodbye, not a drop.
    const auto waitFor = [](const std::function<bool()>& done, int looks) {
        QEventLoop loop;
        QTimer tick;
        int looked = 0;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if (done() || ++looked > looks)
                loop.quit();
        });
        tick.start(25);
        if (!done())
            loop.exec();
    };
    waitFor(
        [&] {
            return std::all_of(
                sessions.begin(), sessions.end(), [](const auto& s) { return s->outboxIdle(); });
        },
        40);
    windows_.clear(); // each window stops its session as it goes
    for (const auto& session : sessions)
        session->stop(reason);
    waitFor(
        [&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->left(); });
        },
        200); // a loaded machine may need seconds for the leave; without it the host waits out a time-out
}

} // namespace kovra::viewer
