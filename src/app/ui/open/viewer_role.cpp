#include "app/ui/open/viewer_role.h"

#include "app/host/host_controller.h"
#include "app/journal/usage_store.h"
#include "app/services/launch_at_login.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/launch_switches.h"
#include "app/shell/link_router.h"
#include "app/shell/speed_clock.h"
#include "app/ui/home/ruvozozud_window.h"
#include "app/ui/open/session_opener.h"
#include "app/ui/open/tearoff_link_open.h"
#include "app/ui/session/device_picker.h"
#include "app/ui/session/session_window.h"
#include "app/ui/title_room.h"
#include "app/viewer/bar/idle_session_closer.h"
#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/open/host_opener.h"
#include "app/viewer/open/session_input.h"
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/open/tarnwell_tearoff_opener.h"
#include "app/viewer/open/tarnwell_window.h"
#include "app/viewer/open/viewer_seats.h"
#include "app/viewer/picture/lease_seat.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/session/media_warmup.h"
#include "app/viewer/support/connect_timeline.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "app/viewer/web/page_leaves.h"
#include "parlane/support/parlane_sdk.h"
#include "parlane/support/tracing.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>

namespace kovra::viewer {

namespace {

// The host's gateway answers on 7883; a setting moves it (tests and demos on one machine).
void applyGatewayPortSetting()
{
    const auto settings = platform::Defaults::standard();
    if (!settings.contains("viewer.gatewayPort"))
        return;
    const long long port = static_cast<long long>(settings.integer("viewer.gatewayPort"));
    if (port > 0 && port < 65536)
        viewerConnectServices().gatewayPort = static_cast<std::uint16_t>(port);
}

// The host whose approval the person stopped waiting for, for the run's last line.
std::string& cancelledWaitFor()
{
    static std::string name;
    return name;
}

// A run that was only this wait ends once its request is withdrawn (or the withdrawal's time is up).
void endCancelledRun()
{
    static bool ended = false;
    if (std::exchange(ended, true))
        return;
    std::fprintf(stderr,
        "kovra-desktop: pairing cancelled while waiting for %s to approve; the request was withdrawn\n",
        cancelledWaitFor().c_str());
    QCoreApplication::exit(LaunchExit::failed);
}

// A reason as a sentence for the person: the lines are written for the log, in lower case.
QString sentence(const std::string& line)
{
    QString reason = QString::fromStdString(line);
    if (!reason.isEmpty())
        reason[0] = reason[0].toUpper();
    if (!reason.endsWith(QLatin1Char('.')))
        reason += QLatin1Char('.');
    return reason;
}

} // namespace

// A picker window with its own viewer model and LAN browser, which outlive the window.
struct ViewerRole::Picker {
    std::unique_ptr<ViewerModel> model;
    std::unique_ptr<platform::BonjourBrowser> browser;
    QPointer<ui::DevicePicker> window;
};

ViewerRole& ViewerRole::shared()
{
    // Never destroyed: what it holds ends in end(), while the parts its sessions use still live,
    // not in the static destructors exit() runs (after the X server went away, Qt's xcb plugin
    // calls exit() with sessions and windows open).
    static ViewerRole* role = new ViewerRole;
    return *role;
}

ViewerRole::ViewerRole()
    : tearoffAlert_(std::make_shared<TearoffProblemAlert>())
{
    ViewerSeats::shared();
}

ViewerRole::~ViewerRole() = default;

void ViewerRole::end()
{
    KeepConnected::shared().quitting(); // closes from here on are not by hand
    for (auto& picker : pickers_)
        delete picker->window.data();
    pickers_.clear();
    home_.reset();
    // The sessions let the keyboard go and stop as their windows go.
    opener_.reset();
    model_.reset();
}

void ViewerRole::setWebSeatMaker(std::function<QWidget*(const SessionRequest&)> make)
{
    makeWebSeat_ = std::move(make);
}

ViewerModel& ViewerRole::model()
{
    if (!model_) {
        model_ = std::make_unique<ViewerModel>(modelServices());
        // The model's one gate hands each request here; the roster's row comes along for the
        // native seat's later re-walks of the ladder.
        model_->openSession = [this](const SessionRequest& request) {
            ViewerDevice device;
            for (const auto& listed : model_->devices())
                if (listed.deviceId == request.deviceId)
                    device = listed;
            openFor(*model_, request, device);
        };
    }
    return *model_;
}

ViewerSessionOpener& ViewerRole::opener()
{
    if (!opener_) {
        ViewerModel& viewer = model();
        ViewerSessionOpener::Parts parts;
        parts.model = &viewer.dashboard();
        parts.makeWebSeat = makeWebSeat_;
        parts.input = &SessionInput::shared();
        parts.sessionWillOpen = [this] { sessionWillOpen(); };
        // Tests and demos on one machine keep the media on loopback.
        parts.loopbackOnly = platform::Defaults::standard().boolValue("viewer.loopbackOnly");
        opener_ = std::make_unique<ViewerSessionOpener>(parts);
        opener_->onWindowClosed = [this](ui::SessionWindow*) { quitWhenNoWindowIsLeft(); };
        // The person learns why a session did not open on the window that asked for it: the
        // picker window whose model is asking, else the home window's devices pane.
        opener_->onFailed = [this](const std::string& why) {
            ViewerModel* shown = asking_ ? asking_ : model_.get();
            if (shown)
                shown->errorText.set(sentence(why).toStdString());
        };
        opener_->onWebSeatClosed = [this] { quitWhenNoWindowIsLeft(); };
        KeepConnected::shared().attachModel([this]() -> std::optional<KeepConnected::Model> {
            if (!opener_ || !model_)
                return std::nullopt;
            KeepConnected::Model model;
            model.devices = [this] { return model_->dashboard().devices.get(); };
            model.multiConnecting = [this] { return model_->dashboard().multiConnecting.get(); };
            model.connectTogether = [this](const std::vector<ViewerDevice>& devices) {
                model_->connectTogether(devices, false, false);
            };
            return model;
        });
        applyGatewayPortSetting();
    }
    return *opener_;
}

void ViewerRole::sessionWillOpen()
{
    if (AppPresence* presence = shell_ ? shell_->presence() : nullptr)
        DockPresence::sessionWillOpen(*presence, [](const QString& line) { DiagLog::shared().log(line.toStdString()); });
}

ViewerModelServices ViewerRole::modelServices()
{
    ViewerModelServices services = ViewerModelServices::standard();
    services.sessionWillOpen = [this] { sessionWillOpen(); };
    return services;
}

void ViewerRole::install(AppShell& shell)
{
    shell_ = &shell;
    shell.addEndStep([this] { end(); });
    // Room joins time their stages (socket open, join answer, transports) for the connect timeline.
    if (!parlane::ParlaneSDK::tracing())
        parlane::ParlaneSDK::setTracing(std::make_shared<parlane::LoggingTracer>());
    shell.switches().add(LaunchSwitch { QStringLiteral("--open"), LaunchPhase::afterLaunch, 500,
        QStringLiteral("<address or host name[,…]> with --pair-code <code> or --device <id>: view and "
                       "drive that host"),
        [this](const QStringList& arguments) {
            // A run handed over from a later launch leaves this copy's own kind of run as it is.
            const bool handedOver = shell_ && shell_->handingOver();
            if (!handedOver)
                viewerRun_ = true;
            return openFromArguments(arguments, !handedOver);
        },
        true, LaunchAudience::person,
        // A line that names no host this way is refused before the app writes anything.
        [](const QStringList& arguments) -> std::optional<LaunchRefusal> {
            const auto parsed = HostOpen::targetFromArguments(arguments);
            if (const auto* error = std::get_if<std::string>(&parsed))
                return LaunchRefusal { QString::fromLatin1(kOpenErrorTitle),
                    QStringLiteral("Kovra could not open that host."), QString::fromStdString(*error) };
            return std::nullopt;
        } });
    shell.switches().add(LaunchSwitch { QStringLiteral("--devices"), LaunchPhase::afterLaunch, 510,
        QStringLiteral("show your devices; a click on one opens a session window on it"),
        [this](const QStringList&) {
            if (!shell_ || !shell_->handingOver())
                viewerRun_ = true;
            return showDevices();
        },
        true, LaunchAudience::person });
    shell.switches().addOption(QStringLiteral("--pair-code"),
        QStringLiteral("the code the host shows (with --open)"), LaunchAudience::person);
    shell.switches().addOption(QStringLiteral("--device"),
        QStringLiteral("a paired host's device id (with --open)"), LaunchAudience::person);
    // A person's own launch shows the home window; a launch at login or the app's own relaunch
    // after an update stays in the tray.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::presentViewer), QStringLiteral("home window"),
        [this]() -> std::optional<int> {
            if (LaunchSwitches::isCommandLineRun(QCoreApplication::arguments()))
                return std::nullopt;
            const bool relaunched = qgetenv("VQ_BACKGROUND_LAUNCH") == "1"
                || platform::Defaults::standard().contains("VQUpdateJustUpdatedTo");
            // Kept out of sight, the home window is still made: a pairing request brings it forward.
            // Started by the autostart entry, not merely while it is on: a person's own launch of a
            // computer that opens the app at login still shows the home window.
            if (LaunchAtLogin::launchedAtLogin() || relaunched) {
                DiagLog::shared().log("launch: the home window waits in the tray (login or update launch)");
                ensureHome();
                return std::nullopt;
            }
            // A computer that only hosts can be told to start in the tray.
            if (qEnvironmentVariable("KOVRA_LAUNCH_QUIET") == QLatin1String("1")) {
                DiagLog::shared().log("launch: the home window waits in the tray (KOVRA_LAUNCH_QUIET)");
                ensureHome();
                return std::nullopt;
            }
            showHome(std::nullopt);
            return std::nullopt;
        });
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [this, previous](AppShell& app) {
        if (previous)
            previous(app);
        IdleSessionCloser::shared().startListening();
        // Keep-connected's launch (now, or at the first device kept later in the run): the model
        // its checks open the kept devices through, made with its opener and listed quietly, so a
        // start in the tray (no home window, no devices pane asking for a listing) still has the
        // kept devices to open. A command-line run serves its own job.
        KeepConnected::shared().attachLaunch([this] {
            if (LaunchSwitches::isCommandLineRun(QCoreApplication::arguments()))
                return;
            opener();
            DiagLog::shared().log("keep-connected: listing the devices for the kept ones");
            model_->refreshQuietly();
        });
        KeepConnected::shared().launch();
        // The lease's cold open: a person arriving here opens the backbone host's session when none
        // is open. Windows closed by the quit (its steps run before the application's own
        // about-to-quit) are not closed by hand.
        LeaseColdOpen::shared().install();
        // A focus link to a host with no session window here (the host panel's bring-back, the
        // cold open) asks the viewer model to open one; a run that made no model yet makes it.
        openLinks_ = NotificationCenter::shared().observe(
            SessionNotice::openLink, std::nullopt, [this](const Notification& n) {
                if (!model_ && n.object && !n.object->empty())
                    model().routeLink(*n.object, false, true);
            });
        app.quit()->fill(QString::fromLatin1(QuitAnchor::quitIntent), QStringLiteral("lease hand-close"),
            std::chrono::milliseconds(100), [](QuitDone done) {
                LeaseHandClose::shared().terminating = true;
                done();
            });
        // "kovradesktop://connect…" and "…://room…" links (a second launch's, forwarded here) go to
        // the viewer model: it opens the room and redeems a pairing secret the link carries.
        QObject::connect(app.links(), &LinkRouter::openLinkRequested, app.links(),
            [this](const QString& link) { model().routeLink(link.toStdString(), false, true); });
        // Torn-off windows: the command watch and state file, last run's windows reopened, and
        // tear-off links (launchers hand them over) opened as windows.
        auto& torn = teleport::TarnwellOpenWindows::shared();
        // Read before the watch's first state write rewrites the store.
        const auto restored = torn.restorable();
        torn.startCommandWatch();
        if (!restored.empty())
            DiagLog::shared().log("tarnwell: reopening " + std::to_string(restored.size())
                + " torn-off window(s) of the last run");
        for (const auto& request : restored)
            teleport::TarnwellWindow::open(request);
        app.links()->add(QString::fromLatin1(LinkAnchor::tarnwellTearoff),
            [this](const QUrl& link) { return openTearoff(link); });
        // Every live session gives back control and leaves its room within 1.5 s; the quit's
        // nested loop keeps the main loop turning meanwhile, so each room can really leave.
        app.quit()->fill(QString::fromLatin1(QuitAnchor::tarnwellLeave), QStringLiteral("session rooms"),
            std::chrono::milliseconds(1600), [](QuitDone done) {
                // The open torn-off windows are what the next launch reopens.
                teleport::TarnwellOpenWindows::shared().keepForRestore();
                TarnwellRegistry::leaveAllForQuit(1.5, [done] { done(); });
            });
        app.quit()->fill(QString::fromLatin1(QuitAnchor::tarnwellLeave), QStringLiteral("viewer sessions"),
            std::chrono::milliseconds(2500), [this](QuitDone done) {
                KeepConnected::shared().quitting(); // closes from here on are not by hand
                if (opener_)
                    opener_->closeAll("the app is quitting");
                home_.reset();
                for (auto& picker : pickers_)
                    delete picker->window.data();
                pickers_.clear();
                // Web seat pages closed just now or a moment ago leave their rooms first.
                QTimer::singleShot(0, qApp, [done] { web::whenPagesHaveLeft(done); });
            });
    };
}

