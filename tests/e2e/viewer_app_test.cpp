// The viewer application as a person uses it, judged from outside: kovra-desktop hosting on one or
// two Xvfb displays drawn by kovra-test-pattern, and kovra-desktop viewing on a third under openbox,
// driven by xdotool. The viewer pairs with each host by its code (one run each), then a later run
// shows "Your Devices", where clicks on the tiles open the hosts: with the native seat as tabs of
// one window, without it in a web seat whose page the cloud's web viewer serves. Without service
// discovery on this machine a listed host has no address, so sessions ride the relay media server.
// Grabs of the viewer's windows are compared with each host's screen; the relay's room service says
// who is in each host's room.
#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/viewer/bar/bar_store.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "cloud_server.h"
#include "cloud_state.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/desktop_road.h"
#include "support/free_port.h"
#include "support/journal_lines.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/settings_road.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"
#include "support/zadivur_server_child.h"
#include "x_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <vector>
#include <xcb/xcb.h>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::kCloseMatch;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kViewerAppBearer = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Identities as one line, for a failure's message.
std::string joined(const std::vector<std::string>& identities)
{
    std::string line;
    for (const auto& identity : identities)
        line += (line.empty() ? "" : ", ") + identity;
    return "[" + line + "]";
}

struct HostProfile {
    const char* device;
    const char* name; // as the person named it in their account
    const char* installKey;
    const char* code;
    const char* lanSecret;
    bool shade; // the second host's checkerboard is drawn in other colours
};
constexpr HostProfile kHosts[] = {
    { "e2e00000app1", "Studio host", "install-key-of-the-studio-host", "S7UD2A",
        "e2e-lan-secret-of-the-studio-host", false },
    { "e2e00000app2", "Garden host", "install-key-of-the-garden-host", "G4RD3N",
        "e2e-lan-secret-of-the-garden-host", true },
};

struct HostRole {
    HostProfile profile;
    uint16_t serverPort = 0, gatewayPort = 0;
    std::unique_ptr<kovra::test::TempHome> home;
    std::unique_ptr<kovra::test::PatternDisplay> display;
    QProcess* process = nullptr;
    std::string out;

    std::string room() const { return std::string("kovra-") + profile.device; }
    const std::string& output()
    {
        if (process)
            out += process->readAll().toStdString();
        return out;
    }
};

