// Both roles of kovra-desktop on one machine, each on its own Xvfb with openbox, driven from outside:
// the host (its own media server and gateway on free loopback ports, optionally a relay beside it)
// on a display drawn by kovra-test-pattern, the viewer on another, the pairing service in process.
// The fixtures the session-window cases and the whole-road cases share, and their X helpers.
#pragma once

#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/host/local_server.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/dashboard_tiles.h"
#include "app/ui/dashboard/device_tile_grid.h"
#include "app/ui/open/session_opener.h"
#include "app/ui/open/viewer_role.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/bar/bar_store.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/combined_tiles.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/open/session_input.h"
#include "cloud_server.h"
#include "cloud_state.h"
#include "kovra_build_paths.h"
#include "platform/bonjour.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/desktop_road.h"
#include "support/free_port.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"
#include "support/zadivur_server_child.h"
#include "x_client.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPointingDevice>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <xcb/xcb.h>

namespace kovra::test {

using namespace std::chrono_literals;

inline constexpr const char* kViewedDevice = "e2e00000v1ew";
inline constexpr const char* kViewedRoom = "kovra-e2e00000v1ew";
inline constexpr const char* kViewedName = "Drive host";
inline constexpr const char* kViewedInstallKey = "install-key-of-the-driven-host";
inline constexpr const char* kPairingBearer
    = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
inline constexpr const char* kShownCode = "K7M2PX";
// The host's LAN secret, set before it starts, so the test can sign admin requests to its server.
inline constexpr const char* kHostLanSecret = "e2e-lan-secret-of-the-driven-host";
inline constexpr const char* kHostIdentity = "mac-host-e2e00000v1ew";
// Every LAN seat joins under an identity of its own that begins so ("lan-viewer-<device>-<tag>").
inline constexpr const char* kViewerIdentityPrefix = "lan-viewer-";
inline constexpr uint32_t kKeysymJ = 0x6a, kKeysymF = 0x66, kKeysymEqual = 0x3d, kKeysymSuperL = 0xffeb;

/// A client message about `window` to the window manager (what a task bar or the manager's own
/// keys send); `atom`, when given, goes in as the second word.
bool askWindowManager(const std::string& display, uint32_t window, const char* what,
    std::array<uint32_t, 4> data, const char* atom = nullptr);

/// Asks the window manager to take `window` into full screen or out of it (as a pager does: the
/// action, the one state, no second state, the pager as the source).
bool askFullScreen(const std::string& display, uint32_t window, bool on);

/// The names in the window's _NET_WM_STATE as the window manager keeps it.
std::set<std::string> windowManagerStates(const std::string& display, uint32_t window);

/// Every X window on the display whose name is `title` (as Qt writes it, with the application's name
/// after a dash), at any depth, mapped or not.
std::vector<uint32_t> windowsTitled(const std::string& display, const std::string& title);

/// True when the window manager has taken `window` (it carries WM_STATE, normal or iconic): a
/// managed top-level, not an inner or withdrawn window.
bool managedByWindowManager(const std::string& display, uint32_t window);

/// What the display shows, for a failure's message: each mapped top-level window (the manager's
/// frames hold them) as id, name, its _NET_WM_STATE names and whether the manager manages it.
std::string visibleWindows(const std::string& display);

/// The window manager's full-screen key until the window's state follows, pressed again (at most
/// three times) when a busy manager let it pass.
bool askFullScreenUntil(const std::string& display, uint32_t window, bool on);

/// Turns key auto-repeat off on a display: a held key then stays one press, and its release can
/// only come from whoever lets it go.
bool autoRepeatOff(const std::string& display);

/// kovra-desktop run from `folder`, where the "zadivur-server" it finds beside itself is a script
/// that starts the built server with its test control turned on (the product never passes that
/// switch). The program is linked (or copied) there; its path, or none when the folder could not
/// be made.
std::optional<QString> desktopWithServerTestControls(const QTemporaryDir& folder);

/// Key events of one keysym on a display.
bool sawKey(const std::vector<kovra::glass::XInputWatch::Event>& events, uint8_t type, uint32_t keysym);

class ViewerWindowTest : public ::testing::Test {
protected:
    // The host publishes H.265 from the start, the codec this viewer declares, so these cases
    // watch one track rather than the swap from the first H.264 one (which has a case of its own).
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265")); }

