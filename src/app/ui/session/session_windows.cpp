#include "app/ui/session/session_windows.h"

#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/shell/screen_sharing_link.h"
#include "app/ui/session/live_session.h"
#include "app/ui/session/session_windows_mode.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/leg_failover.h"
#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/input/host_look.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/seams/session_telemetry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QUrl>

#include <algorithm>

namespace kovra::ui {
namespace {

void diagLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

} // namespace

SessionWindows::SessionWindows(PictureMaker makePicture)
    : makePicture_(std::move(makePicture))
    , windowSystem_(QGuiApplication::platformName() == QLatin1String("xcb")
              ? platform::makeWindowSystem(platform::WindowSystemBackend::x11)
              : nullptr)
    , timers_(viewer::control::ControlTimers::mainLoop())
{
    if (!windowSystem_)
        windowSystem_ = platform::makeWindowSystem(platform::WindowSystemBackend::sim);
    reco_ = std::make_shared<viewer::RibbonReco>(platform::Defaults::standard(), [] {
        const auto& trusted = viewer::SystemKeyTap::shared().services().trusted;
        return !trusted || trusted();
    });
    devices_ = std::make_shared<DeviceOpenPorts>(standardDeviceOpenPorts());
    // A ladder may answer after the app's windows are gone: then nothing opens.
    devices_->sessionWillOpen = [this, alive = std::weak_ptr<int>(alive_)] {
        if (!alive.expired() && sessionWillOpen)
            sessionWillOpen();
    };
    devices_->openWindow = [this, alive = std::weak_ptr<int>(alive_)](const SessionRequest& chosen) {
        if (!alive.expired())
            open(chosen);
    };
}

SessionWindows::~SessionWindows()
{
    for (const auto& window : open_)
        delete window.data();
    for (const auto& host : hosts_)
        delete host.data();
}

std::vector<SessionTabHost*> SessionWindows::tabHosts() const
{
    std::vector<SessionTabHost*> out;
    for (const auto& host : hosts_) {
        if (host && host->count() > 0)
            out.push_back(host.data());
    }
    return out;
}

std::vector<SessionWindow*> SessionWindows::windows() const
{
    std::vector<SessionWindow*> out;
    for (const auto& window : open_) {
        if (window)
            out.push_back(window.data());
    }
    return out;
}

SessionWindow::Services SessionWindows::services(const SessionRequest& request)
{
    SessionScreen::Services screen { viewer::NotificationCenter::shared(), *timers_, viewer::Clock::system(),
        { viewer::QualityStore::shared(), viewer::BudgetStore::shared(), viewer::ConstantFPSStore::shared() },
        {}, {}, diagLine, {}, {} };
    screen.ribbon.storedPresentation
        = [] { return viewer::RibbonDockStore::presentation(platform::Defaults::standard()); };
    screen.ribbon.storePresentation = [](viewer::RibbonPresentation presentation) {
        viewer::RibbonDockStore::setPresentation(platform::Defaults::standard(), presentation);
    };
    screen.ribbon.hostColour
        = [device = request.deviceId] { return hostSwatchColour(device, platform::Defaults::standard()); };
    screen.ribbon.hostEdgeOn = [] { return viewer::HostProfile::edgeOn(platform::Defaults::standard()); };
    screen.ribbon.devices = devices_;
    // The bar carries the ribbon, fed by the front session's record and the bar settings.
    screen.ribbon.facts = [url = QUrl(QString::fromStdString(request.url))] {
        return liveContextFacts(SessionTelemetry::shared(), SessionBarStore::shared(),
            SessionTransport::shared().leg(url).has_value());
    };
    screen.ribbon.setCompact = [](bool compact) { SessionBarStore::shared().setCompact(compact); };
    screen.ribbon.setBarForm = [](BarForm form) { SessionBarStore::shared().setSize(form); };
    screen.ribbon.setFrontQuality
        = [](const std::string& tier) { SessionTelemetry::shared().setQuality(tier); };
    // A display or an app picked on the bar is the front session's choice, as one picked in the
    // Session menu is (the launcher's "narrowed" mark and the menu's tick read it).
    screen.ribbon.setCurrentDisplay = [](int display) { SessionTelemetry::shared().currentDisplay = display; };
    screen.ribbon.setFocusedApp = [](std::optional<std::string> bundle) {
        SessionTelemetry::shared().focusedAppBundle = std::move(bundle);
    };
    // "Keep only this" asks the host to drop the other viewers the bar counts (the front session's).
    screen.ribbon.occupants = [] {
        std::vector<std::string> identities;
        for (const auto& occupant : SessionTelemetry::shared().occupants)
            identities.push_back(occupant.identity);
        return identities;
    };
    screen.ribbon.activeDeviceId = [] { return SessionTelemetry::shared().activeDeviceId; };
    screen.ribbon.recordQualityUsage = [](const std::string& tier) { UsageStore::shared().quality(tier); };
    screen.ribbon.barStyle = [name = request.name](BarStyleFacts& facts, BarStyleActions& actions) {
        liveBarStyle(facts, actions, name);
    };
    useRibbonAsBar(screen.bar, appRibbonShared());
    // The road link's and the automatic quality's steps show in the front session's chip and menus.
    screen.steering.frontDeviceId = [] { return SessionTelemetry::shared().activeDeviceId; };
    screen.steering.setFrontQuality
        = [](const std::string& tier) { SessionTelemetry::shared().setQuality(tier); };
    screen.steering.setFrontAutoRung
        = [](const std::string& rung) { SessionTelemetry::shared().autoRung = rung; };
    screen.steering.metered = [] { return NetworkChangeSignal::shared().metered(); };
    screen.steering.environment = processEnvironment;
    screen.openScreenSharing = [](const std::string& address) { return openScreenSharing(address); };
    // The heads-up notice follows the key tap's live level.
    screen.capture.level = [] { return viewer::SystemKeyTap::shared().level.get(); };
    screen.capture.watch = [](std::function<void()> changed) -> std::shared_ptr<void> {
        return std::make_shared<viewer::Published<viewer::CaptureLevel>::Subscription>(
            viewer::SystemKeyTap::shared().level.subscribe([changed](const auto&) { changed(); }));
    };
    screen.capture.trusted = [] {
        const auto& trusted = viewer::SystemKeyTap::shared().services().trusted;
        return !trusted || trusted();
    };
    screen.capture.lockDropReason = [] { return viewer::SystemKeyTap::shared().lockDropReason.get(); };
    screen.capture.setLevel
        = [](viewer::CaptureLevel level) { viewer::SystemKeyTap::shared().setLevel(level); };
    screen.ribbon.reco = reco_;
    // A tab behind the current one is not in front even though its host window is active.
    screen.isFront = [](const QWidget* shown) {
        const QWidget* window = shown->window();
        return window && window->isActiveWindow() && shown->isVisible();
    };
    SessionWindow::Services services { std::move(screen),
        WindowStateLearner::Services { *windowSystem_, platform::Defaults::standard(), *timers_,
            viewer::Clock::system(), [] { return qtDisplayAreas(platform::readOutputIdentities()); },
            diagLine },
        {}, {}, {}, {}, {} };
    services.liveUrl = [](const std::string& device, const std::string& opened) {
        return LegFailover::shared().url(device, opened);
    };
    services.menuFacts
        = [request] { return liveMenuFacts(SessionTelemetry::shared(), request, healthStripSetting()); };
    // The strip's setting is the app's: every open screen shows or hides its strip.
    services.menuActions = liveMenuActions([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired())
            return;
        for (SessionWindow* window : windows())
            window->screen().refreshFigures();
    });
    services.sessionOpened = [](const std::string& device) { LegFailover::shared().sessionOpened(device); };
    services.sessionClosed = [](const std::string& device) { LegFailover::shared().sessionClosed(device); };
    return services;
}