class ViewerAppTest : public ::testing::Test {
protected:
    // A relay media server and the pairing service, `hosts` hosts each on its own display (their
    // own media server and gateway on free loopback ports) and the viewer's display with openbox.
    // `pinH264`: the hosts run with KOVRA_CODEC=h264; otherwise they negotiate with their viewers.
    static void startRoad(size_t hosts, bool pinH264 = true)
    {
        ownCredentials_ = kovra::deviceCredentialsSource();
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
        relay_ = std::make_unique<kovra::test::ZadivurServerChild>();
        relayOk_ = relay_->start();
        viewerHome_ = std::make_unique<kovra::test::TempHome>();
        kovra::cloud::CloudSettings cloudSettings;
        cloudSettings.bearer = kViewerAppBearer;
        cloudSettings.relayUrl = relay_->url();
        const auto key = relay_->adminKey("any");
        cloudSettings.relayKey = key.apiKey;
        cloudSettings.relaySecret = key.secret;
        // The cloud's web viewer serves the session page of the relay leg.
        cloudSettings.webViewerPage = KOVRA_SOURCE_SHARE_DIR "/viewer.html";
        cloud_ = std::make_unique<kovra::cloud::CloudServer>(
            cloudSettings, (viewerHome_->path() + "/cloud.json").toStdString());
        cloudOk_ = cloud_->listenPlain(QHostAddress::LocalHost, 0);
        const std::string cloudBase = "http://127.0.0.1:" + std::to_string(cloud_->port());
        {
            const auto settings = kovra::platform::Defaults::standard();
            settings.setString("device_id_v1", "e2e0000app0v");
            settings.setString("cloud.pairingBase", cloudBase);
            settings.setString("cloud.webViewerOrigin", cloudBase);
            settings.setBool("cloud.allowPlainForTests", true);
            settings.setString("cloud.bearer", kViewerAppBearer);
            settings.setString("cloud.defaultRelayUrl", relay_->url());
            settings.setBool("viewer.loopbackOnly", true);
            // This computer shares its own screen too, through the relay on loopback: without
            // loopback candidates its leg never connects and is joined again every few seconds,
            // load the viewer's own cases would carry.
            settings.setBool("host.loopbackOnly", true);
            // Sessions open windowed (full screen is the window manager's and has cases of its own).
            settings.setBool("viewer_fullscreen_default", false);
            // The session bar at the bottom, off the pattern's counter along the top.
            kovra::SessionBarStore(settings).setPlacement({ kovra::BarAnchor::bottomCenter });
        }
        viewerEnv_ = std::make_unique<QProcessEnvironment>(QProcessEnvironment::systemEnvironment());

        for (size_t k = 0; k < hosts && k < std::size(kHosts); ++k) {
            auto host = std::make_unique<HostRole>();
            host->profile = kHosts[k];
            host->serverPort = kovra::test::freeLoopbackPort();
            do
                host->gatewayPort = kovra::test::freeLoopbackPort();
            while (host->gatewayPort == host->serverPort);
            kovra::cloud::DeviceRecord record;
            record.deviceId = host->profile.device;
            record.installKey = host->profile.installKey;
            record.name = host->profile.name;
            record.platform = "linux";
            cloud_->state().registerDevice(record);
            cloud_->offerPairingCode(host->profile.code, host->profile.device);
            // Each host's HOME over the one before it; this process ends under the last one.
            host->home = std::make_unique<kovra::test::TempHome>();
            const auto settings = kovra::platform::Defaults::standard();
            settings.setString("device_id_v1", host->profile.device);
            settings.setString("install_key_v1", host->profile.installKey);
            settings.setInteger("host.serverPort", host->serverPort);
            settings.setInteger("host.gatewayPort", host->gatewayPort);
            settings.setBool("host.loopbackOnly", true);
            settings.setString("cloud.pairingBase", cloudBase);
            settings.setBool("cloud.allowPlainForTests", true);
            settings.setString("cloud.bearer", kViewerAppBearer);
            settings.setString("cloud.defaultRelayUrl", relay_->url());
            settings.setString(kovra::LanAuth::kSecretKey, host->profile.lanSecret);
            host->display = std::make_unique<kovra::test::PatternDisplay>(640, 480, 30, host->profile.shade);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // H.264 pinned: the lighter encoder on a loaded machine.
            if (pinH264)
                env.insert(QStringLiteral("KOVRA_CODEC"), QStringLiteral("h264"));
            else
                env.remove(QStringLiteral("KOVRA_CODEC"));
            for (const auto& [name, value] : hostExtraEnv_)
                env.insert(name, value);
            // A host registers its machine's name with the pairing service: each runs under a
            // name of its own (a private UTS namespace), so the viewer's tiles and tabs differ.
            host->process = kovra::test::startOn(host->display->display(), QStringLiteral("unshare"),
                { QStringLiteral("--uts"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("printf %s \"$1\" > /proc/sys/kernel/hostname && exec \"$0\""),
                    QStringLiteral(KOVRA_DESKTOP_PATH), QString::fromLatin1(host->profile.name) },
                env);
            hosts_.push_back(std::move(host));
        }
        viewerDisplay_ = std::make_unique<kovra::test::XvfbServer>(1024, 768);
        viewerWm_ = kovra::test::startWindowManagerOn(viewerDisplay_->display());
    }

    static void TearDownTestSuite()
    {
        kovra::test::endProcess(viewer_);
        for (auto& host : hosts_)
            kovra::test::endProcess(host->process);
        kovra::test::endProcess(viewerWm_);
        viewerDisplay_.reset();
        // The homes go back in the order they were set over each other.
        while (!hosts_.empty())
            hosts_.pop_back();
        cloud_.reset();
        viewerEnv_.reset();
        viewerHome_.reset();
        relay_.reset();
    }

    void TearDown() override
    {
        kovra::deviceCredentialsSource() = ownCredentials_;
        if (HasFailure()) {
            for (auto& host : hosts_)
                std::fprintf(stderr, "--- %s output ---\n%s\n", host->profile.name, host->output().c_str());
            std::fprintf(stderr, "--- viewer output ---\n%s\n", viewerOutput().c_str());
            if (relay_)
                std::fprintf(stderr, "--- relay media server output ---\n%s\n", relay_->output().constData());
            std::fprintf(stderr, "--- viewer %s, window manager %s; windows shown: %s\n",
                viewer_ && viewer_->state() != QProcess::NotRunning ? "running" : "ended",
                viewerWm_ && viewerWm_->state() != QProcess::NotRunning ? "running" : "ended",
                kovra::test::xdotool(viewerDisplay_->display(),
                    { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                        QStringLiteral("."), QStringLiteral("getwindowname"), QStringLiteral("%@") })
                    .value_or("?")
                    .c_str());
        }
    }

    static const std::string& viewerOutput()
    {
        if (viewer_)
            viewerOut_ += viewer_->readAll().toStdString();
        return viewerOut_;
    }

    // Every host serves, registered itself, and carries the name the person gave it in their account.
    static void waitForHosts()
    {
        ASSERT_TRUE(relayOk_) << "the relay media server did not start";
        ASSERT_TRUE(cloudOk_);
        ASSERT_TRUE(viewerDisplay_->ok());
        for (auto& host : hosts_) {
            ASSERT_TRUE(host->display->ok()) << "Xvfb or kovra-test-pattern did not start";
            ASSERT_TRUE(pumpUntil(
                [&] {
                    return kovra::test::descendantNamed(pid_t(host->process->processId()), "zadivur-server")
                        && kovra::test::portAnswersOnLoopback(host->serverPort)
                        && kovra::test::portAnswersOnLoopback(host->gatewayPort);
                },
                60s))
                << host->profile.name << " did not start its media server and gateway\n"
                << host->output();
            ASSERT_TRUE(pumpUntil(
                [&] {
                    return host->output().find(std::string("registerDevice: POST /register ")
                               + host->profile.device + " -> 200")
                        != std::string::npos;
                },
                60s))
                << host->profile.name << " never registered\n"
                << host->output();
            // A host registers under its machine's name, the same for both here: the account's names.
            auto record = *cloud_->state().device(host->profile.device);
            record.name = host->profile.name;
            cloud_->state().registerDevice(record);
        }
    }

    // Writes settings of the viewer's HOME (this process runs under a host's).
    static void writeViewerSettings(const std::function<void(const kovra::platform::Defaults&)>& write)
    {
        kovra::test::writeSettingsUnder(*viewerEnv_, write);
    }

    // The person pairs with each host by the code it shows (a viewer run each, on the LAN by its
    // address); each host approves. The session window each run opens is closed again.
    static void pairWithEveryHost()
    {
        const std::string display = viewerDisplay_->display();
        for (auto& host : hosts_) {
            const size_t hostSaid = host->output().size();
            const uint16_t gateway = host->gatewayPort;
            writeViewerSettings(
                [gateway](const auto& settings) { settings.setInteger("viewer.gatewayPort", gateway); });
            viewer_ = kovra::test::startOn(display, QStringLiteral(KOVRA_DESKTOP_PATH),
                { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--pair-code"),
                    QString::fromLatin1(host->profile.code) },
                *viewerEnv_);
            kovra::deviceCredentialsSource() = [profile = host->profile] {
                return kovra::DeviceCredentials { profile.device, profile.installKey };
            };
            std::optional<std::string> rid;
            ASSERT_TRUE(pumpUntil(
                [&] {
                    const auto waiting = await(kovra::ViewerAPI::incomingPairRequests(), 10s);
                    if (!waiting.empty())
                        rid = waiting.front().id;
                    else
                        pumpUntil([] { return false; }, 200ms);
                    return rid.has_value() || viewer_->state() == QProcess::NotRunning;
                },
                60s));
            ASSERT_TRUE(rid) << "the viewer asked " << host->profile.name << " for no pairing\n"
                             << viewerOutput();
            // The request brings the host's home window forward, over the top left of its screen
            // where the pattern's counter is read: the person there answers it once it shows, and
            // puts the window away again.
            ASSERT_TRUE(pumpUntil(
                [&] {
                    return host->output().find(kovra::test::kPairingRequestShownLine, hostSaid)
                        != std::string::npos;
                },
                60s))
                << host->profile.name << " never showed the pairing request\n"
                << host->output();
            ASSERT_TRUE(await(kovra::ViewerAPI::respondPair(*rid, true), 10s));
            kovra::deviceCredentialsSource() = ownCredentials_;
            ASSERT_TRUE(kovra::test::putAwayHostHome(host->display->display(), 30s))
                << "the home window on " << host->profile.name << "'s screen stayed over the pattern";
            const auto window
                = kovra::test::findWindow(display, QString::fromLatin1(host->profile.name), 90s);
            ASSERT_TRUE(window) << "pairing with " << host->profile.name << " opened no session window\n"
                                << viewerOutput();
            ASSERT_TRUE(closeAndEnd(*window)) << "the pairing run kept running";
            viewerOutput();
            delete std::exchange(viewer_, nullptr);
        }
    }

    // The first two asks go through the window manager; the last to the window itself, as the
    // manager would pass it on (a close that then works was lost in a busy manager, and says so).
    static bool askToClose(const std::string& display, uint32_t window, int ask)
    {
        if (ask < 2)
            return kovra::test::askWindowManagerToClose(display, window);
        std::fprintf(stderr, "closing %u: asking the window itself\n", window);
        return kovra::test::sendDeleteWindow(display, window);
    }

    // The person closes `window` through the window manager (asked again when a busy one missed
    // it); true when the viewer run ended.
    static bool closeAndEnd(uint32_t window)
    {
        for (int ask = 0; ask < 3; ++ask) {
            if (!askToClose(viewerDisplay_->display(), window, ask))
                return false;
            if (viewer_->waitForFinished(ask < 2 ? 8000 : 20000))
                return true;
        }
        return false;
    }

    // The identities in a host's room on the relay (none when it did not answer).
    static std::optional<std::vector<std::string>> relayRoom(const HostRole& host)
    {
        const auto answer
            = kovra::test::postAsAdmin(relay_->port(), "/twirp/zadivur.RoomService/ListParticipants",
                relay_->adminKey(host.room()), { { "room", host.room() } });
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

    // Paired before, this run (--devices) shows "Your Devices"; each host alone in its relay room.
    static void showYourDevices(bool nativeSeat)
    {
        for (auto& host : hosts_) {
            std::optional<std::vector<std::string>> alone;
            ASSERT_TRUE(pumpUntil(
                [&] {
                    alone = relayRoom(*host);
                    return alone && !alone->empty();
                },
                60s))
                << host->profile.name << " did not publish on the relay";
            hostAlone_.push_back(*alone);
        }
        writeViewerSettings([nativeSeat](const auto& settings) {
            settings.setBool("viewer_native_seat", nativeSeat);
            settings.remove("viewer.gatewayPort");
        });
        devicesRunStart_ = viewerOutput().size();
        viewer_ = kovra::test::startOn(viewerDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH),
            { QStringLiteral("--devices") }, *viewerEnv_);
        devices_ = kovra::test::findWindow(viewerDisplay_->display(), QStringLiteral("Your Devices"), 60s);
        ASSERT_TRUE(devices_) << "no \"Your Devices\" window\n" << viewerOutput();
    }

    // Left of this the home window's sidebar (224 points, at most 280) holds the sections.
    static constexpr int kFirstColumnX = 330;

    // Clicks at (x, y) of "Your Devices" (brought to the front first); true when the viewer then
    // starts walking its connect ladder for a host, whose place in hosts_ `opened` gets.
    static bool clickDevices(int x, int y, std::optional<size_t>* opened)
    {
        const std::string display = viewerDisplay_->display();
        kovra::test::xdotool(display,
            { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*devices_) });
        const size_t before = viewerOutput().size();
        if (!kovra::test::xdotool(display,
                { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*devices_),
                    QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1") }))
            return false;
        return pumpUntil(
            [&] {
                const std::string& out = viewerOutput();
                for (size_t k = 0; k < hosts_.size(); ++k) {
                    const std::string named = std::string("for ") + hosts_[k]->profile.name;
                    for (size_t at = out.find("viewer: ", before); at != std::string::npos;
                         at = out.find("viewer: ", at + 1)) {
                        const size_t end = out.find('\n', at);
                        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
                        if (line.find("ladder") == std::string::npos && line.find("leg") == std::string::npos)
                            continue;
                        if (line.find(named) != std::string::npos) {
                            *opened = k;
                            return true;
                        }
                    }
                }
                return false;
            },
            2s);
    }

    // The first tile sits under the devices pane's header and band, which outside eyes cannot
    // place: it is the first card a person sees down the grid's first column (right of the home
    // window's sidebar), clicked just under its top edge, where the walk below would first reach
    // it; should none there open a host, the click walks down that column until the viewer starts
    // opening one. Its y, and the host's place.
    static std::optional<std::pair<int, size_t>> clickFirstTile()
    {
        std::vector<int> rows;
        for (const auto& [top, bottom] :
            kovra::test::cardsDown(viewerDisplay_->display(), *devices_, kFirstColumnX, 1, 10s))
            rows.push_back(std::min(top + 8, bottom));
        for (int y = 50; y <= 400; y += 15)
            rows.push_back(y);
        for (const int y : rows) {
            std::optional<size_t> opened;
            if (clickDevices(kFirstColumnX, y, &opened) && opened)
                return std::make_pair(y, *opened);
        }
        return std::nullopt;
    }

    // The second tile lies to the right of the first or on a row below: each row is walked from its
    // right end, and a click that reaches the first host again ends that row (the viewer opens one
    // host at a time, so the next click waits until that open has passed).
    static std::optional<size_t> clickSecondTile(int y, size_t first)
    {
        const auto frame = kovra::test::windowGeometry(viewerDisplay_->display(), *devices_);
        if (!frame)
            return std::nullopt;
        for (const int row : { y, y + 110, y + 220 })
            for (int x = frame->width() - 60; x >= kFirstColumnX; x -= 50) {
                std::optional<size_t> opened;
                if (!clickDevices(x, row, &opened) || !opened)
                    continue;
                if (*opened != first)
                    return opened;
                pumpUntil([] { return false; }, 9s);
                break;
            }
        return std::nullopt;
    }

    // The person sizes the session window to the host's screen plus what the window keeps above the
    // picture (its size as the window reports it), so the picture shows one to one; true once it does.
    static bool sizeForOneToOne(uint32_t window)
    {
        const std::regex viewSize("viewSize: session window shows ([0-9]+)x([0-9]+) px");
        size_t from = devicesRunStart_;
        for (int attempt = 0; attempt < 4; ++attempt) {
            int width = 0, height = 0;
            if (!pumpUntil(
                    [&] {
                        const std::string tail = viewerOutput().substr(from);
                        for (auto it = std::sregex_iterator(tail.begin(), tail.end(), viewSize);
                             it != std::sregex_iterator(); ++it) {
                            width = std::stoi((*it)[1].str());
                            height = std::stoi((*it)[2].str());
                        }
                        return height > 0;
                    },
                    30s))
                return false;
            if (height == 480 && width >= 640)
                return true;
            const auto frame = kovra::test::windowGeometry(viewerDisplay_->display(), window);
            if (!frame)
                return false;
            from = viewerOutput().size();
            kovra::test::xdotool(viewerDisplay_->display(),
                { QStringLiteral("windowsize"), QString::number(window), QStringLiteral("720"),
                    QString::number(480 + frame->height() - height) });
        }
        return false;
    }

    static std::optional<kovra::glass::WindowGrab> grabViewer(uint32_t window)
    {
        return kovra::glass::grabWindow(viewerDisplay_->display(), window);
    }

    // Whether `window` shows host `k`'s screen (and, with two hosts, not the other's).
    static void expectShows(uint32_t window, size_t k, const char* when)
    {
        const auto shown = kovra::test::matchHostPicture(
            hosts_[k]->display->display(), [&] { return grabViewer(window); }, kCloseMatch, 90s);
        ASSERT_TRUE(shown.difference) << when << ": the window showed no frame of " << hosts_[k]->profile.name
                                      << " (" << shown.missed << ")";
        EXPECT_LT(*shown.difference, kCloseMatch)
            << when << ": the window did not show " << hosts_[k]->profile.name;
        if (hosts_.size() < 2)
            return;
        const auto other = kovra::test::matchHostPicture(
            hosts_[1 - k]->display->display(), [&] { return grabViewer(window); }, kCloseMatch, 3s);
        EXPECT_TRUE(!other.difference || *other.difference >= kCloseMatch)
            << when << ": the window showed " << hosts_[1 - k]->profile.name << " instead";
    }

    // What the window manager and the window hold about `window` (xprop), for a close not followed.
    static std::string windowFacts(uint32_t window)
    {
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(viewerDisplay_->display()));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList asks[] = {
            { QStringLiteral("-id"), QString::number(window), QStringLiteral("WM_STATE"),
                QStringLiteral("_NET_WM_STATE"), QStringLiteral("WM_PROTOCOLS"), QStringLiteral("WM_NAME"),
                QStringLiteral("_NET_WM_ALLOWED_ACTIONS") },
            { QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST"),
                QStringLiteral("_NET_ACTIVE_WINDOW") },
        };
        std::string facts;
        for (const QStringList& arguments : asks) {
            run.start(QStringLiteral("xprop"), arguments);
            if (run.waitForFinished(5000))
                facts += run.readAll().toStdString();
        }
        return facts;
    }

    // Closing the session window and then "Your Devices" ends the program with its children, and
    // every host's relay room holds the host alone again.
    static void closeEverything(uint32_t window, const QString& title)
    {
        const std::string display = viewerDisplay_->display();
        const std::vector<pid_t> children = kovra::test::descendantsOf(pid_t(viewer_->processId()));
        bool closed = false;
        std::string asked;
        for (int ask = 0; ask < 3 && !closed; ++ask) {
            // The window as shown now (a toolkit may have made its native window anew).
            const uint32_t target = kovra::test::findWindow(display, title, 0ms).value_or(window);
            asked += std::to_string(target) + " ";
            ASSERT_TRUE(askToClose(display, target, ask));
            closed = pumpUntil(
                [&] { return !kovra::test::findWindow(display, title, 0ms); }, ask < 2 ? 8s : 20s);
        }
        EXPECT_TRUE(closed) << "the session window stayed (opened as " << window << ", asked to close "
                            << asked << "; now "
                            << kovra::test::xdotool(
                                   display, { QStringLiteral("search"), QStringLiteral("--name"), title })
                                   .value_or("?")
                            << ")\n"
                            << (closed ? std::string() : windowFacts(window));
        EXPECT_EQ(viewer_->state(), QProcess::Running)
            << "the program ended with \"Your Devices\" still open";
        ASSERT_TRUE(closeAndEnd(*devices_)) << "the program kept running after its last window closed";
        EXPECT_EQ(viewer_->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(viewer_->exitCode(), 0);
        // The web view's helper processes see their parent go and end by themselves, a moment later.
        for (const pid_t child : children) {
            const auto facts = kovra::test::processFacts(child);
            EXPECT_TRUE(pumpUntil([&] { return !kovra::test::processFacts(child).has_value(); }, 20s))
                << "a child of the viewer outlived it: " << (facts ? facts->second : std::string("?"));
        }
        // The host alone again: as many members as before the session, each the host's. Its relay
        // leg may have rejoined under a new name meanwhile (a parked leg wakes on a viewer's token
        // request), so the names themselves may differ from those it had alone.
        const auto hostsOnly = [](const std::vector<std::string>& identities, size_t count) {
            return identities.size() == count
                && std::all_of(identities.begin(), identities.end(),
                    [](const auto& id) { return id.rfind("mac-host-", 0) == 0; });
        };
        for (size_t k = 0; k < hosts_.size(); ++k) {
            std::optional<std::vector<std::string>> left;
            EXPECT_TRUE(pumpUntil(
                [&] {
                    left = relayRoom(*hosts_[k]);
                    return left && hostsOnly(*left, hostAlone_[k].size());
                },
                30s))
                << "the viewer is still in " << hosts_[k]->profile.name
                << "'s relay room: " << (left ? joined(*left) : std::string("(no answer)"))
                << " (alone it held " << joined(hostAlone_[k]) << ")";
            EXPECT_EQ(hosts_[k]->process->state(), QProcess::Running);
        }
    }

    static std::unique_ptr<kovra::test::ZadivurServerChild> relay_;
    static bool relayOk_, cloudOk_;
    static std::unique_ptr<kovra::test::TempHome> viewerHome_;
    static std::unique_ptr<kovra::cloud::CloudServer> cloud_;
    static std::unique_ptr<QProcessEnvironment> viewerEnv_;
    static std::vector<std::unique_ptr<HostRole>> hosts_;
    static std::vector<std::vector<std::string>> hostAlone_;
    static std::unique_ptr<kovra::test::XvfbServer> viewerDisplay_;
    static QProcess *viewerWm_, *viewer_;
    static std::string viewerOut_;
    static std::optional<uint32_t> devices_;
    static size_t devicesRunStart_;
    static std::function<kovra::DeviceCredentials()> ownCredentials_;
    static std::vector<std::pair<QString, QString>> hostExtraEnv_;
};

std::unique_ptr<kovra::test::ZadivurServerChild> ViewerAppTest::relay_;
bool ViewerAppTest::relayOk_ = false;
bool ViewerAppTest::cloudOk_ = false;
std::unique_ptr<kovra::test::TempHome> ViewerAppTest::viewerHome_;
std::unique_ptr<kovra::cloud::CloudServer> ViewerAppTest::cloud_;
std::unique_ptr<QProcessEnvironment> ViewerAppTest::viewerEnv_;
std::vector<std::unique_ptr<HostRole>> ViewerAppTest::hosts_;
std::vector<std::vector<std::string>> ViewerAppTest::hostAlone_;
std::unique_ptr<kovra::test::XvfbServer> ViewerAppTest::viewerDisplay_;
QProcess* ViewerAppTest::viewerWm_ = nullptr;
QProcess* ViewerAppTest::viewer_ = nullptr;
std::string ViewerAppTest::viewerOut_;
std::optional<uint32_t> ViewerAppTest::devices_;
size_t ViewerAppTest::devicesRunStart_ = 0;
std::function<kovra::DeviceCredentials()> ViewerAppTest::ownCredentials_;
std::vector<std::pair<QString, QString>> ViewerAppTest::hostExtraEnv_;

class ViewerAppTabsTest : public ViewerAppTest {
protected:
    static void SetUpTestSuite() { startRoad(2); }
};

// The host negotiates its codec here: the web seat's page declares none and decodes H.264.
class ViewerAppWebSeatTest : public ViewerAppTest {
protected:
    static void SetUpTestSuite() { startRoad(1, false); }
};

// Two hosts paired, "Your Devices" lists both: a click on one tile opens its session window, a
// click on the other opens the second host as a tab of that same window, in front; each tab shows
// its own host's screen; closing the window ends both sessions, and closing "Your Devices" the
// program.
TEST_F(ViewerAppTabsTest, ASecondHostFromYourDevicesOpensAsATabAndEachTabShowsItsOwnHost)
{
    waitForHosts();
    if (HasFatalFailure())
        return;
    pairWithEveryHost();
    if (HasFatalFailure())
        return;
    showYourDevices(true);
    if (HasFatalFailure())
        return;
    const std::string display = viewerDisplay_->display();

    const auto first = clickFirstTile();
    ASSERT_TRUE(first) << "no click on \"Your Devices\" opened a host\n" << viewerOutput();
    const size_t a = first->second, b = 1 - a;
    const QString titleA = QString::fromLatin1(hosts_[a]->profile.name);
    const auto window = kovra::test::findWindow(display, titleA, 90s);
    ASSERT_TRUE(window) << "the tile opened no window for " << hosts_[a]->profile.name;
    ASSERT_TRUE(sizeForOneToOne(*window)) << "the window never showed the picture one to one";
    expectShows(*window, a, "the first host's window");
    if (HasFatalFailure())
        return;

    const auto second = clickSecondTile(first->first, a);
    ASSERT_TRUE(second && *second == b) << "no click on the second tile opened the other host\n"
                                        << viewerOutput();
    // The second session joins the window as a tab in front: the same X window, titled by the tab in front.
    const QString titleB = QString::fromLatin1(hosts_[b]->profile.name);
    const auto tabbed = kovra::test::findWindow(display, titleB, 90s);
    ASSERT_TRUE(tabbed) << "no window came for " << hosts_[b]->profile.name;
    EXPECT_EQ(*tabbed, *window) << "the second host opened a window of its own, not a tab";
    expectShows(*window, b, "the second host's tab");
    if (HasFatalFailure())
        return;

    // The person clicks the first tab (the tabs share the bar along the top, the first on the left).
    const auto frame = kovra::test::windowGeometry(display, *window);
    ASSERT_TRUE(frame);
    bool back = false;
    for (int y : { 10, 6, 16 }) {
        kovra::test::xdotool(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*window),
                QString::number(frame->width() / 4), QString::number(y), QStringLiteral("click"),
                QStringLiteral("1") });
        if ((back = pumpUntil([&] { return kovra::test::findWindow(display, titleA, 0ms) == window; }, 5s)))
            break;
    }
    ASSERT_TRUE(back) << "the first tab did not come to the front";
    expectShows(*window, a, "the first host's tab again");