    // The pairing service, both displays with their window managers and the host; `pinnedCodec`
    // is the host's KOVRA_CODEC, or none to let it negotiate. With `serverTestControls` the host's
    // media server takes test-control requests (link impairment). With `relay` a relay media
    // server runs too: the pairing service names it in its tokens and the host publishes there.
    // `hostScreen` is the size of the host's screen; the viewer's display is 1024 × 768.
    static void startBothRoles(const std::optional<QString>& pinnedCodec, bool serverTestControls = false,
        bool relay = false, QSize hostScreen = QSize(640, 480))
    {
        if (!ownCredentials_)
            ownCredentials_ = kovra::deviceCredentialsSource();
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
        serverPort_ = kovra::test::freeLoopbackPort();
        gatewayPort_ = kovra::test::freeLoopbackPort();
        while (gatewayPort_ == serverPort_)
            gatewayPort_ = kovra::test::freeLoopbackPort();

        // The viewer's own HOME first: its settings, then the host's HOME over it for this process.
        viewerHome_ = new kovra::test::TempHome;
        kovra::cloud::CloudSettings cloudSettings;
        cloudSettings.bearer = kPairingBearer;
        std::string relayUrl;
        if (relay) {
            relay_ = new kovra::test::ZadivurServerChild;
            if (relay_->start()) {
                relayUrl = relay_->url();
                const auto key = relay_->adminKey(kViewedRoom);
                cloudSettings.relayUrl = relayUrl;
                cloudSettings.relayKey = key.apiKey;
                cloudSettings.relaySecret = key.secret;
            }
        }
        // The web viewer's session page, which a web seat on the relay loads from the cloud.
        cloudSettings.webViewerPage = KOVRA_SOURCE_SHARE_DIR "/viewer.html";
        cloud_ = new kovra::cloud::CloudServer(
            cloudSettings, (viewerHome_->path() + "/cloud.json").toStdString());
        cloudOk_ = cloud_->listenPlain(QHostAddress::LocalHost, 0);
        // The host as the pairing service knows it, showing its code.
        kovra::cloud::DeviceRecord record;
        record.deviceId = kViewedDevice;
        record.installKey = kViewedInstallKey;
        record.name = kViewedName;
        record.platform = "linux";
        record.lanIps = { "127.0.0.1" }; // its LAN hint: the only address the viewer shows its grant
        cloud_->state().registerDevice(record);
        cloud_->offerPairingCode(kShownCode, kViewedDevice);
        const std::string pairingBase = "http://127.0.0.1:" + std::to_string(cloud_->port());
        {
            const auto settings = kovra::platform::Defaults::standard();
            settings.setString("device_id_v1", "e2e0000view2");
            settings.setString("cloud.pairingBase", pairingBase);
            settings.setString("cloud.webViewerOrigin", pairingBase);
            settings.setBool("cloud.allowPlainForTests", true);
            settings.setString("cloud.bearer", kPairingBearer);
            settings.setString("cloud.defaultRelayUrl", relayUrl);
            settings.setBool("viewer.loopbackOnly", true);
            settings.setInteger("viewer.gatewayPort", gatewayPort_);
            settings.setBool("viewer_key_trace", true);
            // Sessions open windowed here (the picture one to one); full screen has its own case.
            settings.setBool("viewer_fullscreen_default", false);
            // The session bar floats over the picture: kept at the bottom, off the pattern's
            // counter rows along the top.
            kovra::SessionBarStore(settings).setPlacement({ kovra::BarAnchor::bottomCenter });
        }
        viewerEnv_ = new QProcessEnvironment(QProcessEnvironment::systemEnvironment());

        hostHome_ = new kovra::test::TempHome;
        {
            const auto settings = kovra::platform::Defaults::standard();
            settings.setString("device_id_v1", kViewedDevice);
            settings.setString("install_key_v1", kViewedInstallKey);
            settings.setInteger("host.serverPort", serverPort_);
            settings.setInteger("host.gatewayPort", gatewayPort_);
            settings.setBool("host.loopbackOnly", true);
            settings.setString("cloud.pairingBase", pairingBase);
            settings.setBool("cloud.allowPlainForTests", true);
            settings.setString("cloud.bearer", kPairingBearer);
            settings.setString("cloud.defaultRelayUrl", relayUrl);
            settings.setString(kovra::LanAuth::kSecretKey, kHostLanSecret);
        }

        hostDisplay_ = new kovra::test::PatternDisplay(hostScreen.width(), hostScreen.height(), 30);
        viewerDisplay_ = new kovra::test::XvfbServer(1024, 768);
        const auto managers
            = kovra::test::startWindowManagersOn({ hostDisplay_->display(), viewerDisplay_->display() });
        hostWm_ = managers[0];
        viewerWm_ = managers[1];
        QProcessEnvironment hostEnv = QProcessEnvironment::systemEnvironment();
        if (pinnedCodec)
            hostEnv.insert(QStringLiteral("KOVRA_CODEC"), *pinnedCodec);
        else
            hostEnv.remove(QStringLiteral("KOVRA_CODEC"));
        std::optional<QString> hostProgram = QStringLiteral(KOVRA_DESKTOP_PATH);
        if (serverTestControls) {
            hostProgramDir_ = new QTemporaryDir;
            hostProgram = desktopWithServerTestControls(*hostProgramDir_);
        }
        if (makeHostProgram_)
            hostProgram = makeHostProgram_(); // under the host's HOME, its settings written

        if (hostProgram)
            host_
                = startOn(hostDisplay_->display(), *hostProgram, {}, hostEnv, true); // its server is stopped
    }