bool ViewerRole::openTearoff(const QUrl& link)
{
    auto parsed = teleport::TarnwellTearoffLink::parse(link);
    if (!parsed)
        return false;
    // The home window is made for the opener but not shown: the brought-over window opens over
    // what the person is looking at (a full-screen session), which "Your Devices" must not cover.
    ensureHome();
    teleport::OpenerParts parts;
    parts.connect = [this](const ViewerDevice& device) { model().connectDevice(device, false); };
    parts.done = [alert = tearoffAlert_](std::optional<teleport::TarnwellTearoffFailure> failure) {
        if (failure)
            alert->show(failure->message());
    };
    // A launch by a launcher knows no devices yet: one quiet listing, then the opener.
    auto opening = openTearoffLink(model(), *parsed, std::move(parts));
    (void)opening; // runs on by itself
    return true;
}

void ViewerRole::showOpenError(const std::string& error, int exitStatus, bool endsRun)
{
    // The terminal and the log get the line; the person, who may have started the app from a
    // launcher, gets a window. Closing it ends the run with the status a script can read.
    DiagLog::shared().log("open: FAILED: " + error);
    std::fprintf(stderr, "kovra-desktop: %s\n", error.c_str());
    // Without a screen nobody could close the window: end the run with its status now.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        if (endsRun)
            QCoreApplication::exit(exitStatus);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kOpenErrorTitle),
        QStringLiteral("Kovra could not open that host."), QMessageBox::Close);
    box->setInformativeText(sentence(error));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    if (endsRun)
        QObject::connect(
            box, &QMessageBox::finished, qApp, [exitStatus] { QCoreApplication::exit(exitStatus); });
    ui::keepTitleWhole(box);
    box->show();
    box->raise();
    box->activateWindow();
}

