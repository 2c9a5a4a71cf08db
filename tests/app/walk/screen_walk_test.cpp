// The walk: the windows, panes, sheets, menus and submenus, panels, cards and states a person
// reaches, opened on the real widgets over a real host controller, each read with the screen check
// (app/shell/screen_faults.h): the other desktop's words, cut or overlapped texts, texts too faint
// on their ground, engine codes, titles the window manager cuts, missing icons and claims the
// state contradicts. With KOVRA_WALK_PNGS=<folder> each screen it opens is kept as a picture.
// Greyed texts: WCAG 2 exempts the text of an inactive control from its contrast minimum, so a
// greyed button, switch or field, and a label naming such a control (its buddy), are not measured.
// A greyed label on its own (why a choice is off, what to do) is read by the person and must reach
// 4.5:1 like any text.
#include "app/account/account_session.h"
#include "app/agent/screen_control_views.h"
#include "app/feedback/feedback_view.h"
#include "app/feedback/feedback_window.h"
#include "app/host/cards/web_pin_card.h"
#include "app/host/curtain_windows.h"
#include "app/host/host_controller.h"
#include "app/host/viewing_devices.h"
#include "app/lock/cover_view.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/permissions/wizard/wizard_window.h"
#include "app/reconnect/kovra_reconnect.h"
#include "app/reconnect/reachability_notice.h"
#include "app/reconnect/reconnect_wizard.h"
#include "app/settings/chrome/brand_segments.h"
#include "app/settings/controls/brand_shortcut_field.h"
#include "app/settings/settings_ia.h"
#include "app/settings/shell/home_settings_section.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/brand.h"
#include "app/shell/platform_text_filter.h"
#include "app/shell/screen_faults.h"
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/bar/device_faces_view.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/home/home_rules.h"
#include "app/ui/home/host_band.h"
#include "app/ui/home/ruvozozud_all_devices_pane.h"
#include "app/ui/home/ruvozozud_this_mac_pane.h"
#include "app/ui/home/ruvozozud_window.h"
#include "app/ui/home/this_mac_cards.h"
#include "app/ui/input/immersion_hud.h"
#include "app/ui/input/immersion_menu.h"
#include "app/ui/input/immersion_panel.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_toast.h"
#include "app/ui/ribbon/customize_sheet.h"
#include "app/ui/ribbon/glyph_reveal.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/ribbon/ribbon_menu_widget.h"
#include "app/ui/session/about_window.h"
#include "app/ui/session/device_picker.h"
#include "app/ui/session/session_screen.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/session_windows.h"
#include "app/update/update_ready_card.h"
#include "app/update/update_relaunch.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/lan_browser.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/combined_tiles.h"
#include "app/viewer/input/local_shortcuts.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/picture/link_trouble.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/page_trouble.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QScreen>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Findings on texts another piece of work is rewriting (the logs, the terminal, the agent's
// replies, the keyboard pane's key-code rows, the grant-missing card and the launcher's folder):
// each names a screen and a part of the fault's line. A listed finding the walk no longer meets
// fails too, so the list is emptied as those texts are mended.
const QStringList kFindingsMendedElsewhere {};

// The chords the app holds outside Qt's actions: the host lock's grab on the root window.
const QStringList kHeldOutsideQt { QStringLiteral("Ctrl+Alt+Super+L") };

// The texts `widget` noted at its last paint with where and in which pen: a text painted by hand
// is measured only where its painter notes both.
std::size_t measurableTexts(const QWidget* widget)
{
    const auto noted = paintedTexts(widget);
    return static_cast<std::size_t>(std::count_if(noted.begin(), noted.end(),
        [](const PaintedText& text) { return !text.box.isEmpty() && text.ink.isValid(); }));
}

// The same, for `root` and every widget in it.
std::size_t notedTexts(const QWidget* root)
{
    std::size_t noted = measurableTexts(root);
    for (const QWidget* part : root->findChildren<QWidget*>())
        noted += measurableTexts(part);
    return noted;
}

// Whether `window` shows a text containing `words`.
bool shows(const QWidget* window, const QString& words)
{
    const auto shown = shownTexts(window);
    return std::any_of(
        shown.begin(), shown.end(), [&](const ShownText& text) { return text.text.contains(words); });
}

// Reads screens and keeps what is wrong with each.
class Walker {
public:
    Walker()
        : pngs_(qEnvironmentVariable("KOVRA_WALK_PNGS"))
    {
        if (!pngs_.isEmpty())
            QDir().mkpath(pngs_);
    }

    std::vector<ScreenClaim> claims;

    // The window as a person sees it now: painted, kept as a picture, read.
    void look(QWidget* window, const QString& screen)
    {
        settle(window);
        keep(window, screen);
        for (const ScreenFault& fault : screenFaults(window))
            note(screen, fault);
        for (const ScreenFault& fault : claimFaults(window, claims, kHeldOutsideQt))
            note(screen, fault);
        // Which claims' texts the screen shows at all, their facts aside: a claim never shown
        // can never fail.
        for (const ScreenClaim& claim : claims) {
            ScreenClaim shown = claim;
            shown.holds = [] { return false; };
            if (!claimFaults(window, { shown }).empty() && !shownClaims_.contains(claim.says))
                shownClaims_.append(claim.says);
        }
        screens_.append(screen);
    }

    // The claims' texts some screen of this walk showed.
    const QStringList& shownClaims() const { return shownClaims_; }