    static void TearDownTestSuite()
    {
        endProcess(viewer_);
        endProcess(host_);
        endProcess(viewerWm_);
        endProcess(hostWm_);
        delete viewerDisplay_;
        delete hostDisplay_;
        delete cloud_;
        delete hostHome_;
        delete viewerEnv_;
        delete viewerHome_;
        delete hostProgramDir_;
        hostProgramDir_ = nullptr;
        delete std::exchange(relay_, nullptr);
        // The next suite's waits read its own programs' output, not lines this suite's host wrote.
        hostOut_.clear();
        viewerOut_.clear();
    }

    void TearDown() override
    {
        // A case that acted as the host leaves this process its own credentials again.
        kovra::deviceCredentialsSource() = ownCredentials_;
        if (HasFailure())
            std::fprintf(stderr, "--- host output ---\n%s\n--- viewer output ---\n%s\n",
                output(host_, hostOut_).c_str(), output(viewer_, viewerOut_).c_str());
    }

    static std::string output(QProcess* process, std::string& kept)
    {
        if (process)
            kept += process->readAll().toStdString();
        return kept;
    }

    static void waitForHost()
    {
        ASSERT_TRUE(hostDisplay_->ok() && viewerDisplay_->ok()) << "Xvfb or kovra-test-pattern did not start";
        ASSERT_TRUE(cloudOk_);
        ASSERT_TRUE(host_) << "the host program could not be put in place";
        ASSERT_TRUE(pumpUntil(
            [] {
                return kovra::test::descendantNamed(pid_t(host_->processId()), "zadivur-server")
                    && portAnswersOnLoopback(serverPort_) && portAnswersOnLoopback(gatewayPort_);
            },
            60s))
            << "the host did not start its media server and gateway\n"
            << output(host_, hostOut_);
        // The host registers itself under its own name, which replaces the one the pairing
        // service was seeded with: waited for, so every later look sees the settled name.
        ASSERT_TRUE(pumpUntil(
            [] {
                return output(host_, hostOut_)
                           .find(std::string("registerDevice: POST /register ") + kViewedDevice + " -> 200")
                    != std::string::npos;
            },
            60s))
            << "the host never registered\n"
            << output(host_, hostOut_);
    }

    // The host's name as the pairing service holds it (the one its session window is titled with).
    static std::string viewedName()
    {
        const auto* record = cloud_->state().device(kViewedDevice);
        return record ? record->name : std::string(kViewedName);
    }

    static void useHostCredentials()
    {
        kovra::deviceCredentialsSource() = [] {
            return kovra::DeviceCredentials { kViewedDevice, kViewedInstallKey };
        };
    }

    // The request waiting at the host, as the host lists it; none once `gaveUp` or 60 s passed.
    static std::optional<std::string> waitingRequest(const std::function<bool()>& gaveUp)
    {
        std::optional<std::string> rid;
        pumpUntil(
            [&] {
                const auto waiting = await(kovra::ViewerAPI::incomingPairRequests(), 10s);
                if (!waiting.empty())
                    rid = waiting.front().id;
                else
                    pumpUntil([] { return false; }, 200ms);
                return rid.has_value() || gaveUp();
            },
            60s);
        return rid;
    }

