#include "two_computers.h"

#include "cloud_server.h"
#include "cloud_state.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "screen_looks.h"
#include "support/desktop_road.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/xvfb_server.h"
#include "viewer_demo_parts.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace kovra::scenes {
namespace {

constexpr const char* kDeviceA = "scene0000a0a";
constexpr const char* kDeviceB = "scene0000b0b";
constexpr const char* kDeviceNewcomer = "scene0000c0c";
// The mean difference under which B's window shows A's frame of the same counter (lossy video).
constexpr double kCloseMatch = 12.0;
constexpr const char* kGrantService = "com.kovradesktop.grants";

std::string randomHex()
{
    auto* random = QRandomGenerator::system();
    return QByteArray::number(random->generate64(), 16).rightJustified(16, '0').toStdString()
        + QByteArray::number(random->generate64(), 16).rightJustified(16, '0').toStdString();
}

// A child started by the scenes and ended by its pid: asked first, killed after `grace`.
struct Child {
    std::unique_ptr<QProcess> process;

    bool runs() const { return process && process->state() != QProcess::NotRunning; }
    qint64 pid() const { return runs() ? process->processId() : 0; }
    void end(std::chrono::milliseconds grace = 5s)
    {
        if (!process)
            return;
        if (runs()) {
            const pid_t pid = pid_t(process->processId());
            // What it started itself (a media server) goes too, should it outlive its parent.
            const auto below = test::descendantsOf(pid);
            ::kill(pid, SIGTERM);
            if (!process->waitForFinished(int(grace.count()))) {
                ::kill(pid, SIGKILL);
                process->waitForFinished(3000);
            }
            for (const pid_t child : below)
                if (test::processFacts(child))
                    ::kill(child, SIGKILL);
        }
        process.reset();
    }
};

QProcess* startProcess(Child& child, const QString& program, const QStringList& arguments,
    const QProcessEnvironment& env, QProcess::ProcessChannelMode channels = QProcess::MergedChannels)
{
    child.process = std::make_unique<QProcess>();
    child.process->setProgram(program);
    child.process->setArguments(arguments);
    child.process->setProcessEnvironment(env);
    child.process->setProcessChannelMode(channels);
    child.process->start();
    child.process->waitForStarted(10000);
    return child.process.get();
}

QProcessEnvironment onDisplay(const std::string& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// A program run to its end (at most `limit`) while this process's loop goes on; its output, none
// when it failed or took too long.
std::optional<std::string> runTool(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& env, std::chrono::milliseconds limit = 15s, const QByteArray& input = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    if (!p.waitForStarted(5000))
        return std::nullopt;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (p.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        p.waitForFinished(20);
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
}

struct XWindow {
    uint32_t id = 0;
    Area area;
    bool overrideRedirect = false;
};

// The mapped children of the root window (top-levels and the window manager's frames).
std::vector<XWindow> mappedTopLevels(const std::string& display)
{
    std::vector<XWindow> out;
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return out;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    if (auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                conn, xcb_get_window_attributes(conn, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                out.push_back({ children[i], { geometry->x, geometry->y, geometry->width, geometry->height },
                    bool(attributes->override_redirect) });
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
    }
    xcb_disconnect(conn);
    return out;
}

// The mapped windows below `top` of an icon's size, in screen coordinates.
std::vector<Area> iconSizedBelow(const std::string& display, uint32_t top)
{
    std::vector<Area> out;
    xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return out;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    std::vector<xcb_window_t> walk { top };
    for (size_t i = 0; i < walk.size() && i < 256; ++i) {
        auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, walk[i]), nullptr);
        if (!tree)
            continue;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int c = 0; c < xcb_query_tree_children_length(tree); ++c) {
            walk.push_back(children[c]);
            auto* attributes = xcb_get_window_attributes_reply(
                conn, xcb_get_window_attributes(conn, children[c]), nullptr);
            auto* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, children[c]), nullptr);
            auto* at = geometry ? xcb_translate_coordinates_reply(
                           conn, xcb_translate_coordinates(conn, children[c], root, 0, 0), nullptr)
                                : nullptr;
            if (attributes && geometry && at && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                && geometry->width >= 12 && geometry->width <= 64 && geometry->height >= 12
                && geometry->height <= 64)
                out.push_back({ at->dst_x, at->dst_y, geometry->width, geometry->height });
            std::free(attributes);
            std::free(geometry);
            std::free(at);
        }
        std::free(tree);
    }
    xcb_disconnect(conn);
    return out;
}

