#include "app/viewer/open/viewer_role.h"

#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/open/host_opener.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/session_window.h"
#include "platform/defaults.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace kovra::viewer {

ViewerRole& ViewerRole::shared()
{
    static ViewerRole role;
    return role;
}

void ViewerRole::install(AppShell& shell)
{
    shell.switches().add(LaunchSwitch { QStringLiteral("--open"), LaunchPhase::afterLaunch, 500,
        QStringLiteral("<address> with --pair-code <code> or --device <id>: view and drive that host"),
        [this](const QStringList& arguments) { return openFromArguments(arguments); }, true });
    shell.switches().addOption(
        QStringLiteral("--pair-code"), QStringLiteral("the code the host shows (with --open)"));
    shell.switches().addOption(
        QStringLiteral("--device"), QStringLiteral("a paired host's device id (with --open)"));
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [this, previous](AppShell& app) {
        if (previous)
            previous(app);
        app.quit()->fill(QString::fromLatin1(QuitAnchor::tarnwellLeave), QStringLiteral("viewer sessions"),
            std::chrono::milliseconds(2500), [this](QuitDone done) {
                closeAll("the app is quitting");
                done();
            });
    };
}

int ViewerRole::openFromArguments(const QStringList& arguments)
{
    auto parsed = HostOpen::targetFromArguments(arguments);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "kovra-desktop: %s\n", error->c_str());
        return LaunchExit::usage;
    }
    // The host's gateway answers on 7883; a setting moves it (tests and demos on one machine).
    const auto settings = platform::Defaults::standard();
    if (settings.contains("viewer.gatewayPort")) {
        const long long port = static_cast<long long>(settings.integer("viewer.gatewayPort"));
        if (port > 0 && port < 65536)
            viewerConnectServices().gatewayPort = static_cast<std::uint16_t>(port);
    }
    auto opening = [](ViewerRole* role, HostOpen::Target target) -> QCoro::Task<void> {
        const auto resolving = HostOpen::resolve(std::move(target));
        auto outcome = co_await resolving;
        if (auto* error = std::get_if<std::string>(&outcome)) {
            DiagLog::shared().log("open: FAILED: " + *error);
            std::fprintf(stderr, "kovra-desktop: %s\n", error->c_str());
            QCoreApplication::exit(LaunchExit::failed);
            co_return;
        }
        auto& opened = std::get<HostOpen::Opened>(outcome);
        NativeSession::Options options;
        options.creds = opened.creds;
        options.deviceName = opened.device.name;
        options.deviceId = opened.device.deviceId;
        options.remint = [device = opened.device] { return ViewerAPI::reresolveAnyLeg(device); };
        // Tests and demos on one machine keep the media on loopback.
        options.engineOptions.loopbackOnly = platform::Defaults::standard().boolValue("viewer.loopbackOnly");
        auto session = NativeSession::create(std::move(options));
        auto window = std::make_unique<SessionWindow>(session);
        QObject::connect(window.get(), &SessionWindow::closed, qApp, [] {
            // The last session window closing ends the viewer run.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
        });
        QSize size(1024, 768);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            size = size.boundedTo(screen->availableSize());
        window->resize(size);
        window->show();
        session->start();
        role->windows_.push_back(std::move(window));
    }(this, std::get<HostOpen::Target>(std::move(parsed)));
    (void)opening; // runs on; it ends the process itself when it cannot open
    return LaunchExit::keepRunning;
}

void ViewerRole::closeAll(const std::string& reason)
{
    std::vector<std::shared_ptr<parlane::Room>> rooms;
    for (const auto& window : windows_) {
        rooms.push_back(window->session()->controller().room());
        window->session()->stop(reason);
    }
    windows_.clear();
    // Each room leaves on its own; wait a little so the server sees the goodbye, not a drop.
    QEventLoop loop;
    QTimer tick;
    int looks = 0;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const bool left = std::all_of(rooms.begin(), rooms.end(), [](const auto& room) {
            return room->connectionState() == parlane::ConnectionState::disconnected;
        });
        if (left || ++looks > 40)
            loop.quit();
    });
    tick.start(50);
    if (!rooms.empty())
        loop.exec();
}

} // namespace kovra::viewer