    // Waits until `window` shows what it will go on showing: its fades and slides have ended (an
    // animation may hold a picture for a while mid-way), then until two passes in a row, 10 ms
    // apart, agree on the picture, on where every widget is and on each label's text.
    static void settle(QWidget* window)
    {
        const auto moving = [window] {
            const auto animations = window->findChildren<QAbstractAnimation*>();
            return std::any_of(animations.begin(), animations.end(), [](const QAbstractAnimation* a) {
                // A pulse that loops for good is the screen's steady state, not a fade.
                return a->state() == QAbstractAnimation::Running && a->loopCount() >= 0;
            });
        };
        EXPECT_TRUE(test::pumpUntil([&] { return !moving(); }, 10s)) << "an animation never ended";
        // Until two passes in a row, 10 ms apart, agree on the picture, on where every widget is and
        // on each label's text: a reply that changes a text (a refused request's error) comes between passes,
        // and its label grows on a later layout pass (below the fold too, where the picture does not show
        // it). What is read is what the last pass saw: no events run between it and the read.
        const auto placed = [window] {
            std::vector<std::pair<QRect, QString>> at;
            for (const QWidget* widget : window->findChildren<QWidget*>()) {
                const auto* label = qobject_cast<const QLabel*>(widget);
                at.emplace_back(
                    widget->isVisible() ? widget->geometry() : QRect(), label ? label->text() : QString());
            }
            return std::pair { window->grab().toImage(), at };
        };
        auto was = placed();
        for (int i = 0; i < 30; ++i) {
            QTest::qWait(10);
            auto now = placed();
            if (i >= 2 && now == was)
                break;
            was = std::move(now);
        }
    }

    // A menu opened as the person opens it, then each of its submenus in turn.
    void lookMenu(QMenu* menu, QPoint at, const QString& screen)
    {
        emit menu->aboutToShow();
        menu->popup(at);
        settle(menu);
        keep(menu, screen);
        for (const ScreenFault& fault : screenFaults(menu))
            note(screen, fault);
        screens_.append(screen);
        for (QAction* action : menu->actions())
            if (action->menu() && action->isVisible() && action->isEnabled())
                lookMenu(action->menu(), menu->actionGeometry(action).topRight() + menu->pos(),
                    screen + QStringLiteral(" \u203a ") + action->text().remove(QLatin1Char('&')));
        menu->hide();
    }

    // Every check ran on something, and what it found, less the findings mended elsewhere.
    QStringList findings()
    {
        for (const ScreenFault& fault : missedIconFaults())
            if (!fault.text.startsWith(QLatin1String("planted.")))
                note(QStringLiteral("icons"), fault);
        QStringList out;
        QStringList met;
        for (const QString& line : lines_) {
            bool elsewhere = false;
            for (const QString& known : kFindingsMendedElsewhere)
                if (line.contains(known)) {
                    elsewhere = true;
                    met.append(known);
                }
            if (!elsewhere)
                out.append(line);
        }
        for (const QString& known : kFindingsMendedElsewhere)
            if (!met.contains(known))
                out.append(QStringLiteral("listed as mended elsewhere but no longer met: ") + known);
        out.removeDuplicates();
        return out;
    }

    const QStringList& screens() const { return screens_; }

private:
    void note(const QString& screen, const ScreenFault& fault)
    {
        lines_.append(screen + QStringLiteral(": ") + fault.line());
    }

    void keep(QWidget* window, const QString& screen)
    {
        if (pngs_.isEmpty())
            return;
        QString name = screen;
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        // The window with what floats over it as the person sees it: a reveal card, a tip.
        QPixmap picture = window->grab();
        {
            QPainter over(&picture);
            for (QWidget* top : QApplication::topLevelWidgets()) {
                const Qt::WindowType type = top->windowType();
                if (top == window || !top->isVisible()
                    || (type != Qt::ToolTip && type != Qt::Tool && type != Qt::Popup))
                    continue;
                const QPoint at = window->mapFromGlobal(top->mapToGlobal(QPoint(0, 0)));
                if (QRect(at, top->size()).intersects(window->rect()))
                    over.drawPixmap(at, top->grab());
            }
        }
        picture.save(QStringLiteral("%1/%2-%3.png")
                         .arg(pngs_)
                         .arg(++shots_, 2, 10, QLatin1Char('0'))
                         .arg(name.toLower()));
    }

    QString pngs_;
    int shots_ = 0;
    QStringList lines_;
    QStringList screens_;
    QStringList shownClaims_;
};