// The pattern's window covers the screen above every other (override-redirect): lowered to the
// bottom it is A's desktop picture, under the tray, the panel and the windows. Its id, none when it
// did not show within five seconds.
std::optional<uint32_t> patternAsBackground(const std::string& display, int width, int height)
{
    for (int look = 0; look < 50; ++look) {
        for (const XWindow& w : mappedTopLevels(display))
            if (w.overrideRedirect && w.area.width == width && w.area.height == height) {
                xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
                if (!conn || xcb_connection_has_error(conn)) {
                    if (conn)
                        xcb_disconnect(conn);
                    return std::nullopt;
                }
                const uint32_t below = XCB_STACK_MODE_BELOW;
                xcb_configure_window(conn, w.id, XCB_CONFIG_WINDOW_STACK_MODE, &below);
                std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); // delivered
                xcb_disconnect(conn);
                return w.id;
            }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// The accessibility bus of a session bus started on it (the toolkit's bridge joins it only once
// it runs); false when the session bus could not start it.
bool activateAccessibility(const QString& sessionBus)
{
    const auto answer = runTool(QStringLiteral("gdbus"),
        { QStringLiteral("call"), QStringLiteral("-a"), sessionBus, QStringLiteral("-d"),
            QStringLiteral("org.a11y.Bus"), QStringLiteral("-o"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("-m"), QStringLiteral("org.a11y.Bus.GetAddress") },
        QProcessEnvironment::systemEnvironment(), 10s);
    return answer && answer->find("unix:") != std::string::npos;
}

// A private session bus in `home` that can start the accessibility bus and nothing else (no
// keyring or other desktop service is started for the program on it); its address, empty when
// it could not start.
QString accessibleBus(Child& child, const QString& home, const std::string& display)
{
    const QString service = QStringLiteral("/usr/share/dbus-1/services/org.a11y.Bus.service");
    if (!QFile::exists(service) || QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        return {};
    const QString services = home + QStringLiteral("/dbus-services");
    QDir().mkpath(services);
    QFile::copy(service, services + QStringLiteral("/org.a11y.Bus.service"));
    QFile config(home + QStringLiteral("/dbus-session.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    config.write(QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen>"
        "<servicedir>%2</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .arg(home, services)
                     .toUtf8());
    config.close();
    QProcessEnvironment env = onDisplay(display);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    QProcess* bus = startProcess(child, QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
            QStringLiteral("--print-address=1") },
        env, QProcess::SeparateChannels);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!bus->canReadLine() && bus->state() != QProcess::NotRunning
        && std::chrono::steady_clock::now() < until)
        bus->waitForReadyRead(100);
    const QString address = QString::fromUtf8(bus->readLine()).trimmed();
    if (address.isEmpty() || !activateAccessibility(address)) {
        child.end();
        return {};
    }
    return address;
}

} // namespace

struct TwoComputers::Parts {
    std::string bearer = randomHex();
    std::string installKeyA = randomHex();
    QTemporaryDir cloudDir;
    std::unique_ptr<cloud::CloudServer> cloud;
    std::unique_ptr<test::PatternDisplay> displayA;
    std::unique_ptr<test::XvfbServer> displayB;
    std::unique_ptr<glass::ProgramHome> homeA, homeB, homeNewcomer;
    std::map<std::string, nlohmann::json> settingsNewcomer;
    Child newcomer;
    std::string logNewcomer;
    Child wmA, wmB, trayer, bus, keyringDaemon, programA, programB, busA, controlsBusBChild;
    std::string logA, logB;
    std::unique_ptr<QFile> fileA, fileB;
    uint16_t serverPortA = 0, gatewayPortA = 0, serverPortB = 0, gatewayPortB = 0;
    // A's cable leg (its media server's signal and ICE-TCP ports), which B's viewer knows too.
    uint16_t cablePortA = 0, cableRtcPortA = 0;
    QString busAddress;
    // Each program's session bus where its controls are shown to accessibility clients: A's own
    // (offering that alone), B's keyring bus or one of its own.
    QString controlsBusA, controlsBusB;

    Child& program(Computer who) { return who == Computer::A ? programA : programB; }
    std::string& log(Computer who) { return who == Computer::A ? logA : logB; }
    QFile* file(Computer who) { return who == Computer::A ? fileA.get() : fileB.get(); }
    glass::ProgramHome& home(Computer who) { return who == Computer::A ? *homeA : *homeB; }

    QProcessEnvironment environment(Computer who)
    {
        const std::string& display = who == Computer::A ? displayA->display() : displayB->display();
        QProcessEnvironment env = home(who).environment(display);
        env.insert(QStringLiteral("KOVRA_LAUNCH_QUIET"), QStringLiteral("1")); // in the tray at launch
        env.insert(QStringLiteral("GST_REGISTRY"), QStringLiteral(KOVRA_E2E_GST_REGISTRY));
        env.remove(QStringLiteral("KOVRA_CODEC"));
        env.remove(QStringLiteral("KOVRA_SIM_KEYCHAIN"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // The scenes find the controls they click through the toolkit's accessibility bridge.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        if (const QString& controls = who == Computer::A ? controlsBusA : controlsBusB; !controls.isEmpty())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), controls);
        if (who == Computer::A) {
            // The person's browser: the stand-in one, which hands the sign-in's redirect back.
            env.insert(QStringLiteral("KOVRA_BROWSER"), QStringLiteral(KOVRA_FAKE_BROWSER_PATH));
            env.insert(QStringLiteral("KOVRA_DESKTOP"), QStringLiteral(KOVRA_DESKTOP_PATH));
        }
        return env;
    }

    void readOutput(Computer who)
    {
        Child& child = program(who);
        if (!child.process)
            return;
        const QByteArray more = child.process->readAll();
        if (more.isEmpty())
            return;
        log(who) += more.toStdString();
        if (QFile* f = file(who)) {
            f->write(more);
            f->flush();
        }
    }
};

TwoComputers::TwoComputers()
    : TwoComputers(Options {})
{
}

TwoComputers::TwoComputers(Options options)
    : options_(options)
    , parts_(std::make_unique<Parts>())
{
}

TwoComputers::~TwoComputers()
{
    end();
}

std::optional<std::string> TwoComputers::lacking(const std::vector<std::string>& tools)
{
    std::string missing;
    for (const auto& tool : tools)
        if (QStandardPaths::findExecutable(QString::fromStdString(tool)).isEmpty())
            missing += (missing.empty() ? "" : ", ") + tool;
    if (missing.empty())
        return std::nullopt;
    return "needs " + missing + " (scripts/packages.txt lists their packages)";
}

bool TwoComputers::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        parts_->readOutput(Computer::A);
        parts_->readOutput(Computer::B);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(30ms);
    }
}

Step TwoComputers::bringUp()
{
    if (up_)
        return Step::done();
    if (auto why = lacking({ "Xvfb", "openbox", "xdotool" }))
        return Step::failed("bring-up", *why);
    Parts& p = *parts_;

    cloud::CloudSettings settings;
    settings.bearer = p.bearer;
    p.cloud
        = std::make_unique<cloud::CloudServer>(settings, (p.cloudDir.path() + "/cloud.json").toStdString());
    if (!p.cloud->listenPlain(QHostAddress::LocalHost, 0))
        return Step::failed("bring-up", "the cloud stand-in could not listen on loopback");
    const std::string origin = "127.0.0.1:" + std::to_string(p.cloud->port());

    // Every port a program listens on is its own and none is another's: the cable leg too, whose
    // standard ports another program on this machine may hold.
    std::vector<uint16_t> chosen;
    for (uint16_t* port : { &p.serverPortA, &p.gatewayPortA, &p.serverPortB, &p.gatewayPortB, &p.cablePortA,
             &p.cableRtcPortA }) {
        for (int attempt = 0; attempt < 20 && (*port == 0 || std::ranges::count(chosen, *port)); ++attempt)
            *port = glass::freeLoopbackPort();
        chosen.push_back(*port);
    }

    const std::map<std::string, nlohmann::json> cloudSettings { { "cloud.pairingBase", "http://" + origin },
        { "cloud.pairingSocketOrigin", "ws://" + origin }, { "cloud.accountBase", "http://" + origin },
        { "cloud.webViewerOrigin", "http://" + origin }, { "cloud.allowPlainForTests", true },
        { "cloud.bearer", p.bearer }, { "cloud.defaultRelayUrl", "" } };
    // Both ends of the cable agree on its ports, as on "cable.interfacePrefixes".
    auto cableSettings = cloudSettings;
    cableSettings.insert({ { "cable.serverPort", p.cablePortA }, { "cable.rtcTcpPort", p.cableRtcPortA } });
    auto settingsA = cableSettings;
    settingsA.insert({ { "device_id_v1", kDeviceA }, { "install_key_v1", p.installKeyA },
        { "host.serverPort", p.serverPortA }, { "host.gatewayPort", p.gatewayPortA },
        { "host.loopbackOnly", true },
        // A offers its windows to teleport (a viewer's window picker lists them).
        { "kovra.coherence.enabled", true },
        // A's person saw the "reachable from your phone" notice at an earlier launch; shown again
        // under the tray icon it would lie over the pairing request's Allow and Decline.
        { "autostartNoticeShown", true } });
    auto settingsB = cableSettings;
    // B views: it does not host (its own ports stay its own should it be asked to), it finds A's
    // gateway on loopback, and its sessions open windowed with the picture one to one.
    settingsB.insert(
        { { "device_id_v1", kDeviceB }, { "autostart2", false }, { "host.serverPort", p.serverPortB },
            { "host.gatewayPort", p.gatewayPortB }, { "host.loopbackOnly", true },
            { "viewer.loopbackOnly", true }, { "viewer.gatewayPort", p.gatewayPortA },
            { "viewer_fullscreen_default", false }, { "viewer_native_seat", true } });
    p.homeA = std::make_unique<glass::ProgramHome>(settingsA);
    p.homeB = std::make_unique<glass::ProgramHome>(settingsB);
    // The newcomer views as B does, from an install of its own.
    p.settingsNewcomer = settingsB;
    p.settingsNewcomer["device_id_v1"] = kDeviceNewcomer;
    // Its listeners' ports are its own too, not B's.
    for (const char* key : { "host.serverPort", "host.gatewayPort" }) {
        uint16_t port = 0;
        for (int attempt = 0; attempt < 20 && (port == 0 || std::ranges::count(chosen, port)); ++attempt)
            port = glass::freeLoopbackPort();
        chosen.push_back(port);
        p.settingsNewcomer[key] = port;
    }
    for (Computer who : { Computer::A, Computer::B }) {
        auto file = std::make_unique<QFile>(logFile(who));
        if (file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            (who == Computer::A ? p.fileA : p.fileB) = std::move(file);
    }

    p.displayA = std::make_unique<test::PatternDisplay>(options_.widthA, options_.heightA, 15);
    p.displayB = std::make_unique<test::XvfbServer>(options_.widthB, options_.heightB);
    if (!p.displayA->ok())
        return Step::failed("bring-up", "A's display (Xvfb with kovra-test-pattern) did not start");
    if (!p.displayB->ok())
        return Step::failed("bring-up", "B's display (Xvfb) did not start");
    screenWidthA_ = options_.widthA;
    screenHeightA_ = options_.heightA;
    const auto background = patternAsBackground(display(Computer::A), screenWidthA_, screenHeightA_);
    if (!background)
        return Step::failed("bring-up", "the test pattern showed no window on A's display");
    patternWindow_ = *background;
    startProcess(p.wmA, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") },
        onDisplay(display(Computer::A)), QProcess::ForwardedErrorChannel);
    startProcess(p.wmB, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") },
        onDisplay(display(Computer::B)), QProcess::ForwardedErrorChannel);

    // A's tray: trayer, a strip at the top right, as on a person's panel.
    if (auto why = lacking({ "trayer" })) {
        trayMissing_ = "no tray host on A: " + *why;
    } else {
        startProcess(p.trayer, QStringLiteral("trayer"),
            { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--transparent"),
                QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x808080"),
                QStringLiteral("--SetDockType"), QStringLiteral("true") },
            onDisplay(display(Computer::A)), QProcess::ForwardedErrorChannel);
        trayHost_ = waitFor(
            [&] {
                const auto found = xdotool(Computer::A,
                    { QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer") });
                return found && !found->empty();
            },
            10s);
        if (!trayHost_)
            trayMissing_ = "trayer started but showed no window on A's display";
    }

    // B's keyring: gnome-keyring in a private D-Bus session where it can run.
    if (!options_.gnomeKeyring) {
        keyringNote_ = "the owner-only file store (no keyring runs on B)";
    } else if (auto why = lacking({ "dbus-daemon", "gnome-keyring-daemon", "gdbus" })) {
        keyringNote_ = "the owner-only file store (" + *why + " for gnome-keyring)";
    } else {
        QProcessEnvironment env = p.homeB->environment(display(Computer::B));
        QProcess* bus = startProcess(p.bus, QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") },
            env, QProcess::SeparateChannels);
        waitFor([&] { return bus->canReadLine() || bus->state() == QProcess::NotRunning; }, 5s);
        p.busAddress = QString::fromUtf8(bus->readLine()).trimmed();
        if (p.busAddress.isEmpty()) {
            keyringNote_ = "the owner-only file store (no private D-Bus session could start)";
        } else {
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), p.busAddress);
            QProcess* daemon = startProcess(p.keyringDaemon, QStringLiteral("gnome-keyring-daemon"),
                { QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                    QStringLiteral("--components=secrets") },
                env, QProcess::SeparateChannels);
            daemon->write("scene-keyring-password");
            daemon->closeWriteChannel();
            const bool unlocked = waitFor(
                [&] {
                    const auto locked = runTool(QStringLiteral("gdbus"),
                        { QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                            QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                            QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                            QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked") },
                        env, 5s);
                    return locked && locked->find("false") != std::string::npos;
                },
                10s);
            if (unlocked) {
                keyring_ = Keyring::gnomeKeyring;
                keyringNote_ = "gnome-keyring in a private D-Bus session";
            } else {
                keyringNote_ = "the owner-only file store (gnome-keyring started but offered no unlocked "
                               "collection here)";
                p.keyringDaemon.end();
                p.bus.end();
                p.busAddress.clear();
            }
        }
    }
    p.controlsBusA = accessibleBus(p.busA, p.homeA->path(), display(Computer::A));
    p.controlsBusB = p.busAddress.isEmpty()
        ? accessibleBus(p.controlsBusBChild, p.homeB->path(), display(Computer::B))
        : p.busAddress;
    if (!p.controlsBusB.isEmpty())
        activateAccessibility(p.controlsBusB);
    up_ = true;
    return Step::done();
}

Step TwoComputers::startProgram(Computer who)
{
    Parts& p = *parts_;
    if (!up_)
        if (Step s = bringUp(); !s.ok())
            return s;
    if (p.program(who).runs())
        return Step::done();
    const std::string name = who == Computer::A ? "start A" : "start B";
    const size_t from = p.log(who).size();
    QProcessEnvironment env = p.environment(who);
    // What its windows show a person, read from its live widgets for the run's report.
    env.insert(QStringLiteral("KOVRA_SHOWN_TEXTS"), shownTextsFile(who));
    startProcess(p.program(who), QStringLiteral(KOVRA_DESKTOP_PATH), {}, env);
    if (!p.program(who).runs())
        return Step::failed(name, "kovra-desktop did not start");
    if (!waitForLog(who, "launch: Kovra Desktop", 60s, from))
        return Step::failed(name,
            running(who) ? "kovra-desktop did not launch within 60 s" : "kovra-desktop ended at launch");
    // A host registers with the cloud stand-in (under its name, which B's window is titled with).
    if (who == Computer::A
        && !waitForLog(who, "registerDevice: POST /register " + deviceId(who) + " -> 200", 60s, from))
        return Step::failed(name, "A did not register with the cloud stand-in within 60 s");
    return Step::done();
}

Step TwoComputers::startA()
{
    if (Step s = startProgram(Computer::A); !s.ok())
        return s;
    if (!waitFor([&] { return sharing(); }, 60s))
        return Step::failed("start A", "A did not start sharing (its media server and gateway) within 60 s");
    // As long as the launch itself may take: the tray embeds the icon once the program runs its loop.
    if (trayHost_ && !waitFor([&] { return trayIcon().has_value(); }, 60s))
        return Step::failed("start A", "A's icon did not appear in the tray within 60 s");
    // The window manager stacks the docked tray among its own windows, which may sit below the
    // picture: the picture goes to the bottom again.
    patternAsBackground(display(Computer::A), screenWidthA_, screenHeightA_);
    return Step::done();
}

Step TwoComputers::restartWith(Computer who, const std::map<std::string, nlohmann::json>& settings)
{
    Parts& p = *parts_;
    if (Step s = bringUp(); !s.ok())
        return s;
    if (who == Computer::B || p.program(Computer::B).runs())
        if (Step s = closeSessionOnB(); !s.ok())
            return s;
    p.readOutput(who);
    p.program(who).end(15s);
    p.home(who).set(settings);
    return who == Computer::A ? startA() : startB();
}

Step TwoComputers::startB()
{
    return startProgram(Computer::B);
}

bool TwoComputers::sharing() const
{
    return test::portAnswersOnLoopback(parts_->serverPortA)
        && test::portAnswersOnLoopback(parts_->gatewayPortA);
}

std::optional<Area> TwoComputers::trayIcon()
{
    if (!trayHost_)
        return std::nullopt;
    const auto ids = xdotool(
        Computer::A, { QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer") });
    if (!ids)
        return std::nullopt;
    for (const QString& id : QString::fromStdString(*ids).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto icons = iconSizedBelow(display(Computer::A), id.toUInt());
        for (const Area& icon : icons)
            if (icon.x > screenWidthA_ / 2 && icon.y < 64)
                return icon;
    }
    return std::nullopt;
}

std::optional<Area> TwoComputers::findPanel()
{
    for (const XWindow& w : mappedTopLevels(display(Computer::A)))
        if (w.overrideRedirect && w.area.width >= 250 && w.area.width <= 420 && w.area.height >= 150)
            return w.area;
    return std::nullopt;
}

Step TwoComputers::openPanel(Area* panel)
{
    if (!trayHost_)
        return Step::failed("open the panel", trayMissing_);
    if (const auto open = findPanel()) {
        if (panel)
            *panel = *open;
        return Step::done();
    }
    const auto icon = trayIcon();
    if (!icon)
        return Step::failed("open the panel", "A's icon is not in the tray");
    std::optional<Area> found;
    // A click the tray passed on before the icon took it is clicked again, as a person would. An
    // earlier click the app took late closes the panel again at once: that panel is opened again.
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        if (!click(Computer::A, icon->centerX(), icon->centerY()))
            return Step::failed("open the panel", "xdotool could not click A's display");
        if (!waitFor([&] { return (found = findPanel()).has_value(); }, 5s))
            continue;
        // The panel paints after it maps: wait for a picture with something in it.
        waitFor(
            [&] {
                const auto shot = grab(Computer::A, *found);
                return shot && sampledColours(*shot) > 8;
            },
            5s);
        found = findPanel();
    }
    if (!found)
        return Step::failed("open the panel",
            "a click on A's tray icon (" + std::to_string(icon->width) + "x" + std::to_string(icon->height)
                + " at " + std::to_string(icon->x) + "," + std::to_string(icon->y) + ") left no panel open");
    if (panel)
        *panel = *found;
    return Step::done();
}

Step TwoComputers::closePanel()
{
    if (!findPanel())
        return Step::done();
    for (int attempt = 0; attempt < 3; ++attempt) {
        click(Computer::A, 20, screenHeightA_ - 20);
        if (waitFor([&] { return !findPanel(); }, 3s))
            return Step::done();
    }
    return Step::failed("close the panel", "a click outside A's panel left it open");
}

Step TwoComputers::setSharing(bool on)
{
    if (sharing() == on)
        return Step::done();
    const std::string step = on ? "start sharing" : "stop sharing";
    Area panel;
    if (Step s = openPanel(&panel); !s.ok())
        return s;
    const auto shot = grab(Computer::A, panel);
    // The Start/Stop button: the first band filled edge to edge below the panel's header.
    const auto band
        = shot ? filledBand(*shot, 44, std::min(shot->height, 220), 30, shot->width - 30, 4) : std::nullopt;
    if (!band) {
        closePanel();
        return Step::failed(step, "no Start/Stop button was found in A's panel");
    }
    click(Computer::A, panel.x + band->x + band->width / 2, panel.y + band->y + band->height / 2);
    const bool changed = waitFor([&] { return sharing() == on; }, 30s);
    closePanel();
    if (!changed)
        return Step::failed(step,
            on ? "A's media server and gateway did not come up within 30 s"
               : "A's media server and gateway still answer after 30 s");
    return Step::done();
}

Step TwoComputers::readPairingLink(std::string* link, const std::string& png)
{
    if (auto why = lacking({ "zbarimg" }))
        return Step::failed("read A's QR code", *why);
    Area panel;
    if (Step s = openPanel(&panel); !s.ok())
        return s;
    std::optional<std::string> decoded;
    bool reopened = false;
    const QString file = home(Computer::B) + "/a-panel.png";
    waitFor(
        [&] {
            // A panel that closed under the grabs is opened again, as a person would.
            if (!findPanel()) {
                reopened = true;
                if (!openPanel(&panel).ok())
                    return false;
            }
            const auto shot = grab(Computer::A, panel);
            if (!shot || !glass::savePng(*shot, file))
                return false;
            decoded
                = runTool(QStringLiteral("zbarimg"), { QStringLiteral("--raw"), QStringLiteral("-q"), file },
                    QProcessEnvironment::systemEnvironment(), 10s);
            return decoded && !decoded->empty();
        },
        20s);
    if (!png.empty())
        QFile::copy(file, QString::fromStdString(png));
    closePanel();
    if (!decoded || decoded->empty()) {
        // The last grab stays where the person reading the failure can look at it.
        const QString kept = QDir::temp().filePath(
            QStringLiteral("kovra-scene-a-panel-%1.png").arg(QCoreApplication::applicationPid()));
        QFile::remove(kept);
        QFile::copy(file, kept);
        return Step::failed("read A's QR code",
            "zbarimg found no QR code in the grab of A's panel (" + std::to_string(panel.width) + "x"
                + std::to_string(panel.height) + " at " + std::to_string(panel.x) + ","
                + std::to_string(panel.y) + (reopened ? ", opened again after it closed" : "")
                + "); the last grab is " + kept.toStdString());
    }
    *link = *decoded;
    return Step::done();
}

Step TwoComputers::pairBWithA(const std::string& panelPng)
{
    if (paired_)
        return Step::done();
    for (Step s : { startA(), startB() })
        if (!s.ok())
            return s;
    std::string link;
    if (Step s = readPairingLink(&link, panelPng); !s.ok())
        return s;
    // The pair page the code points at hands its query and fragment (the secret never leaves the
    // phone or computer that read it) to the app's own link.
    const QUrl page(QString::fromStdString(link));
    if (!page.isValid() || !page.hasFragment() || !page.hasQuery())
        return Step::failed("pair", "A's QR code holds no pairing link: " + link);
    const QString appLink = QStringLiteral("kovradesktop://connect?") + page.query(QUrl::FullyEncoded)
        + QStringLiteral("#") + page.fragment(QUrl::FullyEncoded);
    const size_t from = logMark(Computer::B);
    const int itemsBefore = [&] {
        int n = 0;
        for (QDirIterator it(home(Computer::B), { QStringLiteral("*.item") }, QDir::Files | QDir::Hidden,
                 QDirIterator::Subdirectories);
             it.hasNext(); it.next())
            ++n;
        return n;
    }();
    pairingStarted_ = std::chrono::steady_clock::now();
    if (Step s = launchLink(Computer::B, appLink); !s.ok())
        return s;
    if (!waitForLog(Computer::B, "grant: redeemed " + deviceId(Computer::A), 30s, from))
        return Step::failed("pair", "B did not redeem A's pairing secret within 30 s");
    const auto& access = cloud().accessLog();
    if (std::find(access.begin(), access.end(), "POST /pair/redeem 200") == access.end())
        return Step::failed("pair", "the cloud stand-in saw no redemption");

    // The grant is kept in B's keyring.
    const bool kept = waitFor(
        [&] {
            if (keyring_ == Keyring::gnomeKeyring) {
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), parts_->busAddress);
                const auto items = runTool(QStringLiteral("gdbus"),
                    { QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                        QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                        QStringLiteral("org.freedesktop.Secret.Service.SearchItems"),
                        QStringLiteral("{'service': '%1'}").arg(QLatin1String(kGrantService)) },
                    env, 5s);
                return items && items->find("/org/freedesktop/secrets/collection/") != std::string::npos;
            }
            int n = 0;
            for (QDirIterator it(home(Computer::B), { QStringLiteral("*.item") }, QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
                 it.hasNext(); it.next())
                ++n;
            return n > itemsBefore;
        },
        10s);
    if (!kept)
        return Step::failed("pair", "B's keyring (" + keyringNote_ + ") holds no grant for A");
    if (log(Computer::B).find(link.substr(link.find("secret=") + 7)) != std::string::npos)
        return Step::failed("pair", "B's log holds A's pairing secret");
    paired_ = true;
    return Step::done();
}

std::optional<uint32_t> TwoComputers::sessionWindow()
{
    const std::string name = nameOfA();
    if (name.empty())
        return std::nullopt;
    return glass::windowNamed(display(Computer::B), name);
}

Step TwoComputers::openAOnB(uint32_t* window)
{
    if (const auto open = sessionWindow()) {
        if (window)
            *window = *open;
        return Step::done();
    }
    if (Step s = pairBWithA(); !s.ok())
        return s;
    sessionMarkA_ = logMark(Computer::A);
    // "Your Devices" on B; the person clicks A's tile, the first in the grid right of the sidebar.
    const size_t from = logMark(Computer::B);
    if (Step s = launchWith(Computer::B, { QStringLiteral("--devices") }); !s.ok())
        return s;
    const auto devices = findWindow(Computer::B, "Your Devices", 30s);
    if (!devices)
        return Step::failed("open A on B", "B showed no \"Your Devices\" window");
    // Where the tile sits is not known from outside: the click walks down the grid's first column
    // until B starts opening A.
    bool opening = false;
    for (int y = 50; y <= 420 && !opening; y += 15) {
        xdotool(Computer::B,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*devices),
                QStringLiteral("330"), QString::number(y), QStringLiteral("click"), QStringLiteral("1") });
        opening = waitForLog(Computer::B, "viewer: ladder", 2s, from);
    }
    if (!opening)
        return Step::failed("open A on B", "no click on B's \"Your Devices\" started opening A");
    std::optional<uint32_t> session;
    if (!waitFor([&] { return (session = sessionWindow()).has_value(); }, 90s))
        return Step::failed(
            "open A on B", "B opened no session window titled \"" + nameOfA() + "\" within 90 s");
    // The window takes A's screen one to one: sized to it plus what it keeps around the picture.
    std::smatch view;
    const std::regex viewSize("viewSize: session window shows ([0-9]+)x([0-9]+) px");
    std::string tail;
    if (waitFor(
            [&] {
                tail = log(Computer::B).substr(from);
                return std::regex_search(tail, view, viewSize);
            },
            30s)) {
        if (const auto opened = windowArea(Computer::B, *session)) {
            const int aroundX = opened->width - std::stoi(view[1].str());
            const int aroundY = opened->height - std::stoi(view[2].str());
            xdotool(Computer::B,
                { QStringLiteral("windowsize"), QString::number(*session),
                    QString::number(screenWidthA_ + std::max(aroundX, 0)),
                    QString::number(screenHeightA_ + std::max(aroundY, 0)) });
        }
    }
    // Grown where the manager placed it (under the pointer that clicked the tile), the window may
    // reach past B's screen, where no grab of the screen sees it: it goes to the screen's corner,
    // and is waited for there.
    xdotool(Computer::B,
        { QStringLiteral("windowmove"), QString::number(*session), QStringLiteral("0"),
            QStringLiteral("0") });
    waitFor(
        [&] {
            if (const auto now = sessionWindow())
                session = now;
            const auto area = windowArea(Computer::B, *session);
            return area && area->x >= 0 && area->y >= 0 && area->x + area->width <= options_.widthB
                && area->y + area->height <= options_.heightB;
        },
        10s);
    // What B's screen shows where the window is: the window's own pixels leave out a picture drawn
    // with GL in a window of its own inside it (the cable picture).
    const auto match = test::matchHostPicture(
        display(Computer::A),
        [&] {
            // Found again at every look: when the cable picture's GL view comes, Qt makes the window
            // anew, and the id found before names a window that is gone.
            if (const auto now = sessionWindow())
                session = now;
            const auto area = windowArea(Computer::B, *session);
            return area ? grab(Computer::B, *area) : grab(Computer::B, *session);
        },
        kCloseMatch, 90s);
    if (!match.difference || *match.difference >= kCloseMatch) {
        // Where the window was: one reaching past the screen cannot be grabbed.
        const auto area = windowArea(Computer::B, *session);
        const std::string where = area
            ? " (its picture area " + std::to_string(area->width) + "x" + std::to_string(area->height)
                + " at " + std::to_string(area->x) + "," + std::to_string(area->y) + " on a "
                + std::to_string(options_.widthB) + "x" + std::to_string(options_.heightB) + " screen)"
            : " (its place unknown)";
        return Step::failed("open A on B",
            (match.difference ? "B's session window differs from A's screen (mean difference "
                        + std::to_string(*match.difference) + ")"
                              : "B's session window never showed A's screen within 90 s")
                + where);
    }
    if (!firstPicture_)
        firstPicture_ = std::chrono::steady_clock::now();
    if (window)
        *window = *session;
    return Step::done();
}

bool TwoComputers::sessionOnLanLeg()
{
    return log(Computer::B).find("viewer: ladder lan ANSWERED") != std::string::npos;
}

Step TwoComputers::closeSessionOnB()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto session = sessionWindow();
        if (!session)
            break;
        test::askWindowManagerToClose(display(Computer::B), *session);
        waitFor([&] { return !sessionWindow(); }, 10s);
    }
    if (sessionWindow())
        return Step::failed("close the session", "B's session window on A stayed open");
    // B left A's room: A saw its viewer go.
    if (sessionMarkA_ && !waitForLog(Computer::A, "viewer left:", 20s, *sessionMarkA_))
        return Step::failed(
            "close the session", "A still counts B as its viewer 20 s after the window closed");
    sessionMarkA_.reset();
    return closeWindow(Computer::B, "Your Devices");
}

