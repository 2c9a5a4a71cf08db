// Two computers on one home network with no internet: the host in a network namespace, the viewer
// in another, joined by a veth pair (192.168.77.10 and .20, a default route to a router that is not
// there), the pairing stand-in on the host's side. The person types the host's code into "Your
// Devices"; the first session rides the LAN leg and its link chip reads "Wired". The viewer's link
// goes for ten seconds, then the host's: the seat tells it within its bound, and once the link is
// back the picture is live with no card over it (in the native seat the host's screen is still
// through this computer's own cut, and the seat's trouble goes within 3 s of the link). The host is killed and started again: the session
// comes back with no press, and so it does when the host quits cleanly and is started again once
// the seat's back-off has grown (the seat sees the host answer again and does not wait it out). The
// person at the host then presses Disconnect on the viewer's row of its tray panel: the seat stays
// away until its person presses Reconnect. Once in the web seat and once in the native seat; in the
// native seat the host's person then switches window sharing on, an xedit window of the host (no
// _NET_WM_PID) is brought over, and what is typed into it shows in its picture here. A second case
// opens a web seat while the host's gateway does not answer (it rides a relay beside the pairing
// service) and sees its Reconnect take the LAN once the gateway answers. Root only (network
// namespaces); every packet stays on the pair.
#include "app/viewer/web/page_trouble.h"
#include "engine/admission/occupants.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "platform/linux/atspi_bus.h"
#include "support/async_wait.h"
#include "support/desktop_road.h"
#include "support/pattern_display.h"
#include "support/private_session_bus.h"
#include "support/process_tree.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"
#include "x_client.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kLanHostAddress = "192.168.77.10";
constexpr const char* kLanViewerAddress = "192.168.77.20";
constexpr const char* kLanBearer = "8b1f0c2e4d6a8b1f0c2e4d6a8b1f0c2e4d6a8b1f0c2e4d6a8b1f0c2e4d6a8b1f";
// The relay's media server, when a case has one: on the host's side of the pair, beside the pairing
// service that names it in its relay tokens. Test-only secret, never a product default.
constexpr int kRelayPort = 7890;
constexpr const char* kRelaySecret = "lan-road-relay-secret-for-this-case-only";
// The host's gateway, where the LAN leg (and the cable's) asks for its token and page.
constexpr const char* kGatewayPort = "7883";

bool lanRun(const QString& program, const QStringList& arguments, std::string* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    const bool ok = p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = p.readAll().toStdString();
    return ok;
}