std::string joined(const QStringList& lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

struct WalkLeg : HostLeg {
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
};

// A host whose legs join at once, on loopback alone or with a LAN-like address of its own.
struct WalkHost {
    platform::Defaults& defaults;
    std::shared_ptr<platform::SimPermissions> permissions = std::make_shared<platform::SimPermissions>();
    std::unique_ptr<HostController> host;

    WalkHost(platform::Defaults& settings, const QString& home, bool loopbackOnly)
        : defaults(settings)
    {
        HostController::Services s { defaults };
        s.log = [](const std::string&) {};
        s.quitLog = s.log;
        s.permissions = permissions;
        s.deviceId = "0a1b2c3d4e5f";
        s.serverDirectory = std::filesystem::path(home.toStdString()) / "bin";
        s.loopbackOnly = loopbackOnly;
        s.serverPort = test::freeLoopbackPort();
        s.gatewayPort = test::freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.timings.serverSettle = 10ms;
        s.hooks.joinLeg
            = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> { co_return std::make_shared<WalkLeg>(); };
        if (!loopbackOnly)
            s.interfaces = [] {
                return std::optional<std::vector<InterfaceAddress>>(
                    { { "lo", "127.0.0.1" }, { "eth0", "192.168.1.20" } });
            };
        host = std::make_unique<HostController>(s);
    }
};

// The claims the walk holds every screen to, each read from the host the screen shows.
std::vector<ScreenClaim> walkClaims(const HostController& host)
{
    const auto beyondThisComputer = [&host] { return !host.loopbackOnly(); };
    return {
        { QStringLiteral("reachable from your"), QStringLiteral("sharing listens beyond this computer"),
            beyondThisComputer },
        { QStringLiteral("network reach this computer directly."),
            QStringLiteral("sharing listens beyond this computer"), beyondThisComputer },
        { QStringLiteral("Scan with your phone"), QStringLiteral("sharing listens beyond this computer"),
            beyondThisComputer },
        { QStringLiteral("Copy phone URL"), QStringLiteral("sharing listens beyond this computer"),
            beyondThisComputer },
        // The tests' process runs no updater, as a copy that cannot replace itself runs none.
        { QStringLiteral("installs quietly"), QStringLiteral("the updater runs"), [] { return false; },
            true },
        // "Off until you start it" is the reason only while nothing else keeps sharing off.
        { QStringLiteral("sharing is off until you start it"), QStringLiteral("the screen can be read"),
            [&host] { return host.screenOK(); } },
    };
}

viewer::ViewerModelServices walkModelServices()
{
    auto s = viewer::ViewerModelServices::standard();
    s.listDevices = []() -> QCoro::Task<ViewerAPI::DevicesWithEvidence> {
        ViewerAPI::DevicesWithEvidence listed;
        listed.outcome.listed = true;
        co_return listed;
    };
    s.retryPendingGrants = []() -> QCoro::Task<bool> { co_return false; };
    s.sweepAccountPairing
        = [](std::vector<ViewerDevice>, std::optional<std::set<std::string>>) -> QCoro::Task<bool> {
        co_return false;
    };
    s.removeGrant = [](const std::string&) {};
    s.mint = [](ViewerDevice, bool, parlane::CancelToken) -> QCoro::Task<ViewerAPI::ConnectResult> {
        co_return ViewerAPI::ConnectResult { std::nullopt, MintRetry::Verdict::deviceUnreachable };
    };
    s.targetIsShowingMe
        = [](std::string, std::string) -> QCoro::Task<std::optional<bool>> { co_return false; };
    s.hasAdoptableSeat = [](const std::string&) { return false; };
    s.appleHost = [](const ViewerDevice&) { return std::optional<std::string> {}; };
    s.lanHostname = [](const ViewerDevice&) { return std::optional<std::string> {}; };
    s.frontSessionWindow = [](const std::string&, const std::string&, viewer::OpenOrigin) { return false; };
    s.reserveOpen = [](const std::string&) { return true; };
    s.beginFreshSession = [](const std::string&, const std::string&) {};
    return s;
}

account::AccountSession::Services walkAccountServices(platform::Defaults& defaults)
{
    account::AccountSession::Services s(defaults, defaults);
    s.unsignedBuild = true;
    s.now = [] { return static_cast<double>(QDateTime::currentSecsSinceEpoch()); };
    s.log = [](const std::string&) {};
    s.systemLog = s.log;
    s.accountBase = [] { return std::optional<QUrl> {}; };
    s.openBrowser = [](const QUrl&) { return false; };
    return s;
}

class ScreenWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        product_ = QGuiApplication::applicationDisplayName();
        QGuiApplication::setApplicationDisplayName(
            QStringLiteral("Kovra Desktop")); // as the app names itself
        LANBrowser::shared().setBrowser(std::make_unique<platform::SimBonjourBrowser>());
        LANBrowser::shared().thisMacName = [] { return std::string("Ada's Desk"); };
        viewerConnectServices().thisMacName = [] { return std::string("Viewer Desk"); };
    }
    void TearDown() override
    {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && (top->windowType() == Qt::Popup || top->windowType() == Qt::Tool))
                top->hide();
        QGuiApplication::setApplicationDisplayName(product_);
    }

    test::TempHome home;
    platform::Defaults defaults = platform::Defaults::standard();
    ThemeStore theme { defaults };
    std::unique_ptr<PlatformTextFilter> filter { PlatformTextFilter::install() };
    Walker walk;

private:
    QString product_;
};