Step TwoComputers::closeWindow(Computer who, const std::string& title)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto window = glass::windowNamed(display(who), title);
        if (!window)
            return Step::done();
        test::askWindowManagerToClose(display(who), *window);
        waitFor([&] { return !glass::windowNamed(display(who), title); }, 5s);
    }
    return Step::failed("close \"" + title + "\"", "the window stayed open");
}

void TwoComputers::pause(std::chrono::milliseconds span)
{
    waitFor([] { return false; }, span);
}

Step TwoComputers::asTheyWere()
{
    if (!up_)
        return Step::done();
    if (sessionWindow())
        return Step::failed("clean end", "B's session window on A is still open");
    if (findPanel())
        return Step::failed("clean end", "A's panel is still open");
    for (const XWindow& w : mappedTopLevels(display(Computer::A)))
        if (w.overrideRedirect && w.id != patternWindow_ && w.area.width >= screenWidthA_ * 9 / 10
            && w.area.height >= screenHeightA_ * 9 / 10)
            return Step::failed("clean end", "a window covers A's screen");
    if (const auto shot = grab(Computer::A);
        !shot || shot->width != screenWidthA_ || shot->height != screenHeightA_)
        return Step::failed("clean end", "A's screen is not at its size any more");
    // A host that heals its LAN side (a restarted server, a rebound gateway) shares again within
    // seconds: only one that stays down has stopped sharing.
    if (running(Computer::A) && !waitFor([&] { return sharing(); }, 20s)) {
        const bool server = test::portAnswersOnLoopback(parts_->serverPortA);
        const bool gateway = test::portAnswersOnLoopback(parts_->gatewayPortA);
        // What A said last about its server, its gateway or its end, for the reason's own line.
        std::vector<std::string> said;
        std::istringstream lines(log(Computer::A));
        for (std::string line; std::getline(lines, line);)
            for (const char* word : { "server", "webviewer", "quit", "lan-", "ip-drift", "dormancy", "heal" })
                if (line.find(word) != std::string::npos) {
                    said.push_back(line);
                    break;
                }
        std::string last;
        for (size_t i = said.size() > 6 ? said.size() - 6 : 0; i < said.size(); ++i)
            last += "\n  " + said[i];
        return Step::failed("clean end",
            std::string("A no longer shares (its media server ") + (server ? "answers" : "does not answer")
                + ", its gateway " + (gateway ? "answers" : "does not answer") + " for 20 s; A "
                + (running(Computer::A) ? "still runs" : "has ended") + "); A's last words on them:" + last);
    }
    return Step::done();
}