    // Both hosts' rooms held the viewer while open.
    for (size_t k = 0; k < hosts_.size(); ++k) {
        const auto room = relayRoom(*hosts_[k]);
        ASSERT_TRUE(room);
        EXPECT_GT(room->size(), hostAlone_[k].size())
            << "no viewer in " << hosts_[k]->profile.name << "'s relay room";
    }
    closeEverything(*window, titleA);
}

// With the native seat off, a click on the host's tile opens a session window whose picture is a
// web seat: the page the cloud's web viewer serves joins the host's relay room and shows its screen.
TEST_F(ViewerAppWebSeatTest, AHostOpenedWithoutTheNativeSeatShowsItsScreenInAWebSeat)
{
    waitForHosts();
    if (HasFatalFailure())
        return;
    pairWithEveryHost();
    if (HasFatalFailure())
        return;
    showYourDevices(false);
    if (HasFatalFailure())
        return;
    const std::string display = viewerDisplay_->display();
    const auto first = clickFirstTile();
    ASSERT_TRUE(first) << "no click on \"Your Devices\" opened the host\n" << viewerOutput();
    const QString title = QString::fromLatin1(hosts_[0]->profile.name);
    const auto window = kovra::test::findWindow(display, title, 90s);
    ASSERT_TRUE(window) << "the tile opened no window for the host\n" << viewerOutput();
    EXPECT_NE(viewerOutput().find("web seat (the native seat is off)"), std::string::npos)
        << "the session did not open in a web seat";
    // Room enough for the host's screen one to one (the page never enlarges a smaller picture).
    ASSERT_TRUE(kovra::test::xdotool(display,
        { QStringLiteral("windowsize"), QString::number(*window), QStringLiteral("860"),
            QStringLiteral("680") }));
    expectShows(*window, 0, "the web seat");
    if (HasFatalFailure())
        return;
    const auto room = relayRoom(*hosts_[0]);
    ASSERT_TRUE(room);
    EXPECT_GT(room->size(), hostAlone_[0].size()) << "the web seat is not in the host's relay room";

    // What the person gives the web seat lands on the host's display: a click where the picture
    // shows the host's (400, 300), typed keys, a wheel notch.
    const std::string hostDisplay = hosts_[0]->display->display();
    const auto picture = kovra::test::matchHostPicture(
        hostDisplay, [&] { return grabViewer(*window); }, kCloseMatch, 30s);
    ASSERT_TRUE(picture.difference) << "the web seat showed no host frame";
    kovra::glass::XInputWatch hostInput(hostDisplay);
    ASSERT_TRUE(hostInput.ok());
    const QString id = QString::number(*window);
    kovra::test::xdotool(display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), id });
    using Event = kovra::glass::XInputWatch::Event;
    struct Step {
        const char* what;
        QStringList xdotoolArguments;
        std::function<bool(const Event&)> landed;
    };
    const std::vector<Step> steps {
        { "a click at the picture's (400, 300)",
            { QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(400 + picture.x),
                QString::number(300 + picture.y), QStringLiteral("click"), QStringLiteral("1") },
            [](const Event& e) {
                return e.type == XCB_BUTTON_PRESS && e.detail == 1 && std::abs(e.x - 400) <= 3
                    && std::abs(e.y - 300) <= 3;
            } },
        { "a typed key", { QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("h") },
            [](const Event& e) { return e.type == XCB_KEY_PRESS && e.character == U'h'; } },
        { "a key under a held Shift",
            { QStringLiteral("keydown"), QStringLiteral("shift"), QStringLiteral("key"), QStringLiteral("k"),
                QStringLiteral("keyup"), QStringLiteral("shift") },
            [](const Event& e) {
                return e.type == XCB_KEY_PRESS && e.character == U'K' && (e.state & XCB_MOD_MASK_SHIFT);
            } },
        { "an arrow key", { QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Left") },
            [](const Event& e) { return e.type == XCB_KEY_PRESS && e.keysym == 0xff51; } },
        { "a wheel notch down",
            { QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(300 + picture.x),
                QString::number(200 + picture.y), QStringLiteral("click"), QStringLiteral("5") },
            [](const Event& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 5; } },
    };
    for (const Step& step : steps) {
        bool landed = false;
        for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
            hostInput.refocus();
            hostInput.clear();
            ASSERT_TRUE(kovra::test::xdotool(display, step.xdotoolArguments)) << step.what;
            landed = hostInput.waitFor(
                [&](const std::vector<Event>& events) {
                    return std::any_of(events.begin(), events.end(), step.landed);
                },
                3s, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
        }
        EXPECT_TRUE(landed) << step.what << " did not reach the host's display\n" << hosts_[0]->output();
    }
    // One notch is one line on the host: its wheel turns once, not once per degree.
    long notches = 0;
    hostInput.waitFor(
        [&](const std::vector<Event>& events) {
            notches = std::count_if(events.begin(), events.end(),
                [](const Event& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 5; });
            return false;
        },
        1500ms, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    EXPECT_EQ(notches, 1) << "one wheel notch turned the host's wheel " << notches << " times";

    // The clipboard: a person's copy on the host lands on this computer's clipboard ...
    QProcess* serving = kovra::test::copyOnDisplay(hostDisplay, "copied on the web seat's host");
    EXPECT_TRUE(
        pumpUntil([&] { return kovra::test::clipboardOf(display) == "copied on the web seat's host"; }, 30s))
        << "the viewer's clipboard holds '" << kovra::test::clipboardOf(display) << "'";
    kovra::test::endProcess(serving);
    // The session's steering reached the host without a verb it cannot place (the 4:4:4 wish is a
    // native seat's; this page decodes 4:2:0 H.264).
    EXPECT_EQ(hosts_[0]->output().find("unknown op"), std::string::npos);
    closeEverything(*window, title);
}

// The usage journal from the viewer's own recording points: pairing by code opens a session, a
// tile of "Your Devices" opens another through the connect ladder (the relay leg); both end when
// the person closes the windows. A relaunch reads the summary back.
class ViewerAppJournalTest : public ViewerAppTest {
protected:
    static void SetUpTestSuite() { startRoad(1); }
};

TEST_F(ViewerAppJournalTest, TheJournalHoldsWhatHappenedAndTheSummaryAfterARelaunchSaysSo)
{
    waitForHosts();
    if (HasFatalFailure())
        return;
    pairWithEveryHost();
    if (HasFatalFailure())
        return;
    showYourDevices(true);
    if (HasFatalFailure())
        return;
    const auto first = clickFirstTile();
    ASSERT_TRUE(first) << "no click on \"Your Devices\" opened the host\n" << viewerOutput();
    const QString title = QString::fromLatin1(hosts_[0]->profile.name);
    const auto window = kovra::test::findWindow(viewerDisplay_->display(), title, 90s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(sizeForOneToOne(*window)) << "the window never showed the picture one to one";
    expectShows(*window, 0, "the host's window");
    if (HasFatalFailure())
        return;
    const std::filesystem::path journal = viewerEnv_->value(QStringLiteral("XDG_DATA_HOME")).toStdString()
        + "/KovraDesktop/usage-events.jsonl";
    // The person chooses Session → "Reconnect to …" (the menu bar's first menu, under the tab
    // strip; its first row);
    // the journal's next batch (at most 5 s later) holds the choice.
    const std::string display = viewerDisplay_->display();
    bool chosen = false;
    for (const int y : { 41, 37, 45 }) {
        kovra::test::xdotool(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*window),
                QStringLiteral("33"), QString::number(y), QStringLiteral("click"), QStringLiteral("1") });
        pumpUntil([] { return false; }, 700ms);
        kovra::test::xdotool(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*window),
                QStringLiteral("80"), QString::number(y + 26), QStringLiteral("click"),
                QStringLiteral("1") });
        if ((chosen = pumpUntil(
                 [&] { return !kovra::test::journalEvents(journal, "menu.reconnect").empty(); }, 8s)))
            break;
        kovra::test::xdotool(display, { QStringLiteral("key"), QStringLiteral("Escape") });
    }
    EXPECT_TRUE(chosen) << "the Session menu's Reconnect was never chosen";
    // And the ribbon's search field along the bottom of the window.
    const auto frame = kovra::test::windowGeometry(display, *window);
    ASSERT_TRUE(frame);
    bool searched = false;
    for (const int fromBottom : { 27, 22, 32 }) {
        kovra::test::xdotool(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*window),
                QString::number(frame->width() * 57 / 100), QString::number(frame->height() - fromBottom),
                QStringLiteral("click"), QStringLiteral("1") });
        searched
            = pumpUntil([&] { return !kovra::test::journalEvents(journal, "ribbon.search").empty(); }, 8s);
        kovra::test::xdotool(display, { QStringLiteral("key"), QStringLiteral("Escape") });
        if (searched)
            break;
    }
    EXPECT_TRUE(searched) << "the ribbon's search was never opened";
    closeEverything(*window, title); // the quit writes the journal out
    delete std::exchange(viewer_, nullptr);

    const auto events = kovra::test::journalEvents(journal, "");
    std::map<std::string, std::vector<nlohmann::json>> byId;
    for (const auto& e : events)
        byId[e["id"]].push_back(e);
    EXPECT_EQ(byId["session.started"].size(), 2u) << viewerOutput();
    EXPECT_EQ(byId["session.ended"].size(), 2u);
    ASSERT_FALSE(byId["session.firstFrame"].empty());
    EXPECT_GT(byId["session.firstFrame"].back()["v"].get<long long>(), 0);
    // Both opens were attempts with one outcome each, the pairing run's --open as much as the
    // tile's through the model, and every path chosen names its attempt.
    std::vector<nlohmann::json> outcomes;
    for (const char* id : { "connect.success", "connect.failed", "connect.timedOut", "connect.abandoned" })
        outcomes.insert(outcomes.end(), byId[id].begin(), byId[id].end());
    EXPECT_EQ(outcomes.size(), 2u) << viewerOutput();
    for (const auto& started : byId["session.started"])
        EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
            [&](const nlohmann::json& outcome) { return outcome.value("sid", "") == started.value("sid", "-"); }))
            << "no connect outcome for the session " << started.dump();
    for (const auto& chosen : byId["leg.chosen"])
        EXPECT_TRUE(chosen.contains("sid")) << chosen.dump();
    // The tile's open went through the model and the ladder: the attempt succeeded on the relay.
    ASSERT_FALSE(byId["connect.success"].empty());
    ASSERT_FALSE(byId["leg.chosen"].empty());
    EXPECT_EQ(byId["leg.chosen"].back()["leg"], "relay");
    const auto sid = byId["connect.success"].back()["sid"];
    EXPECT_EQ(byId["session.started"].back()["sid"], sid);
    EXPECT_EQ(byId["session.ended"].back()["sid"], sid);
    if (chosen) {
        EXPECT_FALSE(byId["session.reconnected"].empty()); // the session itself saw the reconnect
    }
    EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    QProcess again;
    again.setProcessEnvironment(*viewerEnv_);
    again.start(QStringLiteral(KOVRA_DESKTOP_PATH), { QStringLiteral("--usage-summary") });
    ASSERT_TRUE(again.waitForFinished(30000));
    const auto summary = nlohmann::json::parse(again.readAllStandardOutput().toStdString(), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << again.readAllStandardError().toStdString();
    EXPECT_EQ(summary["recording"], true);
    EXPECT_EQ(summary["sessionsWeek"], 2);
    std::vector<long long> pictures;
    for (const auto& e : byId["session.firstFrame"])
        pictures.push_back(e["v"]);
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(summary["medianFirstPictureMs"], pictures[pictures.size() / 2]);
}

} // namespace

