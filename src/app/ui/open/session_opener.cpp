#include "app/ui/open/session_opener.h"

#include "app/shell/diag_log.h"
#include "app/ui/open/native_seat_binding.h"
#include "app/ui/session/session_windows.h"
#include "app/ui/session/window_state_memory.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/session/media_warmup.h"
#include "app/viewer/support/connect_timeline.h"
#include "app/viewer/web/page_gate.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <set>

namespace kovra::viewer {

namespace {

void openerLine(const std::string& line)
{
    DiagLog::shared().log("open: " + line);
}

QCoro::Task<std::optional<NativeSeatCreds>> healLan(ViewerDevice opened)
{
    const auto row = RosterCache::rowFor(opened);
    if (!row)
        co_return std::nullopt;
    const auto asking = ViewerAPI::remintLAN(*row);
    co_return co_await asking;
}

// Every leg walked again; a device with no roster row has no legs to walk, so the relay mints
// for the room its id names.
QCoro::Task<std::optional<NativeSeatCreds>> healAnyLeg(ViewerDevice opened, parlane::CancelToken walks)
{
    if (const auto row = RosterCache::rowFor(opened)) {
        const auto walking = ViewerAPI::reresolveAnyLeg(*row, walks);
        co_return co_await walking;
    }
    const std::string room = ViewerAPI::relayRoomOf(opened);
    DiagLog::shared().log("tarnwell: heal for " + opened.deviceId
        + " has no roster row; minting on the relay for room " + room);
    const auto minting = ViewerAPI::remintRelay(opened, false, walks);
    auto creds = co_await minting;
    if (!creds)
        DiagLog::shared().log("tarnwell: heal relay mint for room " + room + " did not answer");
    co_return creds;
}

QCoro::Task<std::optional<NativeSeatCreds>> healRelay(
    ViewerDevice opened, bool automatic, parlane::CancelToken walks)
{
    const auto minting = ViewerAPI::remintRelay(RosterCache::rowFor(opened).value_or(opened), automatic, walks);
    co_return co_await minting;
}

} // namespace

ViewerSessionOpener::ViewerSessionOpener(Parts parts)
    : parts_(parts)
    , alive_(std::make_shared<bool>(true))
{
}

void ViewerSessionOpener::makeWindows()
{
    windows_ = std::make_unique<ui::SessionWindows>(nullptr);
    windows_->sessionWillOpen = parts_.sessionWillOpen;
}

ViewerSessionOpener::~ViewerSessionOpener()
{
    *alive_ = false;
    for (const auto& seat : seats_)
        if (seat)
            seat->releaseInput();
    windows_.reset(); // each window's seat stops its session as it goes
}

void ViewerSessionOpener::failed(const std::string& why)
{
    openerLine("FAILED: " + why);
    if (onFailed)
        onFailed(why);
}

ui::SessionWindow* ViewerSessionOpener::open(const HostOpen::Opened& opened)
{
    ui::SessionRequest request;
    request.deviceId = opened.device.deviceId;
    request.name = opened.device.name;
    // Every open is recent use, whichever road asked for it (a tile, --open with a pairing code
    // or a device id, a link): Recents lists what the person last opened.
    RecentSessions::shared().record(request.deviceId, request.name);
    if (!windows_)
        makeWindows();
    if (windows_->find(request)) {
        openerLine(request.name + " is open already: its window comes forward");
        return windows_->open(request);
    }
    auto& timeline = ConnectTimeline::shared();
    timeline.step(opened.device.deviceId, "seat chosen: native (" + opened.creds.leg + " leg)");
    NativeSession::Options options;
    options.creds = opened.creds;
    options.deviceName = opened.device.name;
    options.deviceId = opened.device.deviceId;
    // A walk or mint still under way when the session stops ends there.
    options.walks = parlane::CancelToken::create();
    // The heals look the roster row up when they run (the hooks are not coroutines themselves:
    // their captures would die with the hook call's frame).
    options.reladder = [device = opened.device, walks = options.walks] { return healAnyLeg(device, walks); };
    options.remint = [device = opened.device] { return healLan(device); };
    options.relayRemint = [device = opened.device, walks = options.walks](
                              bool automatic) { return healRelay(device, automatic, walks); };
    options.engineOptions.loopbackOnly = parts_.loopbackOnly;
    auto session = NativeSession::create(std::move(options));
    // A window with no remembered frame takes the first picture's size.
    const bool remembered
        = ui::SessionDisplayState::read(platform::Defaults::standard(), request.deviceId).frame().has_value();
    ui::SessionWindow* shown = windows_->open(request, [&session](const ui::SessionRequest& asked) {
        return NativeSeatBinding::makePicture(session, !asked.autoStarted);
    });
    timeline.step(opened.device.deviceId, "session window shown");
    // The bar's transport chip reads the leg from the media server's address.
    if (!opened.creds.ws.empty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("url"), QString::fromStdString(opened.creds.ws));
        QUrl transport(QStringLiteral("kovra-native:"));
        transport.setQuery(query);
        shown->screen().setTransportUrl(transport.toString(QUrl::FullyEncoded).toStdString());
    }
    auto* seat = new NativeSeatBinding(*shown, session, parts_.input, !remembered);
    seats_.emplace_back(seat);
    QObject::connect(seat, &NativeSeatBinding::closed, seat, [this, seat, shown, alive = alive_] {
        if (!*alive)
            return;
        forget(seat);
        if (onWindowClosed)
            onWindowClosed(shown);
    });
    // A granted lease claim brings the window forward (a tab becomes the current one).
    session->bringForward = [this, request, alive = alive_]() -> std::optional<bool> {
        if (!*alive || !windows_ || !windows_->find(request))
            return std::nullopt;
        ui::SessionWindow* window = windows_->open(request);
        return window->window()->isFullScreen();
    };
    IdleSessionCloser::shared().watch(shown, opened.device.deviceId, opened.device.name);
    session->start();
    return shown;
}