const std::string& TwoComputers::display(Computer who) const
{
    static const std::string none;
    if (who == Computer::A)
        return parts_->displayA ? parts_->displayA->display() : none;
    return parts_->displayB ? parts_->displayB->display() : none;
}

std::optional<glass::WindowGrab> TwoComputers::grab(Computer who, uint32_t window) const
{
    return glass::grabWindow(display(who), window);
}

std::optional<glass::WindowGrab> TwoComputers::grab(Computer who, const Area& area) const
{
    auto screen = glass::grabWindow(display(who), 0);
    if (!screen || area.empty() || area.x < 0 || area.y < 0 || area.x + area.width > screen->width
        || area.y + area.height > screen->height)
        return std::nullopt;
    glass::WindowGrab part;
    part.width = area.width;
    part.height = area.height;
    part.bgra.resize(size_t(area.width) * size_t(area.height) * 4);
    for (int y = 0; y < area.height; ++y)
        std::memcpy(part.bgra.data() + size_t(y) * size_t(area.width) * 4,
            screen->row(area.y + y) + size_t(area.x) * 4, size_t(area.width) * 4);
    return part;
}

std::optional<Area> TwoComputers::windowArea(Computer who, uint32_t window) const
{
    // The window's own pixels on the screen (what a grab of it holds), without the manager's frame.
    xcb_connection_t* conn = xcb_connect(display(who).c_str(), nullptr);
    if (!conn || xcb_connection_has_error(conn)) {
        if (conn)
            xcb_disconnect(conn);
        return std::nullopt;
    }
    std::optional<Area> area;
    auto* size = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    auto* at = size ? xcb_translate_coordinates_reply(
                   conn, xcb_translate_coordinates(conn, window, size->root, 0, 0), nullptr)
                    : nullptr;
    if (size && at)
        area = Area { at->dst_x, at->dst_y, size->width, size->height };
    std::free(at);
    std::free(size);
    xcb_disconnect(conn);
    return area;
}