SessionWindow* SessionWindows::find(const SessionRequest& request) const
{
    for (const auto& window : open_) {
        if (window && !window->isClosed() && window->request() == request)
            return window.data();
    }
    return nullptr;
}

SessionWindow* SessionWindows::open(const SessionRequest& request, const PictureMaker& makePicture)
{
    if (SessionWindow* window = find(request)) {
        auto* host = window->isTab() ? qobject_cast<SessionTabHost*>(window->window()) : nullptr;
        if (!host) {
            window->show();
            window->keeper().bringBack();
        } else {
            host->setCurrent(window);
            host->show();
            // A tab among others leaves the host as it is; a host of one is the window itself.
            if (host->count() == 1) {
                window->keeper().bringBack();
            } else {
                host->raise();
                host->activateWindow();
                windowSystem_->activate(static_cast<platform::WindowSystem::WindowId>(host->winId()));
            }
        }
        return window;
    }
    auto windowServices = services(request);
    windowServices.alwaysFullScreen = FullScreenDevices::shared().contains(request.deviceId);
    windowServices.alwaysForAll = FullScreenPreference::alwaysForAll();
    const bool fullScreenWanted = windowServices.alwaysFullScreen || windowServices.alwaysForAll;
    const PictureMaker& maker = makePicture ? makePicture : makePicture_;
    auto* window
        = new SessionWindow(request, maker ? maker(request) : new QWidget, std::move(windowServices));
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto& w) { return !w; }), open_.end());
    open_.emplace_back(window);
    placeInTabs(window, fullScreenWanted);
    if (window->isTab())
        return window;
    // Its size before it is placed (a remembered frame replaces it): 1024 × 768 where that fits.
    QSize size(1024, 768);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize());
    window->resize(size.expandedTo(window->minimumSize()));
    window->show();
    return window;
}