QMessageBox* ViewerRole::showApprovalWait(
    const std::string& host, bool endsRun, std::shared_ptr<bool> cancelled)
{
    const QString name = QString::fromStdString(host.empty() ? std::string("the host") : host);
    DiagLog::shared().log("open: showing the wait for " + name.toStdString() + " to approve");
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return nullptr;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Waiting for approval"),
        QStringLiteral("Waiting for %1 to approve…").arg(name), QMessageBox::Cancel);
    box->setObjectName(QStringLiteral("approvalWait"));
    box->setInformativeText(
        QStringLiteral("Kovra on %1 shows this request on its home window. Someone there chooses Allow, "
                       "and this computer connects.")
            .arg(name));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    // Cancel (or closing the window) ends the wait: the request is withdrawn at the pairing
    // service (the open's task does that, then ends the run when it is this one's own). A
    // withdrawal that never answers ends the run all the same.
    QObject::connect(box, &QMessageBox::finished, qApp, [name, endsRun, cancelled] {
        DiagLog::shared().log(
            "open: the person cancelled the wait for " + name.toStdString() + " to approve");
        if (cancelled)
            *cancelled = true;
        cancelledWaitFor() = name.toStdString();
        if (endsRun)
            QTimer::singleShot(std::chrono::seconds(12), qApp, [] { endCancelledRun(); });
    });
    ui::keepTitleWhole(box);
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