#ifdef KOVRA_TEST_WINDOW_PATH
// Window teleport from the person's side: the host runs a kovra-test-window with teleport on; a
// tear-off link handed to the running viewer (as a launcher does) opens that window as a window
// of its own here, whose picture is the remote window's; a click and typing in it land in the
// remote window; the state file lists it and a command file closes it; quitting leaves the room.
class ViewerAppTeleportTest : public ViewerAppTest {
protected:
    static void SetUpTestSuite()
    {
        hostExtraEnv_ = { { QStringLiteral("KOVRA_COHERENCE_ENABLED"), QStringLiteral("1") } };
        startRoad(1);
    }
    static void TearDownTestSuite()
    {
        ViewerAppTest::TearDownTestSuite();
        hostExtraEnv_.clear();
    }

    // Where KOVRA_E2E_GRAB_DIR names a folder, a grab of the viewer's screen goes there as <name>.png.
    static void saveScreen(const char* name)
    {
        const QString folder = qEnvironmentVariable("KOVRA_E2E_GRAB_DIR");
        const auto grab = kovra::glass::grabWindow(viewerDisplay_->display(), 0);
        if (folder.isEmpty() || !grab)
            return;
        QImage image(grab->bgra.data(), grab->width, grab->height, grab->width * 4, QImage::Format_ARGB32);
        image.copy().save(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
    }

    // Opens the session window's View menu and chooses its last entry with the pointer, as a person
    // does: the menu bar is the band of the window's top rows whose words start at its left edge
    // ("Session", "View", the app's), the second word is clicked, and the menu's own window (a
    // small one named "Kovra Desktop") gets a click on its last row.
    static bool openViewMenuEntryLast(uint32_t window)
    {
        const std::string display = viewerDisplay_->display();
        kovra::test::xdotool(
            display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window) });
        pumpUntil([] { return false; }, 500ms);
        // The top left only: a window reaching past the screen's edge cannot be grabbed whole, and
        // the menu bar's titles start at its left.
        const auto grab = kovra::glass::CornerReader(display).grab(window, 480, 110);
        if (!grab) {
            std::fprintf(stderr, "view menu: no grab of %u\n", window);
            return false;
        }
        std::optional<int> viewX, barY, viewLeft;
        for (int y0 = 0; y0 < 100 && !viewX; y0 += 3) {
            std::vector<std::pair<int, int>> words;
            int start = -1, gap = 0;
            for (int x = 2; x < grab->width; ++x) {
                bool ink = false;
                for (int y = y0; y < y0 + 10 && !ink; ++y) {
                    const uint8_t* bg = grab->row(y) + 2 * 4;
                    const uint8_t* p = grab->row(y) + size_t(x) * 4;
                    ink = std::abs(int(p[0]) - bg[0]) + std::abs(int(p[1]) - bg[1])
                            + std::abs(int(p[2]) - bg[2])
                        > 150;
                }
                if (ink) {
                    if (start < 0)
                        start = x;
                    gap = 0;
                } else if (start >= 0 && ++gap > 7) {
                    // Words only: edges and marks a few pixels wide are not titles.
                    if (x - gap - start >= 12)
                        words.emplace_back(start, x - gap);
                    start = -1;
                }
            }
            if (words.size() >= 3 && words[0].first < 30 && words[1].first < 140) {
                viewX = (words[1].first + words[1].second) / 2;
                viewLeft = words[1].first;
                barY = y0 + 5;
            }
        }
        if (!viewX) {
            std::fprintf(stderr, "view menu: no menu bar in the top %d rows of %u (%dx%d grabbed)\n", 100,
                window, grab->width, grab->height);
            return false;
        }
        kovra::test::xdotool(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                QString::number(*viewX), QString::number(*barY), QStringLiteral("click"),
                QStringLiteral("1") });
        std::optional<QRect> menu;
        const auto findMenu = [&] {
            const auto found = kovra::test::xdotool(display,
                { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                    QStringLiteral("kovra-desktop") });
            if (!found)
                return false;
            for (const auto& line :
                QString::fromStdString(*found).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
                const auto name = kovra::test::xdotool(display, { QStringLiteral("getwindowname"), line });
                const auto box = kovra::test::windowGeometry(display, line.toUInt());
                if (name && QString::fromStdString(*name).trimmed() == QStringLiteral("Kovra Desktop") && box
                    && box->height() < 400)
                    menu = box;
            }
            return menu.has_value();
        };
        pumpUntil(findMenu, 5s);
        if (!menu) {
            std::fprintf(stderr, "view menu: clicked %d,%d and no menu opened\n", *viewX, *barY);
            return false;
        }
        // Where the menu settled (it is mapped before it is placed).
        pumpUntil([] { return false; }, 500ms);
        findMenu();
        std::fprintf(stderr, "view menu: the menu is at %d,%d %dx%d\n", menu->x(), menu->y(), menu->width(),
            menu->height());
        // The menu opens under its title: another one is put away unchosen.
        const auto frame = kovra::test::windowGeometry(display, window);
        if (!frame || std::abs(menu->x() - (frame->x() + *viewLeft)) > 30) {
            kovra::test::xdotool(display,
                { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                    QString::number(*viewX), QString::number(*barY), QStringLiteral("click"),
                    QStringLiteral("1") });
            return false;
        }
        return kovra::test::xdotool(display,
            { QStringLiteral("mousemove"), QString::number(menu->x() + 40),
                QString::number(menu->y() + menu->height() - 12), QStringLiteral("click"),
                QStringLiteral("1") })
            .has_value();
    }
};