    // The host's side of pairing: it lists the waiting request and approves it. The request brings
    // the host's home window forward over the top left of its screen, where the pattern's counter
    // is read (the line after `hostMark`, the length of the host's output before the pairing was
    // asked): the person there answers it once it shows, and puts the window away again.
    static void approveAsHost(const std::function<bool()>& gaveUp, size_t hostMark)
    {
        const std::optional<std::string> rid = waitingRequest(gaveUp);
        ASSERT_TRUE(rid) << "the viewer asked no pairing\n" << output(viewer_, viewerOut_);
        ASSERT_TRUE(pumpUntil(
            [&] {
                return output(host_, hostOut_).find(kovra::test::kPairingRequestShownLine, hostMark)
                    != std::string::npos;
            },
            60s))
            << "the host never showed the pairing request\n"
            << output(host_, hostOut_).substr(std::min(hostMark, hostOut_.size()));
        ASSERT_TRUE(await(kovra::ViewerAPI::respondPair(*rid, true), 10s));
        ASSERT_TRUE(kovra::test::putAwayHostHome(hostDisplay_->display(), 30s))
            << "the home window on the host's screen stayed over the pattern";
    }

    // Writes settings of the viewer's HOME (this process runs under the host's).
    static void writeViewerSettings(const std::function<void(const kovra::platform::Defaults&)>& write)
    {
        kovra::test::writeSettingsUnder(*viewerEnv_, write);
    }

    // The host serves, then the viewer opens it (at `address`) by its code and the host approves
    // the request. The cases share that run; one that a case ended, or a run a case started
    // itself (opened another way, its window titled otherwise), is replaced by a new pairing run.
    static void openViewerOnce(const QString& address = QStringLiteral("127.0.0.1"))
    {
        if (viewer_ && viewer_->state() != QProcess::NotRunning && viewer_->processId() == pairedRun_)
            return;
        waitForHost();
        if (::testing::Test::HasFatalFailure())
            return;
        if (viewer_) {
            output(viewer_, viewerOut_);
            endProcess(viewer_);
        }
        const size_t hostMark = output(host_, hostOut_).size();
        viewer_ = startOn(viewerDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH),
            { QStringLiteral("--open"), address, QStringLiteral("--pair-code"), QStringLiteral("k7m2px") },
            *viewerEnv_);
        pairedRun_ = viewer_->processId();
        useHostCredentials();
        approveAsHost([] { return viewer_->state() == QProcess::NotRunning; }, hostMark);
    }

    // Grabs of the host's screen and of what the viewer shows, until the viewer shows a frame the
    // host had (matched by the pattern's counter; the picture's place in the grab is searched).
    using PictureMatch = kovra::test::PictureMatch;
    static PictureMatch matchHostPicture(
        const std::function<std::optional<kovra::glass::WindowGrab>()>& grabShown)
    {
        return kovra::test::matchHostPicture(hostDisplay_->display(), grabShown, kCloseMatch, 90s);
    }

    // The session window on the viewer's display: the window titled so that the window manager
    // manages (requests about any other window are ignored by the manager).
    static std::optional<uint32_t> managedWindowTitled(const std::string& title)
    {
        for (const uint32_t id : windowsTitled(viewerDisplay_->display(), title))
            if (managedByWindowManager(viewerDisplay_->display(), id))
                return id;
        return std::nullopt;
    }
    static std::optional<uint32_t> viewerWindow(std::string title = {})
    {
        if (title.empty())
            title = viewedName();
        std::optional<uint32_t> found;
        // Each look walks the display's windows: a few dozen a second spare the X server.
        pumpUntil(
            [&] {
                if ((found = managedWindowTitled(title)))
                    return true;
                pumpUntil([] { return false; }, 20ms);
                return false;
            },
            60s);
        return found;
    }
    // One X window carries the session's title: the managed top-level (inner widgets are no
    // windows of their own, and a tab page does not keep a window of its own).
    static void expectOneWindowTitled(const std::string& title, uint32_t managed)
    {
        EXPECT_EQ(windowsTitled(viewerDisplay_->display(), title), std::vector<uint32_t> { managed })
            << "X windows titled '" << title << "'";
    }