std::optional<uint32_t> TwoComputers::findWindow(
    Computer who, const std::string& title, std::chrono::milliseconds wait)
{
    std::optional<uint32_t> found;
    waitFor([&] { return (found = glass::windowNamed(display(who), title)).has_value(); }, wait);
    return found;
}

std::optional<std::string> TwoComputers::xdotool(Computer who, const QStringList& arguments) const
{
    return test::xdotool(display(who), arguments);
}

bool TwoComputers::click(Computer who, int x, int y, int button) const
{
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    return xdotool(who, { QStringLiteral("mousemove"), QString::number(x), QString::number(y) })
        && xdotool(who, { QStringLiteral("click"), QString::number(button) });
}

Step TwoComputers::launchLink(Computer who, const QString& link)
{
    return launchWith(who, { link });
}

Step TwoComputers::launchWith(Computer who, const QStringList& arguments)
{
    const std::string step = std::string("hand ") + (who == Computer::A ? "A" : "B") + " "
        + arguments.join(QLatin1Char(' ')).left(40).toStdString();
    if (!running(who))
        return Step::failed(step, "its kovra-desktop does not run");
    QProcess second;
    second.setProcessEnvironment(parts_->environment(who));
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(KOVRA_DESKTOP_PATH), arguments);
    if (!waitFor([&] { return second.state() == QProcess::NotRunning; }, 30s)) {
        second.kill();
        second.waitForFinished(3000);
        return Step::failed(step, "the second launch did not end within 30 s");
    }
    if (second.exitStatus() != QProcess::NormalExit || second.exitCode() != 0)
        return Step::failed(step,
            "the second launch ended with status " + std::to_string(second.exitCode()) + ": "
                + second.readAll().trimmed().toStdString());
    return Step::done();
}