// The home window: every section, the devices band before and while sharing, Recents with a
// device in it, and This computer with every grant given and with each one off in turn, with a
// device asking to pair and with its check of the devices that reach it failing.
TEST_F(ScreenWalk, TheHomeWindowEverySectionAndThisComputerWithEachGrantOff)
{
    WalkHost rig(defaults, home.path(), true);
    HostController& host = *rig.host;
    walk.claims = walkClaims(host);
    viewer::ViewerModel model(walkModelServices());
    account::AccountSession account(walkAccountServices(defaults), false);
    RecentSessions recents { defaults };
    CombinedTiles combos { defaults };
    TileLayoutStore tiles { defaults };
    AutoStart autoStart { defaults };
    recents.record("m-1", "Studio");
    ui::home::RuvozozudWindowParts parts { .host = host,
        .model = model,
        .theme = theme,
        .lan = LANBrowser::shared(),
        .aliases = DeviceAliases::shared(),
        .recents = recents,
        .combos = combos,
        .tiles = tiles,
        .autoStart = autoStart,
        .account = account,
        .settings = defaults };
    parts.computerName = "Ada's Desk";
    parts.deviceId = "0a1b2c3d4e5f";
    parts.copy = [](const std::string&) {};
    parts.version = "1.2.3";
    parts.build = "45";
    parts.makeSettings = &settings::homeSettingsSection;
    // A device asking to pair, once the walk comes to it.
    bool asking = false;
    parts.fetchRequests = [&asking]() -> QCoro::Task<std::vector<ViewerAPI::IncomingPair>> {
        if (!asking)
            co_return std::vector<ViewerAPI::IncomingPair> {};
        co_return std::vector<ViewerAPI::IncomingPair> { { "pair-1", "Marguerite's Workstation (Studio)",
            static_cast<double>(QDateTime::currentSecsSinceEpoch() - 40) } };
    };
    parts.respondRequest = [](std::string, bool) -> QCoro::Task<bool> { co_return true; };
    ui::home::RuvozozudWindow window(std::move(parts));
    window.resize(1100, 720);
    window.show();
    for (const ui::home::SectionInfo& info : ui::home::homeSections()) {
        window.setSection(info.section);
        walk.look(&window, QStringLiteral("home ") + QString::fromLatin1(info.raw));
    }
    // The band and This computer while sharing.
    host.start();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s)) << host.status();
    window.setSection(ui::home::RuvozozudSection::devices);
    walk.look(&window, QStringLiteral("home devices while sharing"));
    window.setSection(ui::home::RuvozozudSection::thisMac);
    walk.look(&window, QStringLiteral("this computer while sharing"));
    // Each grant off in turn, the others given.
    struct Grant {
        const char* name;
        std::function<void(bool)> set;
    };
    const Grant grants[] = {
        { "screen recording", [&](bool on) { rig.permissions->setScreenCapture(on); } },
        { "accessibility", [&](bool on) { rig.permissions->setAccessibility(on); } },
        { "sending input", [&](bool on) { rig.permissions->setPostEvent(on); } },
    };
    for (const Grant& grant : grants)
        grant.set(true);
    host.refreshPermissions();
    walk.look(&window, QStringLiteral("this computer every grant given"));
    for (const Grant& grant : grants) {
        grant.set(false);
        host.refreshPermissions();
        walk.look(&window, QStringLiteral("this computer without ") + QString::fromLatin1(grant.name));
        grant.set(true);
    }
    host.stop();
    ASSERT_TRUE(test::pumpUntil([&] { return !host.publishing(); }, 5s));
    // Stopped with every grant given, and with the screen grant off: the band says what keeps
    // sharing off.
    window.setSection(ui::home::RuvozozudSection::devices);
    walk.look(&window, QStringLiteral("home devices stopped"));
    rig.permissions->setScreenCapture(false);
    host.refreshPermissions();
    walk.look(&window, QStringLiteral("home devices stopped without screen recording"));
    rig.permissions->setScreenCapture(true);
    host.refreshPermissions();

    // This computer as a new device asks to pair: the ask at the top of the pane.
    window.setSection(ui::home::RuvozozudSection::thisMac);
    ui::home::RuvozozudThisMacPane* pane = window.thisMacPane();
    ASSERT_TRUE(pane && pane->approvals());
    asking = true;
    ASSERT_TRUE(test::pumpUntil([&] { return !pane->approvals()->requests().empty(); }, 10s))
        << "the pairing request never showed";
    walk.look(&window, QStringLiteral("this computer with a pairing request"));
    EXPECT_TRUE(shows(&window, QStringLiteral("wants to control this computer"))) << "the ask is not read";
    asking = false;
    // Its list of the devices that reach it, when the pairing service does not answer (nothing
    // listens at its address): the list scrolled into view.
    defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
    host.setAccountPairing(true);
    ASSERT_TRUE(test::pumpUntil([&] { return pane->pairedViewers() != nullptr; }, 5s));
    ASSERT_TRUE(test::pumpUntil(
        [&] { return !pane->pairedViewers()->loading() && pane->pairedViewers()->failed(); }, 20s))
        << "the device check did not fail";
    if (auto* scroll = pane->findChild<QScrollArea*>())
        scroll->ensureWidgetVisible(pane->pairedViewers());
    walk.look(&window, QStringLiteral("this computer its device check failing"));
    EXPECT_TRUE(shows(&window, QStringLiteral("Could not check which devices can reach this computer")))
        << "the failed check is not read";
    host.setAccountPairing(false);
    window.close();
    EXPECT_GE(walk.screens().size(), 10);
    EXPECT_TRUE(walk.shownClaims().contains(QStringLiteral("sharing is off until you start it")))
        << "no screen showed the band's claim: it is no check";
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// The tray panel on loopback alone and with a LAN-like address, before and while sharing, the
// notice sharing puts up under the tray icon, and the viewer page's PIN window for a link on each.
TEST_F(ScreenWalk, TheTrayPanelAndThePinWindowOnLoopbackAndOnALan)
{
    // The app menu every window of the app carries binds the quit and settings chords the panel names.
    QMainWindow carrier;
    ui::appQuit() = [] {};
    ui::appOpenSettings() = [] {};
    ui::addAppMenu(*carrier.menuBar(), {}, true);
    for (const bool loopback : { true, false }) {
        const QString where = loopback ? QStringLiteral("on loopback") : QStringLiteral("on a LAN");
        WalkHost rig(defaults, home.path(), loopback);
        HostController& host = *rig.host;
        walk.claims = walkClaims(host);
        // Two devices viewing, one with a long name and a long path line.
        ViewingDevices viewing(
            { [](const std::string&) {
                 return std::optional(std::chrono::system_clock::now() - std::chrono::hours(3));
             },
                [](std::string) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; } },
            loopback);
        viewing.rosterChanged({ { "lan-viewer-1", "Marguerite's Workstation (Studio)", "lan" },
            { "rail-viewer-2", "Ada's Laptop", "rail" } });
        ASSERT_TRUE(test::pumpUntil([&] { return viewing.devices().size() == 2; }, 5s));
        HostPanelParts panelParts;
        panelParts.settings = defaults;
        panelParts.viewing = &viewing;
        HostPanel panel(host, theme, std::move(panelParts));
        panel.show();
        walk.look(&panel, QStringLiteral("tray panel ") + where);
        host.start();
        ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s)) << host.status();
        walk.look(&panel, QStringLiteral("tray panel sharing ") + where);
        // The notice the first sharing puts up under the tray icon, through the app's own wiring.
        ASSERT_TRUE(ReachabilityNotice::Ports::live(host).show([] {})) << "no screen held the notice";
        ASSERT_TRUE(MenuBarToast::shared().window());
        walk.look(MenuBarToast::shared().window(), QStringLiteral("sharing notice ") + where);
        MenuBarToast::shared().dismiss(false);
        ui::WebPinCard card;
        WebPinShown shown;
        shown.pin = "482913";
        shown.link = loopback ? "http://127.0.0.1:7883/viewer.html" : "http://192.168.1.20:7883/viewer.html";
        card.setShown(shown);
        card.show();
        card.adjustSize();
        walk.look(&card, QStringLiteral("pin window ") + where);
        host.stop();
        ASSERT_TRUE(test::pumpUntil([&] { return !host.publishing(); }, 5s));
    }
    ui::appQuit() = nullptr;
    ui::appOpenSettings() = nullptr;
    // Every claim the walk holds the screens to is shown here, on one address or the other.
    for (const ScreenClaim& claim : walk.claims)
        EXPECT_TRUE(walk.shownClaims().contains(claim.says))
            << "no screen showed \"" << claim.says.toStdString() << "\": a claim never shown is no check";
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// The settings window: every pane at two sizes with its footer, and the shortcut recorder's
// refusal of a key with no modifier.
TEST_F(ScreenWalk, EverySettingsPaneItsFooterAndTheShortcutRecordersRefusal)
{
    WalkHost rig(defaults, home.path(), true);
    walk.claims = walkClaims(*rig.host);
    settings::SettingsServices services;
    services.theme = &theme;
    services.defaults = defaults;
    services.host = rig.host.get();
    KovraShortcuts shortcuts(defaults, [](LocalKey, LocalKey) {});
    services.shortcuts = &shortcuts;
    for (const QSize size : { QSize(900, 660), QSize(720, 520) }) {
        settings::SettingsView view(services, false);
        view.resize(size);
        view.show();
        std::size_t segmentTitles = 0; // the segmented controls paint their titles by hand
        for (const auto& section : settings::SettingsSection::byTask()) {
            view.setPane(section.idString());
            walk.look(&view,
                QStringLiteral("settings ") + section.idString() + QStringLiteral(" at ")
                    + QString::number(size.width()));
            for (const auto* segments : view.findChildren<ui::BrandSegments*>())
                if (segments->isVisible())
                    segmentTitles += measurableTexts(segments);
        }
        EXPECT_GT(segmentTitles, 0u)
            << "no segmented control noted where and in which pen it paints its titles at " << size.width();
    }
    // The recorder's refusals, each as the row shows it: a key alone, a chord the desktop keeps,
    // a chord the app holds, a key with no stored form.
    settings::SettingsView view(services, false);
    view.resize(900, 660);
    view.show();
    view.setPane(QStringLiteral("keyboard"));
    walk.look(&view, QStringLiteral("settings keyboard"));
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        quint32 xKeycode;
    } presses[] = {
        { "a key alone", Qt::Key_A, Qt::NoModifier, 38 },
        { "a chord the desktop keeps", Qt::Key_Tab, Qt::MetaModifier, 23 },
        { "the app's quit chord", Qt::Key_Q, Qt::ControlModifier, 24 },
        { "a key with no stored form", Qt::Key_unknown, Qt::ControlModifier, 0 },
    };
    int recorded = 0;
    for (const auto& press : presses) {
        auto* field = view.findChild<settings::BrandShortcutField*>(QStringLiteral("shortcutField"));
        ASSERT_TRUE(field) << "the keyboard pane shows no shortcut recorder";
        QTest::mouseClick(field, Qt::LeftButton);
        ASSERT_TRUE(field->recording());
        QKeyEvent event(QEvent::KeyPress, press.key, press.modifiers, press.xKeycode, 0, 0);
        QApplication::sendEvent(field, &event);
        ++recorded;
        walk.look(&view, QStringLiteral("shortcut recorder refuses ") + QString::fromLatin1(press.name));
    }
    EXPECT_EQ(recorded, 4);
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// A session window: its menus, the bar's right-click menu and submenus, the Customize sheet, the
// keyboard panel, and the cards a session ends on (the keyboard panel left open over it).
TEST_F(ScreenWalk, ASessionWindowItsBarMenuCustomizeSheetKeyboardPanelAndCards)
{
    auto& tap = viewer::SystemKeyTap::shared();
    tap.services().trusted = [] { return true; };
    tap.level.set(viewer::CaptureLevel::off);
    // The session as one in a room with company on a known leg: the bar's company, link and
    // picture chips show (the record is the process's; it is put back after).
    auto& telemetry = SessionTelemetry::shared();
    auto& transport = SessionTransport::shared();
    struct PutBack {
        SessionTelemetry& telemetry;
        SessionTransport& transport;
        std::vector<viewer::RoomOccupant> occupants = telemetry.occupants;
        std::string quality = telemetry.quality;
        std::map<std::string, SessionTransport::Leg> legs = transport.byRoom.get();
        ~PutBack()
        {
            telemetry.occupants = occupants;
            telemetry.quality = quality;
            transport.byRoom.set(legs);
        }
    } putBack { telemetry, transport };
    telemetry.occupants = { { "phone-ada", viewer::RoomOccupant::Kind::phone },
        { "web-guest", viewer::RoomOccupant::Kind::web } };
    telemetry.quality = "balanced";
    transport.set("r1", { "LAN", "on this network", SessionTransport::Tone::best });
    QPointer<QWidget> content;
    ui::SessionWindows windows([&](const ui::SessionRequest&) {
        auto* page = new QWidget;
        content = page;
        return page;
    });
    ui::SessionWindow* window = windows.open(
        { "mac-1", "Studio", "https://relay.example/s?room=r1", "studio.local", false, false });
    ASSERT_TRUE(window);
    window->resize(1100, 680);
    window->show();
    walk.look(window, QStringLiteral("session window"));
    if (auto* bar = window->findChild<ui::RibbonBar*>(QStringLiteral("sessionRibbon"))) {
        EXPECT_GT(notedTexts(bar), 0u) << "the bar's items note no text they paint";
    }
    for (QAction* top : window->menuBar()->actions())
        if (top->menu())
            walk.lookMenu(top->menu(), window->geometry().center(),
                QStringLiteral("session menu ") + top->text().remove(QLatin1Char('&')));

    auto* ribbon = window->findChild<ui::RibbonBar*>(QStringLiteral("sessionRibbon"));
    ASSERT_TRUE(ribbon);
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(1, 1), ribbon->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(ribbon, &click);
    QMenu* barMenu = nullptr;
    for (auto* menu : ribbon->findChildren<QMenu*>())
        if (menu->isVisible())
            barMenu = menu;
    ASSERT_TRUE(barMenu) << "a secondary click on the bar opened no menu";
    barMenu->hide();
    walk.lookMenu(barMenu, ribbon->mapToGlobal(QPoint(1, 1)), QStringLiteral("bar menu"));

    // Each item as the pointer meets it: hovered, its reveal card shows and no other tip lies over
    // it (the bar's own tip, how to move it, belongs to its bare ground); then the item's own menu
    // (Move Left, Move Right, Add Button After).
    int hovered = 0;
    int itemMenus = 0;
    for (const viewer::StripEntry entry : ribbon->entries()) {
        QWidget* item = ribbon->itemWidget(entry);
        if (!item || !item->isVisible())
            continue;
        const QString name = QString::fromLatin1(viewer::StripEntries::id(entry));
        const QPoint centre = item->rect().center();
        QEnterEvent enter(
            QPointF(centre), QPointF(item->mapTo(window, centre)), QPointF(item->mapToGlobal(centre)));
        QApplication::sendEvent(item, &enter);
        if (test::pumpUntil([&] { return ribbon->revealLabel()->isVisible(); }, 5s)) {
            // Asked where the pointer rests: of the widget under it (a chip the item holds), then
            // of each parent that does not answer, as the application delivers a tip.
            QWidget* under = item->childAt(centre) ? item->childAt(centre) : item;
            QHelpEvent asked(QEvent::ToolTip, under->mapFrom(item, centre), item->mapToGlobal(centre));
            QApplication::sendEvent(under, &asked);
            QApplication::processEvents();
            EXPECT_FALSE(QToolTip::isVisible())
                << "the bar's " << name.toStdString() << " shows the tip \"" << QToolTip::text().toStdString()
                << "\" beside its reveal card";
            walk.look(window, QStringLiteral("bar item hovered ") + name);
            ++hovered;
        }
        QToolTip::hideText();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(item, &leave);
        if (const auto rows = ribbon->entryMenuRows(entry); !rows.empty()) {
            QMenu own;
            ui::fillRibbonMenu(own, rows, ribbon->services());
            walk.lookMenu(&own, item->mapToGlobal(centre), QStringLiteral("bar item menu ") + name);
            ++itemMenus;
        }
    }
    EXPECT_GT(hovered, 3) << "few of the bar's items showed a reveal card";
    for (const char* chip : { "company", "transport", "picture" })
        EXPECT_TRUE(walk.screens().contains(QStringLiteral("bar item hovered ") + QString::fromLatin1(chip)))
            << "the bar's " << chip << " chip was not hovered";
    EXPECT_GT(itemMenus, 0) << "no item of the bar has a menu of its own";

    // The Customize sheet, from the bar's own row.
    QAction* customize = nullptr;
    for (QAction* action : barMenu->actions())
        if (action->text().startsWith(QStringLiteral("Customize")))
            customize = action;
    ASSERT_TRUE(customize);
    customize->trigger();
    QApplication::processEvents();
    ui::RibbonCustomizeSheet* sheet = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ui::RibbonCustomizeSheet*>(top); found && found->isVisible())
            sheet = found;
    ASSERT_TRUE(sheet) << "Customize opened no sheet";
    walk.look(sheet, QStringLiteral("customize sheet full bar"));
    sheet->showForm(true);
    walk.look(sheet, QStringLiteral("customize sheet small bar"));
    sheet->close();

    // The launcher, from the bar's search item.
    ribbon->openSearch();
    ASSERT_TRUE(ribbon->launcher()) << "the search item opened no launcher";
    walk.look(ribbon->launcher(), QStringLiteral("launcher"));
    {
        // Its rows are painted by hand: each row's label is noted, so the check measures them.
        std::size_t noted = 0;
        for (const QWidget* part : ribbon->launcher()->findChildren<QWidget*>())
            noted += paintedTexts(part).size();
        EXPECT_GE(noted, ribbon->launcher()->shownIds().size()) << "the launcher's rows note their texts";
        EXPECT_FALSE(ribbon->launcher()->shownIds().empty());
    }
    ribbon->launcher()->field()->setText(QStringLiteral("qu"));
    walk.look(ribbon->launcher(), QStringLiteral("launcher filtered"));
    ribbon->launcher()->field()->setText(QStringLiteral("zzzz"));
    walk.look(ribbon->launcher(), QStringLiteral("launcher nothing found"));
    ribbon->launcher()->close();

    // The notice over the picture as the keyboard goes to the host, at each level that shows one.
    ASSERT_TRUE(content);
    for (const viewer::CaptureLevel level :
        { viewer::CaptureLevel::immersive, viewer::CaptureLevel::locked }) {
        const auto said = ui::ImmersionHUD::message(level, "Studio", std::string("Viewer Desk"));
        ASSERT_TRUE(said);
        auto* hud = new ui::ImmersionHUD(theme, content);
        hud->setText(*said, { QStringLiteral("Studio") });
        hud->move((content->width() - hud->width()) / 2, (content->height() - hud->height()) / 2);
        hud->show();
        walk.look(window,
            QStringLiteral("keyboard notice ")
                + (level == viewer::CaptureLevel::locked ? "locked" : "immersive"));
        delete hud;
    }

    // The keyboard panel, opened by a click on the keyboard item.
    QWidget* keys = ribbon->itemWidget(viewer::StripEntry::keys);
    ASSERT_TRUE(keys);
    auto* immersion = keys->findChild<ui::ImmersionMenu*>();
    ASSERT_TRUE(immersion);
    QTest::mouseClick(immersion->chip(), Qt::LeftButton, {}, QPoint(6, immersion->chip()->height() / 2));
    ASSERT_TRUE(immersion->panel());
    walk.look(immersion->panel()->window(), QStringLiteral("keyboard panel"));

    // The session ends while the panel is open: its card, and nothing left over it that offers
    // the ended session's actions.
    ASSERT_TRUE(content);
    auto* ended = new ui::LinkTroubleView(theme, content);
    ended->setGeometry(content->rect());
    ended->setShown(viewer::TroubleShown { {}, viewer::LinkTrouble::endedCard("Studio ended the session.") });
    ended->show();
    walk.look(window, QStringLiteral("session ended card"));
    {
        // The card paints its words by hand: its title is among the texts it notes.
        const auto noted = paintedTexts(ended);
        EXPECT_TRUE(std::any_of(noted.begin(), noted.end(), [&](const PaintedText& t) {
            return t.text == ended->accessibleName() && !t.box.isEmpty();
        })) << "the ended card notes no title";
    }
    // The host gone: the seat's page did not load, in words for its two likeliest causes.
    using Failure = viewer::web::PageTrouble::Failure;
    const struct {
        const char* name;
        Failure failure;
        const char* detail;
    } troubles[] = { { "host gone offline", Failure::connection, "net::ERR_INTERNET_DISCONNECTED" },
        { "page refused", Failure::http, "HTTP 403" } };
    for (const auto& trouble : troubles) {
        ended->setShown(viewer::TroubleShown { {},
            viewer::web::PageTrouble::card("Studio", "studio.local", trouble.failure, trouble.detail, 4) });
        walk.look(window, QStringLiteral("session card ") + QString::fromLatin1(trouble.name));
    }
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A session that opens with the keys kept here offers to send them, in a wide window and one
    // at the session window's least width (once per host: a host of its own for each).
    tap.level.set(viewer::CaptureLevel::shortcuts);
    platform::Defaults::standard().setString("viewer.capture.level", "shortcuts");
    const struct {
        const char *id, *name;
        int wide;
    } hinting[] = { { "mac-2", "Studio in the Garden", 1100 }, { "mac-3", "Lab in the Garden", 720 } };
    for (const auto& [id, name, wide] : hinting) {
        ui::SessionWindow* hinted
            = windows.open({ id, name, "https://relay.example/s?room=r2", "garden.local", false, false });
        ASSERT_TRUE(hinted);
        // A window opens inside the screen's work area, so the wide look is as wide as that allows.
        const int width = std::min(wide, QGuiApplication::primaryScreen()->availableGeometry().width() - 16);
        hinted->resize(width, 620);
        hinted->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(hinted->width(), width) << "the window did not take the width the look is named by";
        ASSERT_TRUE(hinted->screen().hintBar()) << "no keyboard hint in a session at the shortcuts level";
        walk.look(hinted, QStringLiteral("keyboard hint %1 wide").arg(wide));
        hinted->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    tap.level.set(viewer::CaptureLevel::off);
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// The device picker in each of its modes, its mode pills included.
TEST_F(ScreenWalk, TheDevicePickerInEachOfItsModes)
{
    auto services = walkModelServices();
    services.thisDeviceId = [] { return std::string(); };
    services.nativeCreds = [](const std::string&) { return std::optional<NativeSeatCreds> {}; };
    services.sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    viewer::ViewerModel model(std::move(services));
    platform::SimBonjourBrowser browser;
    ui::DevicePicker picker(model, browser, [](const ui::SessionRequest&) {});
    picker.resize(720, 520);
    picker.show();
    auto* modes = picker.findChild<ui::FacetSwitcher*>();
    ASSERT_TRUE(modes) << "the picker shows no mode pills";
    for (const KovraFacet facet : KovraFacets::ordered) {
        modes->pill(facet)->click();
        walk.look(
            &picker, QStringLiteral("device picker ") + QString::fromStdString(KovraFacets::title(facet)));
    }
    picker.hide();
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// The windows and cards that open on their own or from a menu: the feedback window for each kind
// of feedback, the reconnect wizard after a move, the update-ready card for a held build and for
// one only announced, and the help-someone row and card.
TEST_F(ScreenWalk, FeedbackReconnectWizardUpdateCardAndHelpSomeone)
{
    using feedback::FeedbackWindow;
    FeedbackWindow* form = FeedbackWindow::present();
    ASSERT_TRUE(form);
    for (const auto& [intent, name] : { std::pair { feedback::FeedbackIntent::idea, "idea" },
             std::pair { feedback::FeedbackIntent::bug, "bug" },
             std::pair { feedback::FeedbackIntent::praise, "praise" } }) {
        form->form()->setIntent(intent);
        walk.look(form, QStringLiteral("feedback ") + QString::fromLatin1(name));
    }
    form->close();

    // The app's own rows, one of them waiting for the person.
    KovraReconnect::Owners owners;
    owners.settings = defaults;
    owners.permissions = [] {
        auto list = KovraPermissionWizard::permissions();
        for (std::size_t i = 0; i < list.size(); ++i)
            list[i].probe = [i] { return i != 0; };
        return list;
    };
    owners.account = [] { return account::AccountDisplayState {}; };
    owners.signIn = [](std::function<void()> done) { done(); };
    owners.railPhase = [] { return rail::RailPhase::Kind::off; };
    owners.railNeedsApproval = [] { return false; };
    owners.railSysex = [] { return rail::SysexState::Kind::idle; };
    owners.railIntent = [] { return true; };
    owners.startRail = [] {};
    owners.approveExtension = [] {};
    owners.loginStatus = [] { return std::optional<platform::ServiceStatus> {}; };
    owners.turnOnLogin = [] {};
    owners.openPane = [](const std::string&) {};
    owners.presentPermissionWizard = [] {};
    owners.identityRenewed = [] { return true; };
    owners.showPairing = [] {};
    VQReconnectWizard::product = KovraReconnect::product();
    VQReconnectWizard::accent = &KovraReconnect::accent;
    auto model = std::make_shared<VQReconnectModel>(KovraReconnect::product(), KovraReconnect::items(owners),
        std::string("Studio"),
        std::map<std::string, std::string> { { "account", "Signed in as ada@example.com" } });
    bool refreshed = false;
    model->refresh([&] { refreshed = true; });
    ASSERT_TRUE(test::pumpUntil([&] { return refreshed; }, 5s)) << "the rows' checks never answered";
    VQReconnectWizard::show(model);
    ASSERT_TRUE(VQReconnectWizard::window);
    walk.look(VQReconnectWizard::window, QStringLiteral("reconnect wizard"));
    VQReconnectWizard::reset();

    // The permission wizard's own window, built from the app's configuration of the kit as the tray
    // and the home window open it (its probes read this session's grants).
    KovraPermissionWizard::configure(false, true);
    VQPermissionWizardWindow::present(false);
    ASSERT_TRUE(VQPermissionWizardWindow::isOpen());
    QWidget* wizard = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<VQPermissionWizardWindow*>(top) && top->isVisible())
            wizard = top;
    ASSERT_TRUE(wizard);
    walk.look(wizard, QStringLiteral("permission wizard"));
    VQPermissionWizardWindow::closeOpen();

    UpdateRelaunch::Facts facts;
    facts.uptime = [] { return 100.0; };
    facts.pendingUpdate = [] {
        return std::optional(std::pair<std::string, std::optional<std::int64_t>> { "9.1.0", 2 });
    };
    facts.runningVersion = [] { return std::string("9.0.0"); };
    facts.lockOn = [] { return false; };
    facts.sessionOpen = [] { return false; };
    facts.hostViewers = [] { return 0; };
    facts.idle = [] { return 1000.0; };
    facts.restartAnytime = [] { return true; };
    facts.testerFastUpdates = [] { return true; };
    facts.announce = [](const std::string&, int) {};
    facts.saveReopen = [](const std::string&) {};
    facts.removeReopen = [] {};
    facts.installPendingNow = [] {};
    facts.later = [](std::chrono::milliseconds, std::function<void()>) {};
    facts.log = [](const std::string&) {};
    UpdateRelaunch countdown(facts);
    for (const UpdateQuestion& question :
        { UpdateQuestion { "9.1.0", 2, true }, UpdateQuestion { "9.1.0", {}, false } }) {
        QPointer<UpdateReadyCard> card = UpdateReadyCard::ask(question, countdown, theme, [](bool) {});
        ASSERT_TRUE(card);
        walk.look(card, QStringLiteral("update card ") + (question.staged ? "ready" : "available"));
        card->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QWidget dashboard; // the devices page's ground
    dashboard.setObjectName(QStringLiteral("walkDashboard"));
    dashboard.setStyleSheet(QStringLiteral("#walkDashboard { background: %1; }").arg(Brand::bg().name()));
    auto* column = new QVBoxLayout(&dashboard);
    auto* row = new ui::HelpSomeoneRow([](const QUrl&, const std::string&) {}, &dashboard);
    column->addWidget(row);
    column->addStretch(1);
    dashboard.resize(720, 420);
    dashboard.show();
    walk.look(&dashboard, QStringLiteral("help someone row"));
    row->expand();
    ASSERT_TRUE(row->card());
    walk.look(&dashboard, QStringLiteral("help someone card"));
    row->card()->nameField()->setText(QStringLiteral("Ada"));
    row->card()->create();
    ASSERT_TRUE(test::pumpUntil([&] { return !row->card()->minting(); }, 10s))
        << "the link's mint never ended";
    walk.look(&dashboard, QStringLiteral("help someone card ") + (row->card()->failed() ? "failed" : "link"));
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// A screen is read once its fades have ended, not mid-way: a fade that holds a faint picture
// for a while before it ends (as a slow machine or a large font paints one) is not read faint.
TEST_F(ScreenWalk, AScreenIsReadOnceItsFadesHaveEnded)
{
    QWidget card;
    card.setObjectName(QStringLiteral("walkFadingCard"));
    card.setStyleSheet(QStringLiteral("#walkFadingCard { background: #ffffff; } QLabel { color: #1a1a1a; }"));
    auto* column = new QVBoxLayout(&card);
    auto* words = new QLabel(QStringLiteral("Sharing is on"), &card);
    column->addWidget(words);
    auto* fade = new QGraphicsOpacityEffect(words);
    fade->setOpacity(0.15);
    words->setGraphicsEffect(fade);
    card.resize(320, 120);
    card.show();
    auto* fadeIn = new QPropertyAnimation(fade, "opacity", words);
    fadeIn->setDuration(800);
    fadeIn->setStartValue(0.15);
    fadeIn->setEndValue(1.0);
    QEasingCurve heldThenDone;
    heldThenDone.setCustomType([](qreal t) -> qreal { return t < 1.0 ? 0.0 : 1.0; });
    fadeIn->setEasingCurve(heldThenDone);
    fadeIn->start();
    walk.look(&card, QStringLiteral("fading card"));
    EXPECT_EQ(fadeIn->state(), QAbstractAnimation::Stopped);
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// The small windows: About, and the lock cover with its painted texts.
TEST_F(ScreenWalk, AboutTheLockCoverAndTheCurtain)
{
    ui::AboutWindow about(QStringLiteral("1.2.3"), QStringLiteral("45"));
    about.show();
    walk.look(&about, QStringLiteral("about"));
    about.close();

    KovraLockCoverView cover;
    cover.resize(1024, 640);
    cover.setIdentity({ "Ada Lovelace", QImage() });
    cover.setNow(QDateTime(QDate(2027, 1, 2), QTime(2, 30)));
    cover.show();
    for (const KovraLockCoverState& state :
        { KovraLockCoverState {}, KovraLockCoverState { 4, "Wrong password", true, false, true, true, true },
            KovraLockCoverState { 0, "", false, true, true, true, false } }) {
        cover.setState(state);
        walk.look(&cover,
            QStringLiteral("lock cover")
                + (state.dots           ? QStringLiteral(" wrong password")
                        : state.touchID ? QStringLiteral(" with a fingerprint reader")
                                        : QString()));
    }
    cover.close();

    // The curtain a viewer draws over this computer's screen, as the host puts it up.
    CurtainWindow curtain(QGuiApplication::primaryScreen(), "Marguerite's Workstation (Studio)");
    curtain.show();
    walk.look(&curtain, QStringLiteral("curtain"));
    EXPECT_GE(measurableTexts(&curtain), 4u) << "the curtain notes no words it paints";
    // A small screen's curtain (1024 by 768 at twice the scale): the lines wrap within it.
    curtain.resize(512, 384);
    walk.look(&curtain, QStringLiteral("curtain on a small screen"));
    curtain.close();
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

// The consent panel an agent's ask for screen control shows, with its countdown and its
// too-soon notice, and the control bar while the agent drives (and once the person took it back).
TEST_F(ScreenWalk, TheConsentPanelAndTheControlBar)
{
    ConsentView consent(
        QStringLiteral("A coding session"), QStringLiteral("needs to click Save in the editor"), 10);
    consent.setCountdown(42);
    consent.show();
    walk.look(&consent, QStringLiteral("consent panel"));
    consent.showTooSoon();
    walk.look(&consent, QStringLiteral("consent panel too soon"));
    consent.close();

    ControlBarView bar(QStringLiteral("A coding session on the build machine"));
    bar.resize(bar.wholeWidth(), bar.sizeHint().height());
    bar.update(QStringLiteral("A coding session on the build machine"), 540);
    bar.show();
    walk.look(&bar, QStringLiteral("control bar"));
    bar.showReturned(QStringLiteral("Time's up. You're in control."));
    walk.look(&bar, QStringLiteral("control bar returned"));
    const QStringList found = walk.findings();
    EXPECT_TRUE(found.isEmpty()) << joined(found);
}

} // namespace
} // namespace kovra