double secondsSince(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

namespace atspi = kovra::platform::atspi;
constexpr uint32_t kPushButtonRole = 43; // the accessibility bus's push-button role

// Presses (the first action, as a screen reader's "press" does) the push button that shows in the
// program `pid` named `name` (with `prefix`, the first whose name starts so, "Disconnect all"
// aside); false when there is none; `looked` says what was seen. The program's tree is walked
// breadth-first from its root. A pop-up window (the tray panel) is not among the windows Qt lists
// under the root: a screen reader reaches it through its focus event; here its objects are found by
// their numbers, which Qt hands out one after another from 2^31. Both walks are bounded.
bool pressButtonOf(const atspi::Bus& bus, pid_t pid, const QString& name, bool prefix, std::string& looked)
{
    constexpr int kCall = 2000;
    const auto apps = atspi::firstArg(
        bus.call(atspi::registryBus, atspi::rootPath, atspi::accessibleIface, "GetChildren", {}, kCall));
    if (!apps) {
        looked = "the accessibility bus lists no programs";
        return false;
    }
    const auto matches = [&](const QString& named) {
        return prefix ? named.startsWith(name) && named != QStringLiteral("Disconnect all") : named == name;
    };
    const auto nameOf = [](const QDBusMessage& reply) {
        return atspi::propertyValue(reply).value_or(QVariant()).toString();
    };
    const auto pressIfShown = [&](const QString& where, const QString& path) {
        const auto role
            = atspi::firstArg(bus.call(where, path, atspi::accessibleIface, "GetRole", {}, kCall));
        const auto state
            = atspi::firstArg(bus.call(where, path, atspi::accessibleIface, "GetState", {}, kCall));
        if (!role || role->toUInt() != kPushButtonRole || !state
            || !atspi::hasState(atspi::stateBits(atspi::readUintArray(*state)), atspi::stateShowing))
            return false;
        return !atspi::failed(bus.call(where, path, atspi::actionIface, "DoAction", { 0 }, kCall));
    };
    looked = "no program of pid " + std::to_string(pid) + " on the accessibility bus";
    for (const auto& app : atspi::readObjectRefs(*apps, 64)) {
        if (bus.processOf(app.first) != int32_t(pid))
            continue;
        looked = "names there:";
        std::vector<std::pair<QString, QString>> queue { app };
        for (size_t i = 0; i < queue.size() && i < 5000; ++i) {
            const auto [where, path] = queue[i];
            const QString named = nameOf(bus.call(where, path, atspi::propertiesIface, "Get",
                { atspi::accessibleIface, QStringLiteral("Name") }, kCall));
            if (!named.isEmpty() && looked.size() < 1500)
                looked += " \"" + named.toStdString() + "\"";
            if (matches(named) && pressIfShown(where, path))
                return true;
            if (const auto children
                = atspi::firstArg(bus.call(where, path, atspi::accessibleIface, "GetChildren", {}, kCall)))
                for (const auto& child : atspi::readObjectRefs(*children, 500))
                    queue.push_back(child);
        }
        constexpr quint64 kFirst = quint64(1) << 31;
        constexpr int kObjects = 40000, kBatch = 400;
        for (int from = 0; from < kObjects; from += kBatch) {
            std::vector<std::pair<QString, QDBusPendingCall>> batch;
            for (int n = from; n < from + kBatch; ++n) {
                const QString path = QStringLiteral("/org/a11y/atspi/accessible/%1").arg(kFirst + quint64(n));
                batch.emplace_back(path,
                    bus.callAsync(app.first, path, atspi::propertiesIface, "Get",
                        { atspi::accessibleIface, QStringLiteral("Name") }, kCall));
            }
            for (auto& [path, call] : batch) {
                call.waitForFinished();
                if (matches(nameOf(call.reply())) && pressIfShown(app.first, path))
                    return true;
            }
        }
    }
    return false;
}

class LanRoadTest : public ::testing::TestWithParam<bool> {
protected:
    bool native() const { return GetParam(); }
    /// A relay beside the pairing service, and the LAN leg not answering until the case says so.
    virtual bool relayFirst() const { return false; }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        const QString tag = QString::number(::getpid() % 100000);
        hostNs_ = "kvlr-h" + tag;
        viewerNs_ = "kvlr-v" + tag;
        std::string error;
        if (!lanRun("ip", { "netns", "add", hostNs_ }, &error))
            GTEST_SKIP() << "network namespaces are not available here (" << error << ")";
        made_ = true;
        const QString a = "kvlra" + tag, b = "kvlrb" + tag;
        std::vector<QStringList> steps { { "netns", "add", viewerNs_ },
            { "link", "add", a, "type", "veth", "peer", "name", b }, { "link", "set", a, "netns", hostNs_ },
            { "link", "set", b, "netns", viewerNs_ }, { "-n", hostNs_, "link", "set", a, "name", "eth0" },
            { "-n", viewerNs_, "link", "set", b, "name", "eth0" },
            { "-n", hostNs_, "addr", "add", QString(kLanHostAddress) + "/24", "dev", "eth0" },
            { "-n", viewerNs_, "addr", "add", QString(kLanViewerAddress) + "/24", "dev", "eth0" } };
        for (const QString& ns : { hostNs_, viewerNs_ }) {
            steps.push_back({ "-n", ns, "link", "set", "lo", "up" });
            steps.push_back({ "-n", ns, "link", "set", "eth0", "up" });
            // The home router, which is not there: no internet beyond the pair.
            steps.push_back({ "-n", ns, "route", "add", "default", "via", "192.168.77.1" });
        }
        for (const QStringList& step : steps)
            if (!lanRun("ip", step, &error))
                GTEST_SKIP() << "no veth pair here (ip " << step.join(' ').toStdString() << ": " << error
                             << ")";

        const std::string cloud = std::string("http://") + kLanHostAddress + ":8443";
        auto common = [&](const kovra::platform::Defaults& s) {
            s.setString("cloud.defaultRelayUrl", "");
            s.setString("cloud.pairingBase", cloud);
            s.setBool("cloud.allowPlainForTests", true);
            s.setString("cloud.bearer", kLanBearer);
            // The relay leg's session page is the pairing service's own.
            s.setString("cloud.webViewerOrigin", cloud);
        };
        if (relayFirst() && !lanAnswers(false))
            GTEST_SKIP() << "no routing rule by port here (ip rule ipproto tcp dport)";
        const std::string relay = std::string("ws://") + kLanHostAddress + ":" + std::to_string(kRelayPort);
        // Each side in a namespace of its own takes the ports a person's computer takes.
        viewerHome_ = std::make_unique<kovra::test::TempHome>();
        viewerHome_->useProductPorts();
        {
            const auto s = kovra::platform::Defaults::standard();
            common(s);
            s.setString("device_id_v1", "e2e00001a4f0");
            s.setBool("viewer_native_seat", native());
            // The picture one to one in the full-screen window, to be matched with the host's screen.
            s.setString("kovra.pictureFit", "actual");
        }
        viewerEnv_ = QProcessEnvironment::systemEnvironment();
        viewerEnv_.insert("GST_REGISTRY", KOVRA_E2E_GST_REGISTRY);
        hostHome_ = std::make_unique<kovra::test::TempHome>();
        hostHome_->useProductPorts();
        {
            const auto s = kovra::platform::Defaults::standard();
            common(s);
            s.setString("device_id_v1", "1a4f00000e2e");
            // Window sharing off at the start: its person switches it on while the host runs.
            s.setBool("kovra.coherence.enabled", false);
            hostSettings_ = s.file();
            if (relayFirst())
                s.setString("cloud.defaultRelayUrl", relay);
        }
        hostEnv_ = QProcessEnvironment::systemEnvironment();
        hostEnv_.insert("GST_REGISTRY", KOVRA_E2E_GST_REGISTRY);
        // Both sides on one desktop bus of the case's own, their controls on its accessibility bus:
        // the host's panel and the seat's cards are pressed there.
        busHome_ = std::make_unique<QTemporaryDir>();
        bus_ = std::make_unique<kovra::test::PrivateSessionBus>(busHome_->path());
        ASSERT_FALSE(bus_->address().isEmpty()) << "no dbus-daemon or accessibility bus launcher";
        for (QProcessEnvironment* env : { &viewerEnv_, &hostEnv_ }) {
            env->insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
            env->insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
            env->remove("AT_SPI_BUS_ADDRESS");
        }

        // The pattern is the desktop's background: a window of the host shows above it.
        hostDisplay_ = std::make_unique<kovra::test::PatternDisplay>(640, 480, 30, false, false, true);
        viewerDisplay_ = std::make_unique<kovra::test::XvfbServer>(1280, 800);
        ASSERT_TRUE(hostDisplay_->ok() && viewerDisplay_->ok());
        wm_ = kovra::test::startWindowManagerOn(viewerDisplay_->display());
        // The host's desktop has a window manager and a tray (trayer) for the host's icon.
        hostWm_ = kovra::test::startWindowManagerOn(hostDisplay_->display());
        hostTray_ = kovra::test::startOn(hostDisplay_->display(), "trayer",
            { "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--transparent", "false", "--tint", "0x808080", "--SetDockType", "true" });
        ASSERT_TRUE(hostTray_ && hostTray_->waitForStarted(5000)) << "no trayer (Debian package trayer)";

        QProcessEnvironment cloudEnv = QProcessEnvironment::systemEnvironment();
        cloudEnv.insert("KOVRA_CLOUD_BEARER", kLanBearer);
        cloudEnv.insert("KOVRA_CLOUD_RELAY_SECRET", relayFirst() ? kRelaySecret : "unused-in-this-case");
        QStringList cloudArgs { "netns", "exec", hostNs_, KOVRA_CLOUD_PATH, "--bind", kLanHostAddress,
            "--port", "8443", "--plain", "--approve-pairings", "--state", hostHome_->path() + "/cloud.json" };
        if (relayFirst()) {
            // The relay leg's web seat loads the cloud's session page, the one the host serves.
            cloudArgs << "--relay-url" << QString::fromStdString(relay) << "--viewer-page"
                      << KOVRA_SOURCE_SHARE_DIR "/viewer.html";
            QProcessEnvironment relayEnv = QProcessEnvironment::systemEnvironment();
            relayEnv.insert("ZADIVUR_KEYS", QStringLiteral("kovrakey: ") + kRelaySecret);
            relay_ = kovra::test::startOn(hostDisplay_->display(), "ip",
                { "netns", "exec", hostNs_, ZADIVUR_SERVER_PATH, "--bind", kLanHostAddress, "--node-ip",
                    kLanHostAddress, "--port", QString::number(kRelayPort), "--rtc.tcp_port",
                    QString::number(kRelayPort + 2) },
                relayEnv);
        }
        cloud_ = kovra::test::startOn(hostDisplay_->display(), "ip", cloudArgs, cloudEnv);
        startHost();
    }

    void startHost()
    {
        hostApp_ = kovra::test::startOn(
            hostDisplay_->display(), "ip", { "netns", "exec", hostNs_, KOVRA_DESKTOP_PATH }, hostEnv_);
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr,
                "--- viewer ---\n%s\n--- host ---\n%s\n--- pairing service ---\n%s\n--- relay ---\n%s\n",
                out(viewerApp_).c_str(), (hostOut_ + out(hostApp_)).c_str(),
                cloud_ ? cloud_->readAll().constData() : "", relay_ ? relay_->readAll().constData() : "");
        for (QProcess** p : { &viewerApp_, &hostApp_, &cloud_, &relay_ })
            endWithChildren(*p);
        kovra::test::endProcess(hostWindow_);
        kovra::test::endProcess(hostTray_);
        kovra::test::endProcess(hostWm_);
        kovra::test::endProcess(wm_);
        viewerDisplay_.reset();
        hostDisplay_.reset();
        hostHome_.reset();
        viewerHome_.reset();
        a11y_.reset();
        bus_.reset();
        busHome_.reset();
        if (made_) {
            lanRun("ip", { "netns", "del", hostNs_ });
            lanRun("ip", { "netns", "del", viewerNs_ });
        }
    }

    static void endWithChildren(QProcess*& p)
    {
        if (!p)
            return;
        const auto below = kovra::test::descendantsOf(pid_t(p->processId()));
        kovra::test::endProcess(p);
        for (const pid_t child : below)
            ::kill(child, SIGKILL);
    }

    // kill -9 of the host; its media server ends with it (its parent-death signal).
    void killHost()
    {
        const pid_t pid = pid_t(hostApp_->processId());
        const auto below = kovra::test::descendantsOf(pid);
        ::kill(pid, SIGKILL);
        hostApp_->waitForFinished(10000);
        for (const pid_t child : below)
            ::kill(child, SIGKILL);
        delete std::exchange(hostApp_, nullptr);
    }

    std::string out(QProcess* p)
    {
        if (!p)
            return {};
        std::string& kept = p == viewerApp_ ? viewerOut_ : hostOutNow_;
        kept += p->readAll().toStdString();
        return kept;
    }
    size_t viewerMark() { return out(viewerApp_).size(); }
    bool viewerSaidSince(size_t from, const std::string& text)
    {
        const std::string all = out(viewerApp_);
        return all.size() > from && all.find(text, from) != std::string::npos;
    }
    bool waitViewer(size_t from, const std::string& text, std::chrono::milliseconds wait)
    {
        return pumpUntil([&] { return viewerSaidSince(from, text); }, wait);
    }

    // The host's pairing code, as it registered with the pairing service.
    std::string pairingCode()
    {
        std::string code;
        pumpUntil(
            [&] {
                const std::string all = out(hostApp_);
                const auto at = all.find("(pairing code ");
                if (at != std::string::npos && all.find(')', at) != std::string::npos)
                    code = all.substr(at + 14, all.find(')', at) - at - 14);
                return !code.empty();
            },
            90s);
        std::erase(code, '-');
        return code;
    }

    // The person types the code into the field of "Your Devices" and presses Return: the field is
    // the one wide white stretch on the window, found where two grabs in a row agree (the window
    // is laid out by then). A person whose typing went nowhere (the window still settling) types
    // it again: at most three times, each replacing what the field held.
    void typeCodeIntoYourDevices(const std::string& code)
    {
        const std::string display = viewerDisplay_->display();
        const auto devices = kovra::test::firstWindowWhere(
            display, [](const kovra::glass::WindowNames& n) { return n.title.find("Your Devices") == 0; },
            60s);
        ASSERT_TRUE(devices) << "no \"Your Devices\" window";
        const auto fieldNow = [&]() -> std::optional<QPoint> {
            const auto grab = kovra::glass::grabWindow(display, *devices);
            if (!grab)
                return std::nullopt;
            for (int y = 0; y < grab->height; y += 2) {
                int run = 0;
                for (int x = 0; x < grab->width; ++x) {
                    const uint8_t* px = grab->row(y) + size_t(x) * 4;
                    run = px[0] > 225 && px[1] > 225 && px[2] > 225 ? run + 1 : 0;
                    if (run == 300)
                        return QPoint(x - 150, y + 4);
                }
            }
            return std::nullopt;
        };
        const QString id = QString::number(*devices);
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<QPoint> field, before;
            pumpUntil(
                [&] {
                    before = std::exchange(field, fieldNow());
                    return field && before == field;
                },
                30s);
            ASSERT_TRUE(field) << "no text field on \"Your Devices\"";
            const size_t mark = viewerMark();
            ASSERT_TRUE(kovra::test::xdotool(display, { "windowactivate", "--sync", id }));
            ASSERT_TRUE(kovra::test::xdotool(display,
                { "mousemove", "--window", id, QString::number(field->x()), QString::number(field->y()),
                    "click", "1" }));
            ASSERT_TRUE(kovra::test::xdotool(display, { "key", "ctrl+a" }));
            ASSERT_TRUE(
                kovra::test::xdotool(display, { "type", "--delay", "40", QString::fromStdString(code) }));
            typedAt_ = std::chrono::steady_clock::now();
            ASSERT_TRUE(kovra::test::xdotool(display, { "key", "Return" }));
            // The pairing service approves by itself; the viewer says so once its poll hears it.
            if (waitViewer(mark, " paired; opening ", 20s))
                return;
        }
        FAIL() << "the typed code paired nothing";
    }

    // The host's picture on the viewer's screen, with nothing over it (a card over the picture
    // leaves too few of its tiles showing the host's frame).
    bool pictureLive(std::chrono::milliseconds wait)
    {
        const std::string display = viewerDisplay_->display();
        const auto match = kovra::test::matchHostPicture(
            hostDisplay_->display(), [&] { return kovra::glass::grabWindow(display, 0); },
            kovra::test::kCloseMatch, wait);
        last_ = match;
        return match.difference && *match.difference < kovra::test::kCloseMatch;
    }

    void saveScreen(const std::string& name, bool host = false)
    {
        const QString folder = qEnvironmentVariable("KOVRA_E2E_GRAB_DIR");
        if (folder.isEmpty())
            return;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(
            "DISPLAY", QString::fromStdString(host ? hostDisplay_->display() : viewerDisplay_->display()));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start("import", { "-window", "root", folder + "/lan-" + QString::fromStdString(name) + ".png" });
        p.waitForFinished(15000);
    }

    // Ink on the white text line of the test window shown here; -1 without a grab.
    int inkOnTheTextLine(uint32_t window)
    {
        const auto grab = kovra::glass::grabWindow(viewerDisplay_->display(), window);
        return grab ? kovra::test::inkOnWhiteRows(*grab) : -1;
    }

    // An older X program's window on the host (xedit: no _NET_WM_PID, its text in child windows of
    // its own), under the window manager there. Returns its X window once the manager took it.
    std::optional<uint32_t> startHostWindow()
    {
        const std::string display = hostDisplay_->display();
        hostWindow_ = kovra::test::startOn(display, "xedit", { "-geometry", "400x300+220+160" });
        std::optional<uint32_t> id;
        pumpUntil(
            [&] {
                const auto found
                    = kovra::test::xdotool(display, { "search", "--onlyvisible", "--class", "xedit" });
                if (found && !found->empty())
                    id = uint32_t(std::stoul(*found));
                return id.has_value();
            },
            15s);
        return id;
    }
    // Ink on the white rows of the host's own xedit (its text area); -1 without a grab.
    int inkOnTheHostWindow(uint32_t window)
    {
        const auto grab = kovra::glass::grabWindow(hostDisplay_->display(), window);
        return grab ? kovra::test::inkOnWhiteRows(*grab) : -1;
    }

    // The host's tray icon as trayer shows it: the centre of a small window of the host.
    std::optional<QPoint> hostTrayIcon()
    {
        const std::string display = hostDisplay_->display();
        const auto found
            = kovra::test::xdotool(display, { "search", "--onlyvisible", "--class", "kovra-desktop" });
        if (!found)
            return std::nullopt;
        for (const QString& line : QString::fromStdString(*found).split('\n', Qt::SkipEmptyParts))
            if (const auto frame = kovra::test::windowGeometry(display, line.toUInt()); frame
                && frame->width() >= 8 && frame->width() <= 64 && frame->height() >= 8
                && frame->height() <= 64)
                return frame->center();
        return std::nullopt;
    }

    // The accessibility bus of the case's desktop, found once.
    const atspi::Bus& accessibility()
    {
        if (!a11y_)
            a11y_ = std::make_unique<atspi::Bus>(bus_->address().toStdString());
        return *a11y_;
    }
    bool press(QProcess* program, const QString& name, bool prefix, std::chrono::milliseconds wait)
    {
        pressLooked_.clear();
        return pumpUntil(
            [&] {
                pressLooked_ = accessibility().reason();
                return accessibility().reason().empty()
                    && pressButtonOf(
                        accessibility(), pid_t(program->processId()), name, prefix, pressLooked_);
            },
            wait);
    }

    // This computer's link (the viewer's end of the pair), or the host's: down, or up again with
    // its way to the router back, as the network's own DHCP gives it again.
    bool link(bool up, bool hostSide = false)
    {
        const QString& ns = hostSide ? hostNs_ : viewerNs_;
        if (!lanRun("ip", { "-n", ns, "link", "set", "eth0", up ? "up" : "down" }))
            return false;
        return !up || lanRun("ip", { "-n", ns, "route", "replace", "default", "via", "192.168.77.1" });
    }

    // The host's gateway answers the viewer, or the viewer's own network refuses every connection
    // to it at once (a routing rule by port: the LAN and cable rungs do not answer). The rest of
    // the pair, the pairing service and the relay included, is untouched.
    bool lanAnswers(bool yes)
    {
        return lanRun("ip",
            { "-n", viewerNs_, "rule", yes ? "del" : "add", "ipproto", "tcp", "dport", kGatewayPort,
                "prohibit" });
    }

    // The person at the host presses Disconnect on the viewer's row of its tray panel, and closes
    // the panel (Escape) once the seat said it was disconnected; `name` names the case's grabs.
    void disconnectAtTheHost(const std::string& name)
    {
        std::optional<QPoint> icon;
        ASSERT_TRUE(pumpUntil([&] { return (icon = hostTrayIcon()).has_value(); }, 30s))
            << "trayer shows no icon of the host\n"
            << kovra::test::trayReport(hostDisplay_->display(), "kovra-desktop");
        ASSERT_TRUE(kovra::test::xdotool(hostDisplay_->display(),
            { "mousemove", QString::number(icon->x()), QString::number(icon->y()), "click", "1" }));
        const size_t before = viewerMark();
        saveScreen("host-panel-" + name, true);
        ASSERT_TRUE(press(hostApp_, QStringLiteral("Disconnect "), true, 30s))
            << "no Disconnect on the viewer's row of the host's \"Viewing this computer\" card ("
            << pressLooked_ << ")";
        ASSERT_TRUE(waitViewer(before, " disconnected this session.", 20s))
            << "the seat did not say the host disconnected the session";
        // Not before: a press over the accessibility bus clicks the button a moment later.
        kovra::test::xdotool(hostDisplay_->display(), { "key", "Escape" });
    }

    QString hostNs_, viewerNs_;
    bool made_ = false;
    std::unique_ptr<kovra::test::TempHome> viewerHome_, hostHome_;
    std::filesystem::path hostSettings_;
    QProcessEnvironment viewerEnv_, hostEnv_;
    std::unique_ptr<kovra::test::PatternDisplay> hostDisplay_;
    std::unique_ptr<kovra::test::XvfbServer> viewerDisplay_;
    QProcess *wm_ = nullptr, *cloud_ = nullptr, *hostApp_ = nullptr, *viewerApp_ = nullptr, *relay_ = nullptr;
    QProcess *hostWm_ = nullptr, *hostTray_ = nullptr, *hostWindow_ = nullptr;
    std::unique_ptr<QTemporaryDir> busHome_;
    std::unique_ptr<kovra::test::PrivateSessionBus> bus_;
    std::unique_ptr<atspi::Bus> a11y_;
    std::string pressLooked_;
    std::string viewerOut_, hostOut_, hostOutNow_;
    kovra::test::PictureMatch last_;
    std::chrono::steady_clock::time_point typedAt_;
};