void ViewerRole::quitWhenNoWindowIsLeft()
{
    // The last window closing ends a viewer run (checked once the close has finished); the app
    // that hosts goes on in its tray.
    if (!viewerRun_)
        return;
    QTimer::singleShot(0, qApp, [this] {
        bool open = home_ && home_->isVisible();
        for (const auto& picker : pickers_)
            open = open || (picker->window && picker->window->isVisible());
        if (opener_) {
            for (const ui::SessionWindow* window : opener_->windows())
                open = open || window->isVisible();
            for (QWidget* web : opener_->webSeats())
                open = open || web->isVisible();
        }
        if (!open)
            QCoreApplication::quit();
    });
}

int ViewerRole::openFromArguments(const QStringList& arguments, bool ownRun)
{
    auto parsed = HostOpen::targetFromArguments(arguments);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        // A mistyped command line is answered where it was typed and in a window (a handed-over
        // one, whose terminal is gone, only in a window).
        if (!ownRun) {
            showOpenError(*error, LaunchExit::usage, false);
            return LaunchExit::usage;
        }
        // The own run's window too (a launcher has no terminal); without a screen it ends at once.
        showOpenError(*error + " (see --help)", LaunchExit::usage);
        return LaunchExit::keepRunning;
    }
    ViewerSessionOpener& sessions = opener();
    {
        const auto& target = std::get<HostOpen::Target>(parsed);
        std::string how = "--open";
        for (const auto& address : target.addresses)
            how += " " + address;
        ConnectTimeline::shared().begin(target.deviceId.value_or(""),
            how + ", " + std::to_string(SpeedClock::processAge().milliseconds)
                + "ms after the process started");
    }
    warmMediaStack();
    auto opening
        = [](ViewerSessionOpener* sessions, HostOpen::Target target, bool ownRun) -> QCoro::Task<void> {
        // A pairing code waits for the person at the host: the wait shows, with a way out.
        auto waiting = std::make_shared<QPointer<QMessageBox>>();
        auto cancelled = std::make_shared<bool>(false);
        const auto resolving = HostOpen::resolve(
            std::move(target), std::chrono::minutes(2),
            [waiting, cancelled, ownRun](
                const std::string& host) { *waiting = showApprovalWait(host, ownRun, cancelled); },
            [cancelled] { return *cancelled; });
        auto outcome = co_await resolving;
        if (QPointer<QMessageBox> box = *waiting) {
            QObject::disconnect(box, nullptr, qApp, nullptr);
            box->close();
        }
        if (*cancelled) {
            // The person ended the wait; an approval that came later opens nothing.
            if (const auto* opened = std::get_if<HostOpen::Opened>(&outcome))
                UsageStore::shared().connectEnded(
                    opened->device.deviceId, opened->usageToken, UsageConnectOutcome::abandoned);
            if (ownRun)
                endCancelledRun();
            co_return;
        }
        if (auto* error = std::get_if<std::string>(&outcome)) {
            showOpenError(*error, LaunchExit::failed, ownRun);
            co_return;
        }
        sessions->open(std::get<HostOpen::Opened>(outcome));
    }(&sessions, std::get<HostOpen::Target>(std::move(parsed)), ownRun);
    (void)opening; // runs on; it ends the process itself when it cannot open
    return LaunchExit::keepRunning;
}