void ViewerSessionOpener::openRequest(const SessionRequest& request, const ViewerDevice& device)
{
    RecentSessions::shared().record(request.deviceId, request.name);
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
    const std::string why = nativeOn ? "no native credentials for its page" : "the native seat is off";
    openerLine(request.name + ": web seat (" + why + ")");
    ConnectTimeline::shared().step(request.deviceId, "seat chosen: web (" + why + ")");
    // The web seat is the picture of a session window, under the same menu bar and bar.
    if (!windows_)
        makeWindows();
    if (windows_->find(request)) {
        openerLine(request.name + " is open already: its window comes forward");
        windows_->open(request);
        return;
    }
    QWidget* seat = nullptr;
    ui::SessionWindow* shown = windows_->open(request, [this, &seat](const ui::SessionRequest& asked) {
        seat = parts_.makeWebSeat(asked);
        return seat;
    });
    if (!seat) {
        if (shown)
            shown->close();
        failed("the web seat for " + request.name + " could not be made");
        return;
    }
    ConnectTimeline::shared().step(request.deviceId, "session window shown");
    std::erase_if(webSeats_, [](const QPointer<QWidget>& held) { return held.isNull(); });
    webSeats_.emplace_back(seat);
    // The page's leg samples of this room go with its window.
    QObject::connect(seat, &QObject::destroyed, seat, [this, alive = alive_, url = request.url] {
        if (const auto room = web::roomOfSessionURL(QUrl(QString::fromStdString(url))))
            LegScore::sessionEnded(*room);
        if (*alive && onWebSeatClosed)
            onWebSeatClosed();
    });
    IdleSessionCloser::shared().watch(shown, request.deviceId, request.name);
}

std::vector<QWidget*> ViewerSessionOpener::webSeats() const
{
    std::vector<QWidget*> open;
    for (const auto& held : webSeats_)
        if (held)
            open.push_back(held.data());
    return open;
}

std::vector<ui::SessionWindow*> ViewerSessionOpener::windows() const
{
    return windows_ ? windows_->windows() : std::vector<ui::SessionWindow*> {};
}

void ViewerSessionOpener::forget(NativeSeatBinding* seat)
{
    std::erase_if(seats_, [seat](const auto& held) { return !held || held.data() == seat; });
    std::erase_if(leaving_, [](const auto& session) { return session->left(); });
    // The window deletes itself (and its seat) once its close has run; the session may still be
    // leaving its room then.
    leaving_.push_back(seat->session());
}

void ViewerSessionOpener::connect(const ViewerDevice& device, std::optional<bool> useApple)
{
    if (useApple == true) {
        // The Mac's own screen-sharing engine has no counterpart on this desktop.
        failed("the computer's own screen sharing is not offered here; " + device.name + " opens in Kovra");
    }
    if (parts_.model) {
        if (parts_.model->connecting.get())
            return;
        parts_.model->connecting.set(device.deviceId);
    }
    ConnectTimeline::shared().begin(device.deviceId, "open " + device.name);
    warmMediaStack();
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

void ViewerSessionOpener::connectPaired(const ViewerDevice& paired)
{
    auto opening = [](ViewerSessionOpener* self, std::shared_ptr<bool> alive, ViewerDevice paired) -> QCoro::Task<void> {
        const auto fetching = ViewerAPI::devicesWithEvidence();
        const auto listed = co_await fetching;
        if (!*alive)
            co_return;
        ViewerDevice device = paired;
        for (const auto& row : listed.devices)
            if (row.deviceId == paired.deviceId)
                device = row;
        if (listed.outcome.listed && self->parts_.model)
            self->parts_.model->devices.set(listed.devices);
        self->connect(device, std::nullopt);
    }(this, alive_, paired);
    (void)opening; // runs on by itself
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
    // A web seat's page leaves its room as its window (and with it the view) goes.
    for (QWidget* web : webSeats())
        web->window()->close();
    std::vector<std::shared_ptr<NativeSession>> sessions = std::move(leaving_);
    leaving_.clear();
    for (const auto& seat : seats_) {
        if (!seat)
            continue;
        seat->releaseInput();
        sessions.push_back(seat->session());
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
        120); // up to 3 s: on a loaded machine the owed key ups may need more than one
    seats_.clear();
    windows_.reset(); // each window's seat stops its session as it goes
    for (const auto& session : sessions)
        session->stop(reason);
    waitFor(
        [&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->left(); });
        },
        200); // a loaded machine may need seconds for the leave; without it the host waits out a time-out
}

} // namespace kovra::viewer
