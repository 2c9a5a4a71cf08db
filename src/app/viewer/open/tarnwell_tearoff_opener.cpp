#include "app/viewer/open/tarnwell_tearoff_opener.h"

#include "app/shell/diag_log.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/open/tarnwell_window.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>

namespace kovra::viewer::teleport {

namespace {

constexpr double sessionPoll = 0.25, rosterPoll = 0.15;
constexpr int rosterPolls = 53, listRepeat = 6;

void log(const std::string& line)
{
    DiagLog::shared().log(line);
}

struct Run : std::enable_shared_from_this<Run> {
    TarnwellTearoffLink link;
    OpenerParts parts;
    std::string key;
    QElapsedTimer clock;
    int generation0 = 0;
    int polls = 0;

    std::shared_ptr<NativeSession> usable() const
    {
        auto s = TarnwellRegistry::session(key);
        return s && !s->stopped() ? s : nullptr;
    }
    void finish(std::optional<TarnwellTearoffFailure> failure)
    {
        if (failure)
            log("tearoff: REFUSED — " + failure->message());
        if (parts.done)
            parts.done(std::move(failure));
    }
    void waitSession()
    {
        if (auto s = usable())
            return listWindows(s);
        if (clock.elapsed() >= parts.sessionWaitSeconds * 1000) {
            log("tearoff: REFUSED — no live session for " + key + " after "
                + QString::number(parts.sessionWaitSeconds, 'f', 1).toStdString() + " seconds");
            if (parts.done)
                parts.done(TarnwellTearoffFailure { TarnwellTearoffFailure::Kind::noSession, key });
            return;
        }
        QTimer::singleShot(
            static_cast<int>(sessionPoll * 1000), qApp, [self = shared_from_this()] { self->waitSession(); });
    }
    void listWindows(const std::shared_ptr<NativeSession>& s)
    {
        generation0 = s->channel().state().rosterGeneration;
        s->channel().send({ { "t", "coh.list" } }, true);
        polls = 0;
        pollRoster();
    }
    void pollRoster()
    {
        QTimer::singleShot(static_cast<int>(rosterPoll * 1000), qApp, [self = shared_from_this()] {
            auto s = self->usable();
            if (!s)
                return self->finish(
                    TarnwellTearoffFailure { TarnwellTearoffFailure::Kind::noSession, self->key });
            ++self->polls;
            const bool fresh = s->channel().state().rosterGeneration != self->generation0;
            if (fresh || self->polls >= rosterPolls)
                return self->choose(s, fresh);
            if (self->polls % listRepeat == 0)
                s->channel().send({ { "t", "coh.list" } }, true);
            self->pollRoster();
        });
    }
    void choose(const std::shared_ptr<NativeSession>& s, bool fresh)
    {
        const auto& roster = s->channel().state().remoteWindows;
        log("tearoff: roster for " + key + " has " + std::to_string(roster.size()) + " window(s)"
            + (fresh
                    ? ""
                    : " (no fresh roster answered within 8.0 seconds; resolving against the last one held)"));
        auto chosen = TarnwellTearoff::resolve(link, roster);
        if (auto* failure = std::get_if<TarnwellTearoffFailure>(&chosen))
            return finish(*failure);
        const auto& w = std::get<TarnWindow>(chosen);
        TarnwellWindowRequest req { key, w.windowID, w.bundleID, w.appName, w.title };
        const bool alreadyOpen = TarnwellOpenWindows::shared().isOpen(req.windowKey());
        log("tearoff: opening windowID=" + std::to_string(w.windowID) + " " + w.display()
            + " alreadyOpen=" + (alreadyOpen ? "true" : "false"));
        TarnwellOpenWindows::shared().requestedThisRun.insert(req.windowKey());
        TarnwellWindow::open(req);
        if (alreadyOpen) {
            log("tearoff: re-attaching " + std::to_string(w.windowID) + " — the window was already open");
            s->channel().attach(w.windowID);
        }
        finish(std::nullopt);
    }
};

} // namespace

void TarnwellTearoffOpener::open(const TarnwellTearoffLink& link, OpenerParts parts)
{
    log("tearoff: open host=" + link.host + " bundle=" + link.bundleID
        + " hint=" + link.titleHint.value_or("-") + " devices=" + std::to_string(parts.devices.size()));
    auto run = std::make_shared<Run>();
    run->link = link;
    run->parts = std::move(parts);
    if (!(run->parts.nativeSeatOn ? run->parts.nativeSeatOn() : NativeSeat::enabled())) {
        log("tearoff: REFUSED — native seat is off on this computer");
        if (run->parts.done)
            run->parts.done(TarnwellTearoffFailure { TarnwellTearoffFailure::Kind::seatOff, {} });
        return;
    }
    const auto& devices = run->parts.devices;
    auto device = std::find_if(
        devices.begin(), devices.end(), [&](const ViewerDevice& d) { return d.deviceId == link.host; });
    if (device == devices.end()) {
        log("tearoff: REFUSED — no device in the account for " + link.host);
        if (run->parts.done)
            run->parts.done(TarnwellTearoffFailure { TarnwellTearoffFailure::Kind::noSession, link.host });
        return;
    }
    // Sessions are registered under the device's name.
    run->key = device->name;
    auto s = run->usable();
    log("tearoff: session " + run->key + " registered="
        + (TarnwellRegistry::session(run->key) ? "true" : "false") + " reusable=" + (s ? "true" : "false"));
    if (s)
        return run->listWindows(s);
    log("tearoff: reconnecting " + run->key);
    if (run->parts.connect)
        run->parts.connect(*device);
    run->clock.start();
    run->waitSession();
}

} // namespace kovra::viewer::teleport