    // The person closes the session window through the window manager (the keyboard's close
    // chord goes to the host while the window captures keys), and asks again when a busy window
    // manager missed the first request; true when the viewer ended.
    static bool closeViewerWindow(uint32_t window)
    {
        const std::string display = viewerDisplay_->display();
        const auto title = xdotool(display, { QStringLiteral("getwindowname"), QString::number(window) });
        std::string asked;
        for (int ask = 0; ask < 3; ++ask) {
            // The window the manager shows under that title now: a toolkit may have made its
            // native window anew since it was found (a request to the old one is ignored).
            const uint32_t target
                = title && !title->empty() ? managedWindowTitled(*title).value_or(window) : window;
            asked += " " + std::to_string(target);
            // The last ask goes to the window itself, as the manager would pass it on: a close
            // that then works was lost in a busy window manager, not ignored by the viewer.
            const bool direct = ask == 2;
            if (!(direct ? kovra::test::sendDeleteWindow(display, target)
                         : askWindowManagerToClose(display, target)))
                return false;
            if (viewer_->waitForFinished(ask < 2 ? 5000 : 20000)) {
                if (direct)
                    std::fprintf(stderr,
                        "closing %u: only the request sent to the window itself was followed\n", window);
                return true;
            }
        }
        std::fprintf(stderr,
            "closing %u (asked:%s) left the viewer running (window manager %s); windows:%s\n", window,
            asked.c_str(), viewerWm_ && viewerWm_->state() == QProcess::Running ? "running" : "gone",
            visibleWindows(display).c_str());
        return false;
    }

    // An admin request to the host's media server, in the host's room.
    static kovra::test::AdminAnswer askHostServer(const std::string& path, nlohmann::json body)
    {
        body["room"] = kViewedRoom;
        return kovra::test::postAsAdmin(
            serverPort_, path, { kovra::LanAuth::kApiKey, kHostLanSecret, kViewedRoom }, body);
    }

    // The identities in the host's room as its media server lists them (none when it did not answer).
    static std::optional<std::vector<std::string>> roomIdentities()
    {
        const auto answer = askHostServer("/twirp/zadivur.RoomService/ListParticipants", {});
        if (answer.status != 200)
            return std::nullopt;
        const auto list = nlohmann::json::parse(answer.body, nullptr, false);
        if (!list.is_object() || !list.contains("participants") || !list["participants"].is_array())
            return std::nullopt;
        std::vector<std::string> identities;
        for (const auto& p : list["participants"])
            identities.push_back(p.value("identity", ""));
        return identities;
    }

    // The viewer's identity in the host's room (its LAN seat's), when the room lists one.
    static std::optional<std::string> viewerIdentityInRoom()
    {
        const auto identities = roomIdentities();
        if (!identities)
            return std::nullopt;
        for (const auto& identity : *identities)
            if (identity.rfind(kViewerIdentityPrefix, 0) == 0)
                return identity;
        return std::nullopt;
    }

    static void pumpBriefly()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(5ms);
    }

    static kovra::test::TempHome* viewerHome_;
    static kovra::test::TempHome* hostHome_;
    static QProcessEnvironment* viewerEnv_;
    static kovra::cloud::CloudServer* cloud_;
    static bool cloudOk_;
    static kovra::test::PatternDisplay* hostDisplay_;
    static kovra::test::XvfbServer* viewerDisplay_;
    static QProcess *hostWm_, *viewerWm_, *host_, *viewer_;
    static qint64 pairedRun_; // the process id of the run openViewerOnce started
    static QTemporaryDir* hostProgramDir_;
    static kovra::test::ZadivurServerChild* relay_;
    static uint16_t serverPort_, gatewayPort_;
    static std::string hostOut_, viewerOut_;
    static std::function<kovra::DeviceCredentials()> ownCredentials_;
    /// A suite's own host program (none: it could not be put in place), made under the host's HOME.
    inline static std::function<std::optional<QString>()> makeHostProgram_;
};