void ViewerRole::openSession(const SessionRequest& request)
{
    ViewerDevice device;
    device.deviceId = request.deviceId;
    device.name = request.name;
    opener().openRequest(request, device);
}

void ViewerRole::openFor(ViewerModel& asking, const SessionRequest& request, const ViewerDevice& device)
{
    ViewerSessionOpener& sessions = opener();
    asking_ = &asking;
    sessions.openRequest(request, device);
    asking_ = nullptr;
}

int ViewerRole::showDevices()
{
    showHome(ui::home::RuvozozudSection::devices);
    // Once the roster is laid out: a click on a tile then joins without building the media stack,
    // and a tile's web seat (the seat while the native one is off) finds its engine started.
    warmMediaStack(std::chrono::seconds(1));
    if (warmWebSeat_ && !NativeSeat::enabled())
        QTimer::singleShot(std::chrono::milliseconds(1500), qApp, warmWebSeat_);
    return LaunchExit::keepRunning;
}

ui::home::RuvozozudWindow* ViewerRole::showHome(
    std::optional<ui::home::RuvozozudSection> section, bool activate)
{
    ensureHome();
    if (section)
        home_->setSection(*section);
    home_->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    home_->show();
    home_->raise();
    if (activate)
        home_->activateWindow();
    return home_.get();
}