std::string TwoComputers::log(Computer who)
{
    parts_->readOutput(who);
    return parts_->log(who);
}

bool TwoComputers::waitForLog(
    Computer who, const std::string& text, std::chrono::milliseconds limit, size_t from)
{
    return waitFor([&] { return parts_->log(who).find(text, from) != std::string::npos; }, limit);
}

bool TwoComputers::running(Computer who) const
{
    return parts_->program(who).runs();
}

std::string TwoComputers::deviceId(Computer who) const
{
    return who == Computer::A ? kDeviceA : kDeviceB;
}

QString TwoComputers::sessionBus(Computer who) const
{
    return who == Computer::A ? parts_->controlsBusA : parts_->controlsBusB;
}

QString TwoComputers::home(Computer who) const
{
    const auto& home = who == Computer::A ? parts_->homeA : parts_->homeB;
    return home ? home->path() : QString();
}

QString TwoComputers::logFile(Computer who) const
{
    const QString name = who == Computer::A ? QStringLiteral("/a-kovra-desktop.log")
                                            : QStringLiteral("/b-kovra-desktop.log");
    return (options_.logFolder.empty() ? home(who) : QString::fromStdString(options_.logFolder)) + name;
}

QString TwoComputers::shownTextsFile(Computer who) const
{
    const QString name = who == Computer::A ? QStringLiteral("/a-shown-texts.jsonl")
                                            : QStringLiteral("/b-shown-texts.jsonl");
    return (options_.logFolder.empty() ? home(who) : QString::fromStdString(options_.logFolder)) + name;
}

