#include "app/ui/session/live_session.h"

#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/input/host_profile_menu.h"
#include "app/viewer/bar/microphone_source.h"
#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/input/banner_hush.h"
#include "app/viewer/input/device_display_name.h"
#include "app/viewer/input/follow_me.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/open/session_input.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/ribbon/launcher_model.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/seat_rules.h"

#include <QPointer>
#include <QVariant>

#include <chrono>

namespace kovra::ui {
namespace {

constexpr const char* kScreenProperty = "kovraSessionScreen";

viewer::RibbonCaptureLevel ribbonLevel(viewer::CaptureLevel level)
{
    switch (level) {
    case viewer::CaptureLevel::off:
        return viewer::RibbonCaptureLevel::off;
    case viewer::CaptureLevel::shortcuts:
        return viewer::RibbonCaptureLevel::shortcut;
    case viewer::CaptureLevel::immersive:
        return viewer::RibbonCaptureLevel::immersive;
    case viewer::CaptureLevel::locked:
        return viewer::RibbonCaptureLevel::locked;
    }
    return viewer::RibbonCaptureLevel::off;
}

viewer::CaptureLevel captureLevel(viewer::RibbonCaptureLevel level)
{
    switch (level) {
    case viewer::RibbonCaptureLevel::off:
        return viewer::CaptureLevel::off;
    case viewer::RibbonCaptureLevel::shortcut:
        return viewer::CaptureLevel::shortcuts;
    case viewer::RibbonCaptureLevel::immersive:
        return viewer::CaptureLevel::immersive;
    case viewer::RibbonCaptureLevel::locked:
        return viewer::CaptureLevel::locked;
    }
    return viewer::CaptureLevel::off;
}

SessionScreen* screenOf(const QWidget* content)
{
    if (!content)
        return nullptr;
    return qobject_cast<SessionScreen*>(content->property(kScreenProperty).value<QObject*>());
}

// The screen the bar's content is made for: the parent's enclosing screen (the content may later
// float in a panel of its own, so the screen is noted on the content).
SessionScreen* enclosingScreen(QWidget* parent)
{
    for (QWidget* w = parent; w; w = w->parentWidget()) {
        if (auto* screen = qobject_cast<SessionScreen*>(w))
            return screen;
    }
    return nullptr;
}

} // namespace

viewer::RibbonFacts liveRibbonFacts(const SessionTelemetry& session)
{
    viewer::RibbonFacts f;
    f.quality = session.quality;
    f.displays = session.displays;
    if (session.currentDisplay != 0)
        f.currentDisplay = session.currentDisplay;
    f.holdsFloor = session.holdsFloor;
    f.floorHeldBySomeone = session.floorHeldBySomeone;
    if (const std::string label = session.floorHolderLabel(); !label.empty())
        f.floorHolderLabel = label;
    f.launcherApps = session.launcherApps();
    f.focusedAppBundle = session.focusedAppBundle;
    f.activeDeviceId = session.activeDeviceId;
    for (const auto& [name, icon] : session.appIcons)
        f.appsWithIcons.insert(name);
    f.hostCurtain = session.hostCurtain;
    f.hostKovraLocked = session.hostKovraLocked;
    return f;
}

RibbonContextFacts liveContextFacts(
    const SessionTelemetry& session, const SessionBarStore& bar, bool hasTransport)
{
    RibbonContextFacts f;
    f.hasTransport = hasTransport;
    f.bar.spot = bar.placement().anchor;
    f.bar.form = bar.size();
    f.bar.detached = bar.detached();
    f.bar.detachedVertical = bar.detachedVertical();
    f.bar.touchSize = bar.touchSize();
    f.displayCount = static_cast<int>(session.displays.size());
    f.floorKnown = session.floorKnown;
    f.holdsFloor = session.holdsFloor;
    f.occupants = session.occupants;
    f.negotiatedCodec = session.negotiatedCodec;
    return f;
}

viewer::RibbonServices liveRibbonServices()
{
    viewer::RibbonServices s;
    // Ribbon, tray and immersion-chip uses go to the usage journal (ids outside its list are dropped).
    s.recordUsage = [](const std::string& id) { UsageStore::shared().record(id); };
    s.toggleFaster
        = [](const std::string& current) { return viewer::QualityStore::shared().toggleFaster(current); };
    s.captureLevel = [] { return ribbonLevel(viewer::SystemKeyTap::shared().level.get()); };
    s.setCaptureLevel = [](viewer::RibbonCaptureLevel level) {
        viewer::SystemKeyTap::shared().setLevel(captureLevel(level));
    };
    s.releaseFloor = [] { SessionTelemetry::shared().releaseFloor(); };
    // The microphone item: refused while the audio seat is held for the host's sound, else it
    // switches whether the host's apps hear this machine's microphone.
    s.micRefusal = [] { return KovraMicSources::refusal(); };
    s.micIsThisMac = [] { return KovraMicSources::stored() == KovraMicSource::driversSeat; };
    s.setMicIsThisMac = [](bool on) {
        KovraMicSources::store(on ? KovraMicSource::driversSeat : KovraMicSource::farMacsOwn);
    };
    s.watchMic = [](std::function<void()> changed) -> std::shared_ptr<void> {
        auto relay = std::make_shared<QObject>();
        auto& notifier = KovraMicSources::Notifier::shared();
        QObject::connect(&notifier, &KovraMicSources::Notifier::changed, relay.get(), changed);
        QObject::connect(&notifier, &KovraMicSources::Notifier::seatChanged, relay.get(), changed);
        return relay;
    };
    return s;
}

std::shared_ptr<const ImmersionKeys> liveImmersionKeys()
{
    auto keys = std::make_shared<ImmersionKeys>();
    using viewer::SystemKeyTap;
    keys->level = [] { return SystemKeyTap::shared().level.get(); };
    keys->degradeReason = [] { return SystemKeyTap::shared().degradeReason.get(); };
    keys->withheldReason = [] { return SystemKeyTap::shared().withheldReason.get(); };
    keys->tapPointLabel = [] { return SystemKeyTap::shared().tapPointLabel.get(); };
    keys->trusted = [] {
        const auto& trusted = SystemKeyTap::shared().services().trusted;
        return !trusted || trusted();
    };
    keys->watch = [](std::function<void()> changed) -> std::shared_ptr<void> {
        auto& tap = SystemKeyTap::shared();
        const auto call = [changed](const auto&) { changed(); };
        struct Watches {
            viewer::Published<viewer::CaptureLevel>::Subscription level;
            viewer::Published<std::optional<std::string>>::Subscription degrade, withheld;
        };
        return std::make_shared<Watches>(Watches { tap.level.subscribe(call),
            tap.degradeReason.subscribe(call), tap.withheldReason.subscribe(call) });
    };
    keys->setLevel = [](viewer::CaptureLevel level) { SystemKeyTap::shared().setLevel(level); };
    keys->handKeyboardBack = [] { SystemKeyTap::shared().handKeyboardBack(); };
    keys->syncGestures = [] { viewer::SessionInput::shared().syncGestures(); };
    keys->log = [](const std::string& line) { DiagLog::shared().log(line); };
    return keys;
}

viewer::RibbonMenuRow liveHostProfileMenu(const std::string& deviceId, const std::string& hostName)
{
    return hostProfileMenu(
        deviceId, hostName, viewer::LocalMac::computerName(), platform::Defaults::standard(),
        [](const std::string& line) { DiagLog::shared().log(line); },
        [] { viewer::NotificationCenter::shared().post(SessionScreen::hostLookChanged, std::nullopt); },
        viewer::DesktopBannerHush::shared().unavailable());
}

void liveBarStyle(BarStyleFacts& facts, BarStyleActions& actions, const std::string& hostName)
{
    auto& tap = viewer::SystemKeyTap::shared();
    auto& bar = SessionBarStore::shared();
    facts.keyboardAbsorbing = viewer::absorbing(tap.level.get());
    facts.belowMenuBar = bar.belowMenuBar();
    facts.touchSize = bar.touchSize();
    actions.handKeyboardBack = [] { viewer::SystemKeyTap::shared().handKeyboardBack(); };
    actions.hostProfile = [hostName](const std::string& deviceId) {
        return std::vector<viewer::RibbonMenuRow> { liveHostProfileMenu(deviceId, hostName) };
    };
    actions.setForm = [](BarForm form) { SessionBarStore::shared().setSize(form); };
    // A move puts a floating bar back into the window first, at the spot chosen.
    actions.placeAt = [](BarSpot spot) {
        auto& store = SessionBarStore::shared();
        store.setDetached(false);
        store.setPlacement({ spot });
    };
    actions.setBelowMenuBar = [](bool on) { SessionBarStore::shared().setBelowMenuBar(on); };
    actions.setDetached = [](bool on) { SessionBarStore::shared().setDetached(on); };
    actions.setDetachedVertical = [](bool on) { SessionBarStore::shared().setDetachedVertical(on); };
    actions.setTouchSize = [](bool on) { SessionBarStore::shared().setTouchSize(on); };
}

RibbonBar::Inputs ribbonInputs(SessionScreen& screen, bool compact)
{
    RibbonBar::Inputs in;
    in.context = screen.ribbonContext(compact);
    in.deviceName = screen.args().name;
    if (!screen.args().url.empty())
        in.sessionURL = screen.args().url;
    in.controlOn = screen.controlOn();
    in.notice = screen.notice();
    in.scale = screen.barShape().scale();
    in.actions = screen.ribbonActions();
    // The control switch shows its new state at once.
    in.actions.toggleControl
        = [toggle = in.actions.toggleControl, screen = QPointer<SessionScreen>(&screen)] {
              if (toggle)
                  toggle();
              if (!screen)
                  return;
              if (auto* ribbon = qobject_cast<RibbonBar*>(screen->barContent())) {
                  RibbonBar::Inputs now = ribbon->inputs();
                  now.controlOn = screen->controlOn();
                  ribbon->setInputs(std::move(now));
              }
          };
    // Built when a menu opens: the switches show the settings and the key tap as they are then.
    in.barMenu = [screen = QPointer<SessionScreen>(&screen)] {
        return screen ? screen->barStyleMenu() : std::vector<viewer::RibbonMenuRow> {};
    };
    return in;
}

void useRibbonAsBar(SessionScreen::Services::Bar& bar, RibbonBar::Shared shared)
{
    bar.content = [shared](SessionBarItems items, QWidget* parent) -> QWidget* {
        SessionScreen* screen = enclosingScreen(parent);
        RibbonBar::Shared own = shared;
        if (!own.services.menuInject && screen) {
            own.services.menuInject = [screen = QPointer<SessionScreen>(screen)](const std::string& json) {
                if (screen)
                    screen->injectControl(json);
            };
        }
        RibbonBar::Views views { std::move(items.identity), std::move(items.transport),
            std::move(items.picture) };
        auto* ribbon = new RibbonBar(std::move(own),
            screen ? ribbonInputs(*screen, false) : RibbonBar::Inputs {}, std::move(views), parent);
        ribbon->setObjectName(QStringLiteral("sessionRibbon"));
        ribbon->setProperty(kScreenProperty, QVariant::fromValue<QObject*>(screen));
        return ribbon;
    };
    bar.dockMenu = [](QWidget* content) {
        auto* ribbon = qobject_cast<RibbonBar*>(content);
        SessionScreen* screen = screenOf(content);
        if (!ribbon || !screen)
            return std::vector<viewer::RibbonMenuRow> {};
        return ribbon->dockMenuRows(screen->ribbonContext(false));
    };
    bar.setCompact = [](QWidget* content, bool compact) {
        auto* ribbon = qobject_cast<RibbonBar*>(content);
        SessionScreen* screen = screenOf(content);
        if (!ribbon || !screen)
            return;
        ribbon->setInputs(ribbonInputs(*screen, compact));
        ribbon->adjustSize();
    };
}

RibbonBar::Shared appRibbonShared()
{
    RibbonBar::Shared shared { viewer::StripOrderStore::shared(), ThemeStore::shared(),
        viewer::PictureFit::shared(), viewer::NotificationCenter::shared(), liveRibbonServices(),
        [] { return liveRibbonFacts(SessionTelemetry::shared()); }, nullptr, nullptr, std::nullopt, nullptr,
        nullptr, {} };
    shared.keys = liveImmersionKeys();
    shared.favorites = &viewer::LauncherFavorites::shared();
    shared.usage = &viewer::LauncherUsage::shared();
    shared.iconRequested = &SessionTelemetry::shared().iconRequested;
    shared.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    return shared;
}

bool healthStripSetting()
{
    return platform::Defaults::standard().boolValue(viewer::LauncherModel::healthKey);
}

SessionMenuFacts liveMenuFacts(
    const SessionTelemetry& session, const SessionRequest& request, bool healthStripOn)
{
    SessionMenuFacts f;
    f.sessionName = request.name;
    f.linkLooksDead = session.linkLooksDead();
    for (const auto& d : session.displays)
        f.displays.push_back({ d.id, d.w, d.h, d.main });
    f.currentDisplay = session.currentDisplay;
    for (const auto& app : session.apps)
        f.apps.push_back({ app.name, app.bundle });
    f.focusedAppBundle = session.focusedAppBundle;
    f.quality = session.quality;
    f.activeDeviceId = session.activeDeviceId;
    f.budgetMbps = static_cast<int>(session.budgetMbps);
    // The ceiling kept for the device and whether the metered default stands in for "automatic".
    if (session.activeDeviceId && !session.activeDeviceId->empty()) {
        f.storedBudget = viewer::BudgetStore::shared().resolve(*session.activeDeviceId);
        f.budgetHandPicked = MeteredBudget::isHandPicked(*session.activeDeviceId);
    }
    f.metered = NetworkChangeSignal::shared().metered();
    f.roadMode = session.roadMode;
    f.hostKovraLocked = session.hostKovraLocked;
    f.floorKnown = session.floorKnown;
    f.holdsFloor = session.holdsFloor;
    f.floorHeldBySomeone = session.floorHeldBySomeone;
    f.floorHolderName = session.floorHolderName;
    f.appleHost = request.appleHost;
    f.showHealthStrip = healthStripOn;
    f.followMe = viewer::FollowMe::enabled(platform::Defaults::standard());
    f.autoQualityFlag = viewer::web::AutoQualitySwitches::system().flagEnabled();
    return f;
}

SessionMenuActions liveMenuActions(std::function<void()> healthStripChanged)
{
    SessionMenuActions a;
    a.recordUsage = [](const std::string& id) { UsageStore::shared().record(id); };
    a.recordQualityUsage = [](const std::string& tier) { UsageStore::shared().quality(tier); };
    a.post = [](const std::string& name, const std::optional<std::string>& object) {
        viewer::NotificationCenter::shared().post(name, object);
    };
    a.setFrontQuality = [](const std::string& tier) { SessionTelemetry::shared().setQuality(tier); };
    a.setFocusedApp = [](std::optional<std::string> bundle) {
        SessionTelemetry::shared().focusedAppBundle = std::move(bundle);
    };
    a.setCurrentDisplay = [](int display) { SessionTelemetry::shared().currentDisplay = display; };
    a.setFrontBudget = [](int mbps) { SessionTelemetry::shared().budgetMbps = mbps; };
    a.setRoadMode = [](bool on) { SessionTelemetry::shared().roadMode = on; };
    a.setShowHealthStrip = [changed = std::move(healthStripChanged)](bool on) {
        platform::Defaults::standard().setBool(viewer::LauncherModel::healthKey, on);
        if (changed)
            changed();
    };
    a.storeQuality = [](const std::string& device, const std::string& tier) {
        viewer::QualityStore::shared().clearRoad(device);
        viewer::QualityStore::shared().set(tier, device);
    };
    // A ceiling picked by hand is the device's from now on, and ends the metered default for it.
    a.storeBudget = [](const std::string& device, int mbps) {
        viewer::BudgetStore::shared().set(mbps, device);
        MeteredBudget::noteHandPicked(device);
    };
    a.releaseFloor = [] { SessionTelemetry::shared().releaseFloor(); };
    // Every session re-reads its floor under the new switch.
    a.setFollowMe = [](bool on) {
        viewer::FollowMe::setEnabled(
            on, platform::Defaults::standard(), viewer::NotificationCenter::shared());
    };
    return a;
}

} // namespace kovra::ui