// A relay media server runs beside the host's own. With no service discovery on this machine a
// host opened from "Your Devices" is found at the LAN address it published to the pairing service
// (the listing carries it), so the session rides the LAN leg, not the relay.
class ViewerWindowDevicesTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265"), false, true); }

    // What the road to a host's window left for the case to judge.
    struct Road {
        std::optional<std::vector<std::string>> hostAlone; // the relay room before the session
        std::optional<uint32_t> devices, window;
        QString title;
        size_t before = 0; // where this run's output starts
        std::optional<uint32_t> sessionWindow() const { return managedWindowTitled(title.toStdString()); }
    };
    // Paired by code in one run, the next run (--devices) shows "Your Devices" and the person
    // clicks the host's tile; `into` holds the windows once it opened one for the host.
    // `beforeDevices` runs once the host is in its relay room, before the devices run starts.
    static void openFromYourDevices(
        bool nativeSeat, Road* into, const std::function<void()>& beforeDevices = {})
    {
        ASSERT_TRUE(relay_ && relay_->isRunning()) << "the relay media server did not start";
        openViewerOnce();
        const std::string display = viewerDisplay_->display();
        Road& road = *into;
        const auto paired = viewerWindow();
        ASSERT_TRUE(paired) << "pairing by code opened no session window";
        ASSERT_TRUE(closeViewerWindow(*paired)) << "the pairing run kept running";
        output(viewer_, viewerOut_);
        delete std::exchange(viewer_, nullptr);
        // The host in its relay room, before any viewer comes there.
        ASSERT_TRUE(pumpUntil(
            [&] {
                road.hostAlone = relayRoomIdentities();
                return road.hostAlone && !road.hostAlone->empty();
            },
            60s))
            << "the host did not publish on the relay";
        if (beforeDevices)
            beforeDevices();

        // With the native seat on the tile's session opens in a session window; off, in the web seat.
        writeViewerSettings(
            [nativeSeat](const auto& settings) { settings.setBool("viewer_native_seat", nativeSeat); });
        viewer_ = startOn(
            display, QStringLiteral(KOVRA_DESKTOP_PATH), { QStringLiteral("--devices") }, *viewerEnv_);
        road.devices = viewerWindow("Your Devices");
        ASSERT_TRUE(road.devices) << "no \"Your Devices\" window";
        // The session window is titled with the host's name as the pairing service lists it.
        const auto* listed = cloud_->state().device(kViewedDevice);
        ASSERT_TRUE(listed);
        road.title = QString::fromStdString(listed->name);
        // The tile sits first in the grid under the devices pane's header and band; where they end
        // is not known from outside. A person sees the cards on the pane: the tile is the first
        // card down the grid's first column (right of the home window's sidebar). Should no card
        // there open the host, the click walks down that column until the viewer starts opening it.
        road.before = output(viewer_, viewerOut_).size();
        std::vector<int> rows;
        for (const auto& [top, bottom] : cardsDown(display, *road.devices, 330, 1, 10s))
            rows.push_back((top + bottom) / 2);
        for (int y = 50; y <= 400; y += 15)
            rows.push_back(y);
        for (const int y : rows) {
            ASSERT_TRUE(xdotool(display,
                { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*road.devices),
                    QStringLiteral("330"), QString::number(y), QStringLiteral("click"),
                    QStringLiteral("1") }));
            if (pumpUntil(
                    [&] {
                        return output(viewer_, viewerOut_).find("viewer: ladder", road.before)
                            != std::string::npos;
                    },
                    2s))
                break;
        }
        ASSERT_TRUE(pumpUntil([&] { return (road.window = road.sessionWindow()).has_value(); }, 90s))
            << "a click on the host's tile opened no window for it";
    }

    // The identities in the host's room on the relay (none when it did not answer).
    static std::optional<std::vector<std::string>> relayRoomIdentities()
    {
        const auto answer
            = kovra::test::postAsAdmin(relay_->port(), "/twirp/zadivur.RoomService/ListParticipants",
                relay_->adminKey(kViewedRoom), { { "room", kViewedRoom } });
        const auto list = nlohmann::json::parse(answer.body, nullptr, false);
        if (answer.status != 200 || !list.is_object() || !list.contains("participants")
            || !list["participants"].is_array())
            return std::nullopt;
        std::vector<std::string> identities;
        for (const auto& p : list["participants"])
            identities.push_back(p.value("identity", ""));
        std::sort(identities.begin(), identities.end());
        return identities;
    }
};

} // namespace kovra::test