QStringList TwoComputers::shownTextFaults(int* read) const
{
    QStringList wrong;
    for (const Computer who : { Computer::A, Computer::B }) {
        QFile in(shownTextsFile(who));
        if (!in.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : in.readAll().split('\n')) {
            const QJsonObject shown = QJsonDocument::fromJson(line).object();
            if (shown.isEmpty())
                continue;
            if (read)
                ++*read;
            const QString head = QString::fromLatin1(who == Computer::A ? "A " : "B ")
                + shown.value("where").toString() + QStringLiteral(": \"") + shown.value("text").toString()
                + QStringLiteral("\" ");
            QStringList words;
            for (const auto& word : shown.value("foreign").toArray())
                words.append(word.toString());
            if (!words.isEmpty())
                wrong.append(head + QStringLiteral("says ") + words.join(QStringLiteral(", ")));
            if (shown.value("cut").toBool())
                wrong.append(head + QStringLiteral("is cut off"));
        }
    }
    wrong.removeDuplicates();
    return wrong;
}

std::string TwoComputers::nameOfA() const
{
    if (!parts_->cloud)
        return {};
    const auto* record = parts_->cloud->state().device(kDeviceA);
    return record ? record->name : std::string();
}

cloud::CloudServer& TwoComputers::cloud()
{
    return *parts_->cloud;
}