void SessionWindows::placeInTabs(SessionWindow* window, bool fullScreenWanted)
{
    const std::string mode = viewerSessionWindowsMode();
    std::erase_if(hosts_, [](const auto& host) { return !host; });
    std::vector<TabHostFacts> facts;
    for (const auto& host : hosts_) {
        const auto state = windowSystem_->state(static_cast<platform::WindowSystem::WindowId>(host->winId()));
        facts.push_back({ host->isVisible() && host->count() > 0 && !(state && state->minimized),
            host->isFullScreen() || (state && state->fullScreen) });
    }
    const TabChoice choice = chooseTabbing(mode, fullScreenWanted, facts);
    diagLine("viewer: window '" + window->windowTitle().toStdString() + "' mode=" + mode
        + " mergedAsTab=" + (choice.kind == TabChoice::Kind::joinHost ? "true" : "false"));
    switch (choice.kind) {
    case TabChoice::Kind::ownWindow:
        return;
    case TabChoice::Kind::joinHost: {
        SessionTabHost* host = hosts_[choice.host];
        window->becomeTab(true);
        host->addSession(window);
        // The new tab is the one in front.
        host->raise();
        host->activateWindow();
        windowSystem_->activate(static_cast<platform::WindowSystem::WindowId>(host->winId()));
        return;
    }
    case TabChoice::Kind::newHost: {
        auto* host = new SessionTabHost;
        host->setAttribute(Qt::WA_DeleteOnClose, true);
        hosts_.emplace_back(host);
        window->becomeTab(false);
        host->addSession(window);
        QSize size(1024, 768);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            size = size.boundedTo(screen->availableSize());
        host->resize(size.expandedTo(host->minimumSizeHint()));
        host->show();
        // Its tabs' keepers share the host's notices; the host's going ends them.
        QObject::connect(host, &QObject::destroyed,
            [windows = windowSystem_.get(), alive = std::weak_ptr<int>(alive_),
                id = static_cast<platform::WindowSystem::WindowId>(host->winId())] {
                if (!alive.expired())
                    windows->forget(id);
            });
        return;
    }
    }
}

} // namespace kovra::ui