TEST_P(LanRoadTest, PairedOnTheLanTheSessionRidesItAndHealsByItself)
{
    // How long the seat took to join again and show the picture once the host was back.
    double rejoinTook = 0;
    const std::string code = pairingCode();
    ASSERT_EQ(code.size(), 6u) << "the host registered no pairing code";
    viewerApp_ = kovra::test::startOn(viewerDisplay_->display(), "ip",
        { "netns", "exec", viewerNs_, KOVRA_DESKTOP_PATH, "--devices" }, viewerEnv_);
    {
        SCOPED_TRACE("the code typed into \"Your Devices\": the first session rides the LAN leg");
        typeCodeIntoYourDevices(code);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitViewer(0, "viewer: ladder ", 60s)) << "the viewer walked no connect ladder";
        ASSERT_TRUE(pictureLive(90s)) << "the host's picture never showed (" << last_.missed << ")";
        std::printf("[ timing   ] code entered to first picture: %.1f s\n", secondsSince(typedAt_));
        EXPECT_TRUE(viewerSaidSince(0, "viewer: ladder lan ANSWERED"))
            << "the first session after pairing did not ride the LAN leg";
        EXPECT_FALSE(viewerSaidSince(0, "viewer: ladder relay ANSWERED"))
            << "the first session after pairing rode the relay";
        saveScreen(std::string("first-") + (native() ? "native" : "web"));
    }
    {
        SCOPED_TRACE("the link chip names the wired home network as the desktop does, in either seat");
        EXPECT_TRUE(waitViewer(0, "viewer: link chip reads Wired (", 30s)) << "the chip never read Wired";
        for (const char* wrong : { "viewer: link chip reads Cable", "viewer: link chip reads Wi-Fi" })
            EXPECT_FALSE(viewerSaidSince(0, wrong))
                << "the chip once read \"" << wrong << "\" on a veth pair";
    }
    for (const bool hostSide : { false, true }) {
        // Whichever side's link goes: this computer's own, or the host's (this computer's link then
        // stays up with nothing answering on it).
        const std::string side = hostSide ? "the host's link" : "this computer's link";
        SCOPED_TRACE(side
            + " gone for ten seconds: the person is told, and the picture comes back with no card over it");
        const size_t before = viewerMark();
        // This computer's own cut with the host's screen still, as a person's often is: nothing of
        // the host's picture comes after the link is back, only what its machine answers.
        const bool still = native() && !hostSide;
        if (still) {
            // Not while the host moves the session to its better codec: that new track's
            // subscription, were it held up by the cut, would bring a picture after the link is back
            // and end the silence first, as it does not in a session past that move.
            if (viewerSaidSince(0, "h265 declaration ACKNOWLEDGED by the host")) {
                ASSERT_TRUE(waitViewer(0, "kovradec: first frame ", 30s))
                    << "the host's h265 picture never showed before the cut";
            }
            ASSERT_TRUE(hostDisplay_->holdStill(true));
        }
        auto moving = qScopeGuard([&] { hostDisplay_->holdStill(false); });
        ASSERT_TRUE(link(false, hostSide));
        const auto down = std::chrono::steady_clock::now();
        // The outage itself is what the case is about: ten seconds of it, as the person had. Meanwhile
        // the seat tells it within its own bound (the pill at 5 s of no picture), the native seat's
        // seconds counted from the last picture and its picture chip no longer green, and the link
        // chip keeps naming the link it had (a link that is down is no new road).
        const std::string told = native() ? "session surface: trouble " : "web seat: trouble ";
        std::optional<double> toldAfter;
        while (secondsSince(down) < 10) {
            pumpUntil([] { return false; }, 200ms);
            if (!toldAfter && viewerSaidSince(before, told))
                toldAfter = secondsSince(down);
        }
        // The frames already on their way show for up to a second or two after the cut; the native
        // seat's watch reads once a second and waits 2 s for the host's answer to its ping.
        EXPECT_TRUE(toldAfter && *toldAfter <= 8.5)
            << "the seat told the outage "
            << (toldAfter ? std::to_string(*toldAfter) + " s" : std::string("not at all"))
            << " into a 10 s outage of " << side << " (its bound: 5 s of no picture)";
        if (toldAfter)
            std::printf("[ timing   ] %s down to the seat's pill: %.1f s\n", side.c_str(), *toldAfter);
        for (const char* wrong : { "viewer: link chip reads Network (", "viewer: link chip reads Cable",
                 "viewer: link chip reads Wi-Fi" })
            EXPECT_FALSE(viewerSaidSince(before, wrong))
                << "the link chip named a road this computer does not have while " << side << " was down";
        if (native()) {
            EXPECT_TRUE(
                viewerSaidSince(before, "session bar: the picture chip says no picture is arriving from "))
                << "the picture chip stayed green while no picture came";
            // Its seconds count from the last picture: at least the time it took to tell it.
            const std::string said = out(viewerApp_);
            const size_t at = said.find("session surface: trouble pill ", before);
            EXPECT_NE(at, std::string::npos) << "the seat's first word of the outage was no pill";
            if (at != std::string::npos) {
                const std::string line = said.substr(at, said.find('\n', at) - at);
                const size_t dot = line.find(" · ");
                const int shown = dot == std::string::npos ? -1 : std::atoi(line.c_str() + dot + 3);
                EXPECT_GE(shown, 5) << "the pill's seconds do not count from the last picture: " << line;
            }
        }
        const size_t beforeUp = viewerMark();
        ASSERT_TRUE(link(true, hostSide));
        const auto up = std::chrono::steady_clock::now();
        if (still) {
            // The host's machine answers at once on the LAN: the seat takes that as the host
            // back, says the truth meanwhile (never that the host is not answering, nor a card),
            // and its trouble layer goes within a few seconds, not when the ping's answer comes
            // after the data channel's resend (5-6 s).
            const bool gone = waitViewer(beforeUp, "session surface: the trouble layer is gone", 20s);
            const double goneAfter = secondsSince(up);
            EXPECT_TRUE(gone && goneAfter <= 3.0)
                << "the trouble layer over a still host's picture went "
                << (gone ? std::to_string(goneAfter) + " s" : std::string("not in 20 s"))
                << " after this computer's link was back";
            std::printf(
                "[ timing   ] this computer's link back to no trouble layer, host screen still: %.1f s\n",
                goneAfter);
            EXPECT_FALSE(viewerSaidSince(beforeUp, "session surface: trouble card "))
                << "a card came over the picture after this computer's link was back";
            EXPECT_FALSE(viewerSaidSince(beforeUp, " is not answering"))
                << "the seat blamed the host after this computer's link was back";
            ASSERT_TRUE(hostDisplay_->holdStill(false));
        }
        EXPECT_TRUE(pictureLive(40s))
            << "no live picture without a card after " << side << " came back (" << last_.missed << ")";
        std::printf(
            "[ timing   ] %s back to a live picture with no card: %.1f s\n", side.c_str(), secondsSince(up));
        saveScreen(
            std::string(hostSide ? "host-link-healed-" : "link-healed-") + (native() ? "native" : "web"));
    }
    {
        SCOPED_TRACE("the host killed and started again: the session back with no press");
        const size_t before = viewerMark();
        hostOut_ += out(hostApp_);
        hostOutNow_.clear();
        killHost();
        const auto killed = std::chrono::steady_clock::now();
        // The web seat tells a host that is gone from this computer's network, and keeps trying.
        if (!native()) {
            EXPECT_TRUE(waitViewer(before, " is not answering\"; trying again by itself in ", 40s))
                << "the seat blamed the wrong side or stopped trying";
        } else {
            // The native seat says so on its card and walks its own back-off (a fresh join that
            // fails and the next one): the host stays away longer than the media client's quick
            // reconnect lasts.
            EXPECT_TRUE(waitViewer(before, "session surface: trouble card NOT ANSWERING: ", 40s))
                << "the seat's card did not say the host is not answering";
            EXPECT_TRUE(waitViewer(before, "tarnwell: reconnect attempt 2 ", 60s))
                << "the seat did not walk its back-off while the host was gone";
            // Away until the seat has walked its whole ladder with nothing of the host answering:
            // the pairing service's relay mint answers then with that service's own loopback.
            EXPECT_TRUE(pumpUntil(
                [&] {
                    return viewerSaidSince(before, "tarnwell: reladder for ")
                        || viewerSaidSince(before, "tarnwell: RELADDER for ");
                },
                120s))
                << "the seat never walked its ladder again while the host was gone";
            // The pairing service on the host's side answers the relay rung with its own loopback,
            // which names this computer, not the host: the seat never takes it up.
            EXPECT_FALSE(viewerSaidSince(before, " -> ws://127."))
                << "the seat moved to an address on this computer's own loopback while the host was gone";
        }
        // The session bar no longer says the picture is fine.
        EXPECT_TRUE(
            waitViewer(before, "session bar: the picture chip says no picture is arriving from ", 40s))
            << "the bar's picture chip kept its green while the host was gone";
        const size_t away = viewerMark();
        const double goneFor = secondsSince(killed);
        saveScreen(std::string("host-gone-") + (native() ? "native" : "web"));
        startHost();
        const auto restarted = std::chrono::steady_clock::now();
        EXPECT_TRUE(pictureLive(90s)) << "the session did not come back by itself (" << last_.missed << ")";
        rejoinTook = secondsSince(restarted);
        std::printf(
            "[ timing   ] host started again to a live picture with no press: %.1f s (host away %.1f s)\n",
            secondsSince(restarted), goneFor);
        EXPECT_TRUE(waitViewer(away, "session bar: the picture chip says the picture arrives from ", 20s))
            << "the bar's picture chip did not come back with the picture";
        if (native()) {
            // The join that brought the picture back rode the LAN leg, not an address the seat
            // took up while the host was gone.
            const std::string rejoined = "tarnwell: rejoined room for ";
            ASSERT_TRUE(waitViewer(away, rejoined, 20s)) << "the seat did not log its rejoin";
            const std::string said = out(viewerApp_);
            const size_t at = said.find(rejoined, away);
            const std::string line = said.substr(at, said.find('\n', at) - at);
            EXPECT_NE(line.find(std::string(" on ws://") + kLanHostAddress + ":"), std::string::npos)
                << "the first session after the host came back did not ride the LAN leg: " << line;
            // The seat's log says how long the picture was gone: at least as long as the host was.
            const std::string mark = "tarnwell: PICTURE BACK ";
            ASSERT_TRUE(waitViewer(before, mark, 20s)) << "the seat did not log the picture's return";
            const std::string all = out(viewerApp_);
            const size_t backAt = all.find(mark, before);
            const double logged = std::atof(all.c_str() + backAt + mark.size());
            // The line has one decimal: it may round down by half of the last place.
            EXPECT_GE(logged, goneFor - 0.05) << "the seat logged a shorter gap than the host was away";
            EXPECT_NE(all.substr(backAt, all.find('\n', backAt) - backAt).find("; the host stopped answering)"),
                std::string::npos)
                << "the picture-back line did not name a host that stopped answering";
            // From the host's return to its picture the card says it answers again, and stays: it
            // neither goes before the picture nor falls to a dropped link's words.
            EXPECT_TRUE(viewerSaidSince(away, "session surface: trouble card REJOINING: "))
                << "the card never said the host answers again";
            EXPECT_FALSE(viewerSaidSince(away, "trouble card RECONNECTING: Rebuilding the connection"))
                << "the card said the connection dropped and nothing changed on the host that was killed";
            const size_t gone = all.find("session surface: the trouble layer is gone", away);
            EXPECT_TRUE(gone == std::string::npos || gone > backAt)
                << "the card went before the picture was back";
        }
        saveScreen(std::string("host-back-") + (native() ? "native" : "web"));
    }
    {
        SCOPED_TRACE("the host quits cleanly and is started again: the seat comes back with no press");
        hostOut_ += out(hostApp_);
        hostOutNow_.clear();
        const pid_t pid = pid_t(hostApp_->processId());
        const auto below = kovra::test::descendantsOf(pid);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(hostApp_->waitForFinished(30000)) << "the host did not quit on SIGTERM";
        EXPECT_EQ(hostApp_->exitStatus(), QProcess::NormalExit) << "the host did not quit cleanly";
        for (const pid_t child : below)
            ::kill(child, SIGKILL);
        hostOut_ += hostApp_->readAll().toStdString();
        delete std::exchange(hostApp_, nullptr);
        const size_t away = viewerMark();
        const auto quit = std::chrono::steady_clock::now();
        if (native()) {
            EXPECT_TRUE(waitViewer(away, "session surface: trouble card ", 30s))
                << "the seat's card did not tell that the host went";
        }
        // Away until the seat's own back-off has grown, as it has after some minutes: the native
        // seat's sixth try waits 16 s (jittered), the web seat's page its fourth wait of 15 s. A
        // host back then is looked for on the LAN and joined at once, not when that wait ends.
        const std::string grown
            = native() ? "tarnwell: reconnect attempt 6 " : "trying again by itself in 15s";
        ASSERT_TRUE(waitViewer(away, grown, 150s))
            << "the seat's back-off never grew while the host was away";
        const size_t waiting = viewerMark();
        startHost();
        const auto restarted = std::chrono::steady_clock::now();
        EXPECT_TRUE(pictureLive(90s))
            << "the seat did not come back by itself after the host quit cleanly (" << last_.missed << ")";
        std::printf(
            "[ timing   ] host quit cleanly, away %.1f s until the seat's back-off grew, started again "
            "to a live picture with no press: %.1f s\n",
            std::chrono::duration<double>(restarted - quit).count(), secondsSince(restarted));
        rejoinTook = std::max(rejoinTook, secondsSince(restarted));
        EXPECT_TRUE(viewerSaidSince(waiting, std::string(" answers again at ") + kLanHostAddress + ":"))
            << "the seat waited out its back-off though the host answered again";
        saveScreen(std::string("host-quit-back-") + (native() ? "native" : "web"));
    }
    {
        SCOPED_TRACE("the person at the host disconnects the viewer from its tray panel: it stays away until "
                     "its person presses Reconnect");
        disconnectAtTheHost(native() ? "native" : "web");
        if (HasFatalFailure())
            return;
        const size_t ended = viewerMark();
        const auto disconnected = std::chrono::steady_clock::now();
        saveScreen(std::string("host-disconnected-") + (native() ? "native" : "web"));
        // Long enough for the seat's own back-off to have tried twice: the web page's first two waits;
        // the native seat's first try goes at once, so its waits before the second and third, at the
        // high end of its jitter. Then a join as long as the one that brought the picture back once the
        // host was started again.
        const double backOff = native()
            ? (kovra::ReconnectPolicy::delay(1) + kovra::ReconnectPolicy::delay(2))
                * kovra::ReconnectPolicy::jitterHigh
            : double(kovra::viewer::web::PageTrouble::healDelay(1)
                + kovra::viewer::web::PageTrouble::healDelay(2));
        const auto window = std::chrono::milliseconds(int64_t((backOff + rejoinTook) * 1000) + 1);
        EXPECT_FALSE(pictureLive(window)) << "the host's picture came back with no press here";
        for (const char* rejoin : { "viewer: session page joins again", "asked again by itself",
                 "tarnwell: reconnect attempt", "connection connected again", "viewer: ladder " })
            EXPECT_FALSE(viewerSaidSince(ended, rejoin)) << "the seat tried to join again by itself (\""
                                                         << rejoin << "\") after the host disconnected it";
        ASSERT_TRUE(press(viewerApp_, QStringLiteral("Reconnect"), false, 20s))
            << "no Reconnect on the seat's card (" << pressLooked_ << ")";
        const auto asked = std::chrono::steady_clock::now();
        // Measured: from the seat saying it was disconnected to its person's press, with no picture
        // and no try of its own meanwhile.
        std::printf("[ timing   ] stayed away for %.1f s after the host's Disconnect (watched for %.1f s)\n",
            std::chrono::duration<double>(asked - disconnected).count(), window.count() / 1000.0);
        EXPECT_TRUE(pictureLive(90s)) << "Reconnect did not bring the picture back (" << last_.missed << ")";
        std::printf("[ timing   ] Reconnect to a live picture: %.1f s\n", secondsSince(asked));
        if (native()) {
            // The log says what happened: the session the host ended, opened again by the press; and
            // the record's picture back after the press comes with the seat's, not before it.
            const std::string seat = "tarnwell: PICTURE BACK ", record = "viewer: PICTURE BACK ";
            ASSERT_TRUE(waitViewer(ended, seat, 20s)) << "the seat did not log the picture's return";
            ASSERT_TRUE(waitViewer(ended, record, 20s)) << "the session record did not log the picture's return";
            const std::string all = out(viewerApp_);
            const size_t seatAt = all.find(seat, ended), recordAt = all.find(record, ended);
            EXPECT_NE(all.substr(seatAt, all.find('\n', seatAt) - seatAt)
                          .find("; the session ended, and a press opened it again)"),
                std::string::npos)
                << "the picture-back line did not name the session the host ended";
            EXPECT_GT(recordAt, seatAt) << "the record logged the picture back before it was";
        }
        saveScreen(std::string("reconnected-") + (native() ? "native" : "web"));
    }
    if (native()) {
        SCOPED_TRACE(
            "window sharing switched on while the host runs; an older program's window brought over: "
            "titled as itself, its picture follows the typing");
        const auto remote = startHostWindow();
        ASSERT_TRUE(remote) << "xedit did not show on the host";
        const std::string display = viewerDisplay_->display();
        // What a launcher of that window runs: the link, handed to the running copy.
        const auto open = [&] {
            return kovra::test::startOn(display, "ip",
                { "netns", "exec", viewerNs_, KOVRA_DESKTOP_PATH,
                    "kovradesktop://tarnwell?host=1a4f00000e2e&bundle=xedit&title=xedit" },
                viewerEnv_);
        };
        // Asked while it is off, the host says so (and its leg's window side is made then).
        const size_t asked = viewerMark();
        QProcess* opener = open();
        const bool refused = waitViewer(asked, " has window teleport switched off", 60s);
        kovra::test::endProcess(opener);
        ASSERT_TRUE(refused) << "the host did not say its window sharing is off";
        // The person at the host ticks "Let paired devices bring a window from this computer" now.
        ASSERT_TRUE(kovra::platform::Defaults(hostSettings_).setBool("kovra.coherence.enabled", true));
        const size_t mark = viewerMark();
        opener = open();
        const std::string shown = "tarnwell: window " + std::to_string(*remote) + " first frame shown";
        const bool drawn = waitViewer(mark, shown, 90s);
        kovra::test::endProcess(opener);
        ASSERT_TRUE(drawn) << "the window of the host was not drawn in a window here";
        const auto torn = kovra::test::firstWindowWhere(
            display,
            [](const kovra::glass::WindowNames& n) { return n.title.find("xedit") != std::string::npos; },
            10s);
        ASSERT_TRUE(torn) << "no window here is titled as the host's window";
        saveScreen("brought-over");
        const auto frame = kovra::test::windowGeometry(display, *torn);
        ASSERT_TRUE(frame);
        const QString id = QString::number(*torn);
        // A click into its text, then typing, as the person here does.
        ASSERT_TRUE(kovra::test::xdotool(display, { "windowactivate", "--sync", id }));
        ASSERT_TRUE(kovra::test::xdotool(display,
            { "mousemove", "--window", id, QString::number(frame->width() / 2),
                QString::number(frame->height() * 3 / 4), "click", "1" }));
        const int before = inkOnTheTextLine(*torn), hostBefore = inkOnTheHostWindow(*remote);
        ASSERT_GE(before, 0) << "no grab of the window here";
        ASSERT_GE(hostBefore, 0) << "no grab of the host's window";
        ASSERT_TRUE(kovra::test::xdotool(display, { "type", "--delay", "80", "abc" }));
        ASSERT_TRUE(pumpUntil([&] { return inkOnTheHostWindow(*remote) > hostBefore + 20; }, 15s))
            << "the typing did not land in the host's window (the input was dropped)";
        const auto landed = std::chrono::steady_clock::now();
        EXPECT_EQ(out(hostApp_).find("is not in the tracker"), std::string::npos)
            << "the host dropped input after its window sharing was switched on";
        int after = before;
        EXPECT_TRUE(pumpUntil(
            [&] {
                after = inkOnTheTextLine(*torn);
                return after > before + 20;
            },
            2500ms))
            << "the keys reached the host's window, but its picture here did not show them (ink " << before
            << ", then " << after << ")";
        std::printf("[ timing   ] a brought-over window's change to its picture here: %.1f s\n",
            secondsSince(landed));
        saveScreen("brought-over-typed");
    }
}