ui::home::RuvozozudWindow* ViewerRole::ensureHome()
{
    opener();
    if (!home_) {
        auto parts = ui::home::RuvozozudWindowParts::standard(HostController::shared(), *model_);
        parts.onNewWindow = [this] { openPickerWindow(); };
        parts.makeSettings = makeSettings_;
        // A help link watched inside the window shows in a web seat of its own, view only.
        parts.makeSessionView = [this](const std::string& url, const std::string& name) -> QWidget* {
            if (!makeWebSeat_)
                return nullptr;
            const std::string room = QUrlQuery(QUrl(QString::fromStdString(url)))
                                         .queryItemValue(QStringLiteral("room"))
                                         .toStdString();
            SessionRequest request { room.empty() ? std::string("help") : room, name, url, std::nullopt,
                false, false };
            request.viewOnly = true;
            return makeWebSeat_(request);
        };
        home_ = std::make_unique<ui::home::RuvozozudWindow>(std::move(parts));
        QObject::connect(
            home_.get(), &ui::home::RuvozozudWindow::closed, qApp, [this] { quitWhenNoWindowIsLeft(); });
    }
    return home_.get();
}

} // namespace kovra::viewer

namespace kovra::viewer {

ui::DevicePicker* ViewerRole::openPickerWindow()
{
    opener();
    auto picker = std::make_unique<Picker>();
    picker->model = std::make_unique<ViewerModel>(modelServices());
    picker->browser = platform::createBonjourBrowser();
    ViewerModel* model = picker->model.get();
    // Every session this picker's model opens gets a session window of its own.
    auto* window
        = new ui::DevicePicker(*model, *picker->browser, [this, model](const SessionRequest& request) {
              ViewerDevice device;
              for (const auto& listed : model->devices())
                  if (listed.deviceId == request.deviceId)
                      device = listed;
              openFor(*model, request, device);
          });
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->onNewWindow = [this] { openPickerWindow(); };
    window->setPathWatch(
        { [](const std::string& host, uint16_t port) { PeerPathMonitor::shared().watch(host, port, false); },
            [] { PeerPathMonitor::shared().unwatchAll(); } });
    picker->window = window;
    Picker* held = picker.get();
    QObject::connect(window, &QObject::destroyed, qApp, [this, held] {
        // The model and browser go once the window that used them is gone.
        QTimer::singleShot(0, qApp, [this, held] {
            std::erase_if(pickers_, [held](const auto& p) { return p.get() == held; });
            quitWhenNoWindowIsLeft();
        });
    });
    pickers_.push_back(std::move(picker));
    window->show();
    window->raise();
    return window;
}

} // namespace kovra::viewer