Step TwoComputers::startNewcomer(const QStringList& arguments)
{
    if (Step s = bringUp(); !s.ok())
        return s;
    Parts& p = *parts_;
    endNewcomer();
    if (!p.homeNewcomer)
        p.homeNewcomer = std::make_unique<glass::ProgramHome>(p.settingsNewcomer);
    QProcessEnvironment env = p.homeNewcomer->environment(display(Computer::B));
    env.insert(QStringLiteral("GST_REGISTRY"), QStringLiteral(KOVRA_E2E_GST_REGISTRY));
    env.remove(QStringLiteral("KOVRA_CODEC"));
    env.remove(QStringLiteral("KOVRA_SIM_KEYCHAIN"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    p.logNewcomer.clear();
    startProcess(p.newcomer, QStringLiteral(KOVRA_DESKTOP_PATH), arguments, env);
    if (!p.newcomer.runs())
        return Step::failed("start the newcomer", "kovra-desktop did not start");
    return Step::done();
}

bool TwoComputers::newcomerRuns() const
{
    return parts_->newcomer.runs();
}

std::string TwoComputers::newcomerLog()
{
    Parts& p = *parts_;
    if (p.newcomer.process)
        p.logNewcomer += p.newcomer.process->readAll().toStdString();
    return p.logNewcomer;
}

qint64 TwoComputers::programPid(Computer who) const
{
    return parts_->program(who).pid();
}

std::optional<int> TwoComputers::newcomerEnded(std::chrono::milliseconds limit)
{
    Parts& p = *parts_;
    if (!p.newcomer.process)
        return std::nullopt;
    if (!waitFor([&] { return !p.newcomer.runs(); }, limit))
        return std::nullopt;
    newcomerLog();
    return p.newcomer.process->exitCode();
}

void TwoComputers::endNewcomer()
{
    newcomerLog();
    parts_->newcomer.end(10s);
}

void TwoComputers::end()
{
    Parts& p = *parts_;
    endNewcomer();
    for (Computer who : { Computer::B, Computer::A }) {
        p.readOutput(who);
        p.program(who).end(15s);
    }
    for (Child* child :
        { &p.keyringDaemon, &p.bus, &p.controlsBusBChild, &p.busA, &p.trayer, &p.wmB, &p.wmA })
        child->end();
    p.controlsBusA.clear();
    p.controlsBusB.clear();
    p.displayB.reset();
    p.displayA.reset();
    p.cloud.reset();
    up_ = false;
    paired_ = false;
}

} // namespace kovra::scenes