TEST_F(ViewerAppTeleportTest, AWindowOfTheHostOpensHereLiveTakesInputAndClosesByCommand)
{
    waitForHosts();
    if (HasFatalFailure())
        return;
    auto& host = *hosts_[0];
    const std::string hostDisplay = host.display->display();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(hostDisplay));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess wm, app;
    wm.setProcessEnvironment(env);
    wm.start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
    ASSERT_TRUE(wm.waitForStarted(5000)) << "needs openbox";
    kovra::test::waitForWindowManager(hostDisplay);
    app.setProcessEnvironment(env);
    // A still window with a text line: only what is typed into it changes its picture.
    app.start(QStringLiteral(KOVRA_TEST_WINDOW_PATH),
        { "--title", "Teleported", "--size", "400x300", "--editor", "--no-pattern" });
    struct Stops {
        QProcess& a;
        QProcess& b;
        ~Stops()
        {
            for (QProcess* p : { &a, &b }) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    } stops { app, wm };
    std::string appOutput;
    const auto appSaid = [&](const std::string& prefix) {
        appOutput += app.readAllStandardOutput().toStdString();
        return appOutput.rfind(prefix, 0) == 0 || appOutput.find("\n" + prefix) != std::string::npos;
    };
    ASSERT_TRUE(pumpUntil([&] { return appSaid("ready "); }, 15s)) << "kovra-test-window did not show";
    // The host lists only windows its window manager manages: the window manager has taken this one
    // (it starts with the test, and on a loaded machine takes a while to read its set-up).
    const uint32_t testWindow = uint32_t(std::stoul(appOutput.substr(appOutput.find("ready ") + 6)));
    const auto managedWindow = [&](uint32_t window) {
        xcb_connection_t* c = xcb_connect(hostDisplay.c_str(), nullptr);
        bool found = false;
        if (!xcb_connection_has_error(c)) {
            const char name[] = "_NET_CLIENT_LIST_STACKING";
            auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
            xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            if (atom && atom->atom != XCB_ATOM_NONE) {
                auto* list = xcb_get_property_reply(
                    c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
                if (list && list->format == 32) {
                    const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(list));
                    const int n = xcb_get_property_value_length(list) / 4;
                    found = std::find(ids, ids + n, window) != ids + n;
                }
                free(list);
            }
            free(atom);
        }
        xcb_disconnect(c);
        return found;
    };
    ASSERT_TRUE(pumpUntil([&] { return managedWindow(testWindow); }, 30s))
        << "openbox did not take kovra-test-window on the host's display";
    // The pattern is drawn above every managed window: it goes to the bottom.
    if (xcb_connection_t* c = xcb_connect(hostDisplay.c_str(), nullptr); !xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                auto* attrs
                    = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
                if (attrs && attrs->override_redirect) {
                    const uint32_t below = XCB_STACK_MODE_BELOW;
                    xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_STACK_MODE, &below);
                }
                free(attrs);
            }
            free(tree);
        }
        xcb_flush(c);
        xcb_disconnect(c);
    }

    pairWithEveryHost();
    if (HasFatalFailure())
        return;
    std::optional<std::vector<std::string>> alone;
    ASSERT_TRUE(pumpUntil([&] { return (alone = relayRoom(host)) && !alone->empty(); }, 60s));
    writeViewerSettings([](const auto& settings) {
        settings.setBool("viewer_native_seat", true);
        settings.remove("viewer.gatewayPort");
    });
    // A launcher's run: kovra-desktop with the link alone, no session open yet.
    const std::string display = viewerDisplay_->display();
    const QString link
        = QStringLiteral("kovradesktop://tarnwell?host=%1&bundle=kovra-test-window&title=Teleported")
              .arg(QString::fromLatin1(host.profile.device));
    viewer_ = kovra::test::startOn(display, QStringLiteral(KOVRA_DESKTOP_PATH), { link }, *viewerEnv_);
    // Titled "<app> · Teleported".
    const auto tornWindow
        = [&] { return kovra::test::windowMatching(display, QStringLiteral(" · Teleported$"), 0ms); };
    const auto torn = kovra::test::windowMatching(display, QStringLiteral(" · Teleported$"), 60s);
    ASSERT_TRUE(torn) << "the link opened no torn-off window\n" << viewerOutput();

    // Its picture is the test window's (green along its lower part).
    std::string grabbed;
    const auto showsTheTestWindow = [&](uint32_t window) {
        const auto grab = grabViewer(window);
        if (!grab || grab->height < 40)
            return false;
        int green = 0, total = 0;
        for (int y = grab->height / 2; y < grab->height; y += 4)
            for (int x = 0; x < grab->width; x += 4, ++total) {
                const uint8_t* p = grab->row(y) + size_t(x) * 4;
                green += p[1] > 100 && p[2] < 90 && p[0] < 90 ? 1 : 0;
            }
        grabbed = std::to_string(green) + " of " + std::to_string(total);
        return green > total / 8;
    };
    // The road's event first: the window's own track bound and its first frame drawn in the
    // torn-off window; only then is the picture read back from the screen.
    const std::string shown = "tarnwell: window " + std::to_string(testWindow) + " first frame shown";
    ASSERT_TRUE(pumpUntil([&] { return viewerOutput().find(shown) != std::string::npos; }, 60s))
        << "no frame of the remote window was drawn in the torn-off window\n"
        << viewerOutput();
    ASSERT_TRUE(pumpUntil([&] { return showsTheTestWindow(*torn); }, 15s))
        << "the torn-off window drew a frame but does not show the remote window (" << grabbed
        << " green)\n"
        << viewerOutput();

    // A click and typing land in the remote window; resizing asks for a new shape.
    const auto frame = kovra::test::windowGeometry(display, *torn);
    ASSERT_TRUE(frame);
    kovra::test::xdotool(
        display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*torn) });
    kovra::test::xdotool(display,
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*torn),
            QString::number(frame->width() / 2), QString::number(frame->height() * 3 / 4),
            QStringLiteral("click"), QStringLiteral("1") });
    EXPECT_TRUE(pumpUntil([&] { return appSaid("release "); }, 15s)) << "the click did not land\n"
                                                                     << appOutput;
    // The torn-off window's picture follows what the host draws in the window: the typed letters
    // show in its white text line (dark pixels among white ones) within 2.5 s of landing.
    const auto inkOnTheTextLine = [&](uint32_t window) {
        const auto grab = grabViewer(window);
        return grab ? kovra::test::inkOnWhiteRows(*grab) : -1;
    };
    const int inkBefore = inkOnTheTextLine(*torn);
    ASSERT_GE(inkBefore, 0) << "no grab of the torn-off window";
    kovra::test::xdotool(display,
        { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("ab") });
    EXPECT_TRUE(pumpUntil([&] { return appSaid("key "); }, 15s)) << "typing did not land\n" << appOutput;
    int inkAfter = inkBefore;
    EXPECT_TRUE(pumpUntil(
        [&] {
            inkAfter = inkOnTheTextLine(*torn);
            return inkAfter > inkBefore + 20;
        },
        2500ms))
        << "the typed letters reached the host's window but not its picture here (ink " << inkBefore
        << " then " << inkAfter << ")\n"
        << viewerOutput();
    kovra::test::xdotool(display,
        { QStringLiteral("windowsize"), QString::number(*torn), QStringLiteral("700"),
            QStringLiteral("500") });
    EXPECT_TRUE(pumpUntil(
        [&] {
            return viewerOutput().find("tarnwell: window") != std::string::npos
                && viewerOutput().find(" shaped — ") != std::string::npos;
        },
        20s))
        << "no shape answer after the resize";

    // A dialog over the remote window raises the banner and, while another window is in front,
    // the urgency hint.
    const auto sessionWindow = kovra::test::findWindow(display, QString::fromLatin1(host.profile.name), 30s);
    ASSERT_TRUE(sessionWindow);
    kovra::test::xdotool(display,
        { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*sessionWindow) });
    app.write("dialog\n");
    EXPECT_TRUE(
        pumpUntil([&] { return viewerOutput().find("tarnwell: attention — ") != std::string::npos; }, 20s))
        << "no alert for the dialog\n"
        << viewerOutput();
    EXPECT_TRUE(pumpUntil(
        [&] { return windowFacts(*torn).find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos; }, 10s))
        << windowFacts(*torn);

    // The state file lists it; a command file closes it.
    const QString dataHome = viewerEnv_->contains(QStringLiteral("XDG_DATA_HOME"))
        ? viewerEnv_->value(QStringLiteral("XDG_DATA_HOME"))
        : viewerEnv_->value(QStringLiteral("HOME")) + QStringLiteral("/.local/share");
    const QString support = dataHome + QStringLiteral("/KovraDesktop");
    QFile stateFile(support + QStringLiteral("/tarnwell-windows.json"));
    ASSERT_TRUE(stateFile.open(QIODevice::ReadOnly)) << stateFile.fileName().toStdString();
    const auto state = nlohmann::json::parse(stateFile.readAll().toStdString(), nullptr, false);
    ASSERT_TRUE(state.is_object() && state["windows"].size() == 1) << state.dump();
    EXPECT_EQ(state["windows"][0]["title"], "Teleported");
    EXPECT_EQ(state["windows"][0]["state"], "live");

    // The remote window closes: the window says so, counts down, and is listed as orphaned.
    app.kill();
    app.waitForFinished(5000);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return viewerOutput().find("is dead and was opened by hand this run; offering the way out, "
                                       "closing in 45s")
                != std::string::npos;
        },
        20s))
        << viewerOutput();
    stateFile.close();
    ASSERT_TRUE(stateFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(nlohmann::json::parse(stateFile.readAll().toStdString(), nullptr, false)["windows"][0]["state"],
        "orphaned");
    {
        QFile command(support + QStringLiteral("/tarnwell-command.json"));
        ASSERT_TRUE(command.open(QIODevice::WriteOnly));
        command.write(
            QByteArray::fromStdString(nlohmann::json { { "close", state["windows"][0]["id"] } }.dump()));
    }
    EXPECT_TRUE(pumpUntil(kovra::test::askedAtMostEvery(50ms, [&] { return !tornWindow(); }), 15s))
        << "the command file did not close the window\n"
        << viewerOutput();

    // A launcher made for the window with hostile characters in its names: the desktop's
    // applications folder lists it, its Exec runs kovra-desktop with the link and nothing else, and
    // running it (as a desktop does, without a shell) opens the window again.
    QProcess again;
    again.setProcessEnvironment(env);
    again.start(QStringLiteral(KOVRA_TEST_WINDOW_PATH), { "--title", "Teleported", "--size", "400x300" });
    struct StopAgain {
        QProcess& p;
        ~StopAgain()
        {
            p.kill();
            p.waitForFinished(5000);
        }
    } stopAgain { again };
    // The launcher asks for a window the host lists: the relaunched one, once its window manager
    // has taken it.
    std::string againOutput;
    ASSERT_TRUE(pumpUntil(
        [&] {
            againOutput += again.readAllStandardOutput().toStdString();
            return againOutput.find("ready ") != std::string::npos;
        },
        15s))
        << "kovra-test-window did not show again";
    const uint32_t againWindow = uint32_t(std::stoul(againOutput.substr(againOutput.find("ready ") + 6)));
    ASSERT_TRUE(pumpUntil([&] { return managedWindow(againWindow); }, 30s))
        << "openbox did not take the relaunched kovra-test-window";
    const QString viewerHomeDir = viewerEnv_->value(QStringLiteral("HOME"));
    kovra::viewer::teleport::LauncherPlaces places {
        (dataHome + QStringLiteral("/applications/kovra-desktop-windows")).toStdString(),
        (dataHome + QStringLiteral("/applications")).toStdString(), KOVRA_DESKTOP_PATH
    };
    const std::string marker = "/tmp/kovra-launcher-ran-" + std::to_string(::getpid());
    auto made = kovra::viewer::teleport::TarnwellLauncherMint::make(places, host.profile.device,
        "kovra-test-window", "Test\nExec=/bin/touch " + marker + " on " + host.profile.name,
        "Teleported $(touch " + marker + ") `touch " + marker + "` \"q\" 100%");
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(made));
    std::string execLine;
    for (const auto& item : std::filesystem::recursive_directory_iterator(places.applications)) {
        if (!item.is_regular_file())
            continue;
        std::ifstream in(item.path());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Exec="))
                execLine = line.substr(5);
    }
    ASSERT_FALSE(execLine.empty()) << "no entry in the applications folder";
    // The desktop's reading of Exec: unescape, split the quoted arguments, "%%" is "%".
    QStringList argv;
    {
        const std::string value = kovra::viewer::teleport::unescapeEntryValue(execLine);
        std::string arg;
        bool quoted = false, any = false;
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (quoted && c == '\\' && i + 1 < value.size())
                arg += value[++i];
            else if (c == '"')
                quoted = !quoted, any = true;
            else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%')
                arg += value[++i];
            else if (c == ' ' && !quoted) {
                if (any)
                    argv << QString::fromStdString(arg);
                arg.clear();
                any = false;
            } else
                arg += c, any = true;
        }
        if (any)
            argv << QString::fromStdString(arg);
    }
    ASSERT_EQ(argv.size(), 2) << execLine;
    EXPECT_EQ(argv[0], QStringLiteral(KOVRA_DESKTOP_PATH));
    EXPECT_TRUE(argv[1].startsWith(QStringLiteral("kovradesktop://tarnwell?host="))) << argv[1].toStdString();
    QProcess* launched = kovra::test::startOn(display, argv[0], { argv[1] }, *viewerEnv_);
    launched->waitForFinished(20000);
    delete launched;
    EXPECT_TRUE(pumpUntil(kovra::test::askedAtMostEvery(50ms, [&] { return tornWindow().has_value(); }), 60s))
        << "the launcher opened no window\n"
        << viewerOutput();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a name in the launcher ran a command";
    const auto listed = kovra::viewer::teleport::TarnwellLauncherMint::list(places);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].host, std::string(host.profile.device));
    EXPECT_FALSE(kovra::viewer::teleport::TarnwellLauncherMint::remove(places, listed[0]));
    EXPECT_TRUE(kovra::viewer::teleport::TarnwellLauncherMint::list(places).empty())
        << "removing left the launcher";

    // The window picker from the live session: the session window's View menu (its last entry)
    // shows the navigator over the picture; typing searches the host's windows and Return opens the
    // first one offered as a torn-off window; Escape puts the navigator away.
    {
        QFile command(support + QStringLiteral("/tarnwell-command.json"));
        ASSERT_TRUE(command.open(QIODevice::WriteOnly));
        command.write(QByteArrayLiteral("{\"close\": \"all\"}"));
    }
    ASSERT_TRUE(pumpUntil(kovra::test::askedAtMostEvery(50ms, [&] { return !tornWindow(); }), 15s))
        << "close all left the torn-off window";
    const size_t beforePicker = viewerOutput().size();
    // The session window itself (its pixels; the manager's frame around it holds none of them).
    const auto session = kovra::test::windowMatching(display,
        QStringLiteral("^") + QRegularExpression::escape(QString::fromLatin1(host.profile.name)), 30s);
    ASSERT_TRUE(session) << "no session window";
    EXPECT_TRUE(openViewMenuEntryLast(*session)) << "the View menu did not open";
    EXPECT_TRUE(pumpUntil(
        [&] {
            return viewerOutput().find("session surface: the window navigator is open", beforePicker)
                != std::string::npos;
        },
        15s))
        << "the View menu's Tarnwell entry opened no navigator\n"
        << viewerOutput().substr(beforePicker);
    pumpUntil([] { return false; }, 1500ms); // the roster's answer and the icons
    saveScreen("picker-open");
    kovra::test::xdotool(display,
        { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"),
            QStringLiteral("teleport") });
    pumpUntil([] { return false; }, 800ms);
    saveScreen("picker-search");
    kovra::test::xdotool(display, { QStringLiteral("key"), QStringLiteral("Return") });
    EXPECT_TRUE(pumpUntil(kovra::test::askedAtMostEvery(50ms, [&] { return tornWindow().has_value(); }), 60s))
        << "Return in the picker opened no torn-off window\n"
        << viewerOutput().substr(beforePicker);
    // The same window opened again right after it was closed comes live (a shape asked while it
    // closed once kept the host from ever sending it again).
    if (const auto picked = tornWindow()) {
        EXPECT_TRUE(pumpUntil([&] { return showsTheTestWindow(*picked); }, 60s))
            << "the picked window never showed the remote window (" << grabbed << " green)\n"
            << viewerOutput().substr(beforePicker);
    }
    saveScreen("picked-window");
    kovra::test::xdotool(
        display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(*session) });
    kovra::test::xdotool(display, { QStringLiteral("key"), QStringLiteral("Escape") });
    EXPECT_TRUE(pumpUntil(
        [&] {
            return viewerOutput().find("session surface: the window navigator is closed", beforePicker)
                != std::string::npos;
        },
        10s))
        << "Escape left the navigator open";

    // Quitting with the session open gives back control and leaves the room within the bound.
    ::kill(pid_t(viewer_->processId()), SIGTERM);
    ASSERT_TRUE(viewer_->waitForFinished(30000));
    EXPECT_NE(viewerOutput().find("quit: gave back control and left 1 session room(s)"), std::string::npos)
        << viewerOutput();
    EXPECT_TRUE(pumpUntil(
        [&] {
            auto now = relayRoom(host);
            return now && *now == *alone;
        },
        30s))
        << "the viewer stayed in the host's room";
    delete std::exchange(viewer_, nullptr);

    // The next launch brings the torn-off window back (it then looks for its session).
    QFile restoreFile(support + QStringLiteral("/tarnwell-restore.json"));
    restoreFile.open(QIODevice::ReadOnly);
    const std::string restoreText = restoreFile.readAll().toStdString();
    viewer_ = kovra::test::startOn(display, QStringLiteral(KOVRA_DESKTOP_PATH), {}, *viewerEnv_);
    EXPECT_TRUE(pumpUntil(kovra::test::askedAtMostEvery(50ms, [&] { return tornWindow().has_value(); }), 60s))
        << "no torn-off window after the relaunch (store: " << restoreText << ")\n"
        << viewerOutput();
    ::kill(pid_t(viewer_->processId()), SIGTERM);
    EXPECT_TRUE(viewer_->waitForFinished(30000));
    delete std::exchange(viewer_, nullptr);
}
#endif