INSTANTIATE_TEST_SUITE_P(, LanRoadTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "NativeSeat" : "WebSeat"; });

// The same pair with a relay beside the pairing service, and the host's gateway not answering the
// viewer when the session opens: the web seat rides the relay. Once the gateway answers, the
// person's Reconnect walks the ladder again and the session takes the LAN leg.
class LanRoadRelayFirstTest : public LanRoadTest {
protected:
    bool relayFirst() const override { return true; }
};

TEST_P(LanRoadRelayFirstTest, OpenedOnTheRelayTheSeatTakesTheLanOnceItAnswersAtReconnect)
{
    const std::string code = pairingCode();
    ASSERT_EQ(code.size(), 6u) << "the host registered no pairing code";
    viewerApp_ = kovra::test::startOn(viewerDisplay_->display(), "ip",
        { "netns", "exec", viewerNs_, KOVRA_DESKTOP_PATH, "--devices" }, viewerEnv_);
    {
        SCOPED_TRACE("the code typed while the host's gateway does not answer: the session rides the relay");
        typeCodeIntoYourDevices(code);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitViewer(0, "viewer: ladder relay ANSWERED", 60s))
            << "the session did not open on the relay";
        ASSERT_TRUE(pictureLive(90s)) << "the host's picture never showed (" << last_.missed << ")";
        EXPECT_FALSE(viewerSaidSince(0, "viewer: ladder lan ANSWERED"))
            << "the LAN leg answered while the host's gateway was kept away";
        saveScreen("relay-first-web");
    }
    {
        SCOPED_TRACE("the LAN answers now; the host disconnects the seat and its person presses Reconnect");
        ASSERT_TRUE(lanAnswers(true));
        disconnectAtTheHost("relay-first-web");
        if (HasFatalFailure())
            return;
        const size_t asked = viewerMark();
        ASSERT_TRUE(press(viewerApp_, QStringLiteral("Reconnect"), false, 20s))
            << "no Reconnect on the seat's card (" << pressLooked_ << ")";
        EXPECT_TRUE(waitViewer(asked, "viewer: ladder lan ANSWERED", 30s))
            << "the Reconnect did not walk the ladder again onto the LAN";
        EXPECT_TRUE(waitViewer(asked, "took the LAN leg (was relay)", 30s))
            << "the seat did not say it left the relay for the LAN";
        EXPECT_TRUE(pictureLive(90s)) << "Reconnect did not bring the picture back (" << last_.missed << ")";
        EXPECT_FALSE(viewerSaidSince(asked, "viewer: ladder relay ANSWERED"))
            << "the Reconnect stayed on the relay though the LAN answered";
        saveScreen("relay-first-reconnected-web");
    }
}

INSTANTIATE_TEST_SUITE_P(, LanRoadRelayFirstTest, ::testing::Values(false),
    [](const ::testing::TestParamInfo<bool>&) { return std::string("WebSeat"); });

} // namespace
