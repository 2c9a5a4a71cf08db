#include "viewer_app_demo.h"

#include "cloud_server.h"
#include "cloud_state.h"
#include "frame_stamp.h"
#include "glass_figures.h"
#include "helper_programs.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "run_task.h"
#include "stamp_painter.h"
#include "viewer_demo_parts.h"
#include "x_client.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace kovra::glass {
namespace {

constexpr const char* kDemoHostId = "demo0000h0st";
constexpr const char* kDemoHostName = "Demo host"; // until the host registers its own name
constexpr const char* kDemoCode = "DEMXK7";

std::string randomHex()
{
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString()
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
}

// One xdotool command on a display; false when it failed.
bool xdotool(const std::string& display, const QStringList& arguments)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    run.setProcessEnvironment(env);
    run.start("xdotool", arguments);
    return run.waitForFinished(10000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

// Asks the window manager to close `window`, as a task bar's close does (from a pager, at no
// particular time).
bool closeWindow(const std::string& display, uint32_t window)
{
    return kovra::glass::sendClientMessage(
        display, window, "_NET_CLOSE_WINDOW", {}, { XCB_CURRENT_TIME, 2, 0, 0 }, true);
}

} // namespace

int runViewerAppDemo(
    const ViewerAppDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted)
{
    const auto fail = [&](const std::string& message) {
        std::fprintf(err, "kovra-demo: %s\n", message.c_str());
        std::fflush(err);
        return 1;
    };
    const QString desktop = helperProgram("kovra-desktop", KOVRA_DESKTOP_PATH);
    if (desktop.isEmpty())
        return fail("kovra-desktop is not built");

    // The relay media server, and the cloud in this process: pairing, relay tokens and the web
    // viewer's session page.
    ServerChild relay(helperProgram("zadivur-server", ZADIVUR_SERVER_PATH));
    if (!relay.start())
        return fail("the relay media server did not start: " + relay.error());
    QTemporaryDir cloudDir;
    const std::string bearer = randomHex();
    const std::string installKey = randomHex();
    cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = bearer;
    cloudSettings.relayUrl = relay.url();
    cloudSettings.relayKey = ServerChild::apiKey();
    cloudSettings.relaySecret = relay.secret();
    cloudSettings.webViewerPage = KOVRA_SOURCE_SHARE_DIR "/viewer.html";
    cloud::CloudServer cloudServer(cloudSettings, (cloudDir.path() + "/cloud.json").toStdString());
    if (!cloudServer.listenPlain(QHostAddress::LocalHost, 0))
        return fail("the pairing service could not listen on loopback");
    cloud::DeviceRecord record;
    record.deviceId = kDemoHostId;
    record.installKey = installKey;
    record.name = kDemoHostName;
    record.platform = "linux";
    cloudServer.state().registerDevice(record);
    cloudServer.offerPairingCode(kDemoCode, kDemoHostId);
    const std::string cloudBase = "http://127.0.0.1:" + std::to_string(cloudServer.port());

    const uint16_t serverPort = freeLoopbackPort();
    uint16_t gatewayPort = freeLoopbackPort();
    while (gatewayPort == serverPort)
        gatewayPort = freeLoopbackPort();
    const ProgramHome hostHome({ { "device_id_v1", kDemoHostId }, { "install_key_v1", installKey },
        { "host.serverPort", serverPort }, { "host.gatewayPort", gatewayPort }, { "host.loopbackOnly", true },
        { "cloud.pairingBase", cloudBase }, { "cloud.allowPlainForTests", true }, { "cloud.bearer", bearer },
        { "cloud.defaultRelayUrl", relay.url() } });
    const ProgramHome viewerHome({ { "device_id_v1", "demo00view3r" }, { "cloud.pairingBase", cloudBase },
        { "cloud.webViewerOrigin", cloudBase }, { "cloud.allowPlainForTests", true },
        { "cloud.bearer", bearer }, { "cloud.defaultRelayUrl", relay.url() }, { "viewer.loopbackOnly", true },
        { "viewer.gatewayPort", gatewayPort }, { "viewer_fullscreen_default", false },
        { "viewer_native_seat", true } });

    const QString viewerLog = viewerLogPath(viewerHome.path());
    // The viewer's log beside the grabs (its home goes with the demo).
    const auto keepLog = [&] {
        const QString kept = args.stem + "-viewer.log";
        QFile::remove(kept);
        QFile::copy(viewerLog, kept);
    };
    XvfbDisplay hostX, viewerX;
    if (!hostX.start(args.width, args.height))
        return fail(hostX.error());
    if (!viewerX.start(args.width + 320, args.height + 240))
        return fail(viewerX.error());
    Child viewerWm, host;
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(viewerX.display()));
        viewerWm.process.setProcessEnvironment(env);
        viewerWm.process.start("openbox", { "--sm-disable" });
    }
    PatternProgram pattern(helperProgram("kovra-test-pattern", KOVRA_TEST_PATTERN_PATH));
    if (!pattern.start(hostX.display(), args.fps))
        return fail(pattern.error());
    StampPainter stamps;
    if (!stamps.start(hostX.display(), args.fps))
        return fail(stamps.error());
    std::fprintf(out,
        "kovra-demo: host display %s (%dx%d, pattern and stamps at %d fps), viewer display %s\n",
        hostX.display().c_str(), args.width, args.height, args.fps, viewerX.display().c_str());

    // H.264: what the web seat's page decodes.
    QProcessEnvironment hostEnv = hostHome.environment(hostX.display());
    hostEnv.insert("KOVRA_CODEC", "h264");
    hostEnv.insert("KOVRA_LAUNCH_QUIET", "1"); // the home window would cover the shared pattern
    host.process.setProcessEnvironment(hostEnv);
    host.process.setProcessChannelMode(QProcess::ForwardedChannels);
    host.process.start(desktop, {});
    if (!runLoop(60s, interrupted,
            [&] { return answersOnLoopback(serverPort) && answersOnLoopback(gatewayPort); }))
        return interrupted() ? 130 : fail("the host did not start its media server and gateway within 60 s");
    // The host registers under its machine's name, which its tile and windows then carry.
    const auto registered = [&] {
        const auto& log = cloudServer.accessLog();
        return std::find(log.begin(), log.end(), "POST /register 200") != log.end();
    };
    if (!runLoop(60s, interrupted, registered))
        return interrupted() ? 130 : fail("the host did not register with the pairing service within 60 s");
    const std::string hostName = cloudServer.state().device(kDemoHostId)->name;
    std::fprintf(out, "kovra-desktop host: media server on %u, gateway on %u, relay on %u, H.264\n",
        serverPort, gatewayPort, relay.port());
    std::fflush(out);

    // 1. Pairing by the host's code: the first run opens the session window on the LAN.
    {
        Child viewer;
        QElapsedTimer sinceOpen;
        sinceOpen.start();
        viewer.process.setProcessEnvironment(viewerHome.environment(viewerX.display()));
        viewer.process.setProcessChannelMode(QProcess::ForwardedChannels);
        viewer.process.start(desktop, { "--open", "127.0.0.1", "--pair-code", kDemoCode });
        std::fprintf(out, "kovra-desktop viewer: --open 127.0.0.1 --pair-code %s\n", kDemoCode);
        std::fflush(out);
        std::optional<std::string> rid;
        runLoop(60s, interrupted, [&] {
            const auto waiting = cloudServer.pairing().waiting(kDemoHostId);
            if (!waiting.empty())
                rid = waiting.front().rid;
            return rid.has_value() || viewer.process.state() == QProcess::NotRunning;
        });
        if (!rid)
            return interrupted() ? 130 : fail("the viewer made no pairing request");
        if (!approvePairing(cloudBase, kDemoHostId, *rid, installKey))
            return fail("the pairing service refused the host's approval");
        const auto [window, grab, stamp]
            = waitForStampedWindow(viewerX.display(), hostName, 90s, interrupted, paintedLately(stamps));
        if (!stamp)
            return interrupted() ? 130
                                 : fail("the session window showed no stamp the host painted within 90 s");
        std::fprintf(out,
            "first picture     %.1f s from the viewer's start (pairing, ladder, join, first frame)\n",
            sinceOpen.elapsed() / 1000.0);
        printTimeline(out, viewerLog, 0);
        keepLog();
        runLoop(3s, interrupted); // the window takes its picture's size, the rate settles
        const WindowFigures figures = measureWindow(viewerX.display(), *window, *stamp, hostX.display(),
            stamps, args.seconds, args.clicks, interrupted);
        printWindowFigures(out, figures, args.fps);
        const QString sessionPng = args.stem + "-session.png";
        if (!figures.grab || !savePng(*figures.grab, sessionPng))
            return fail("cannot write " + sessionPng.toStdString());
        std::fprintf(out, "session window    %s (%dx%d, the session bar over the picture)\n",
            qPrintable(QFileInfo(sessionPng).absoluteFilePath()), figures.grab->width, figures.grab->height);
        std::fflush(out);
        closeWindow(viewerX.display(), *window);
        if (!runLoop(20s, interrupted, [&] { return viewer.process.state() == QProcess::NotRunning; }))
            return interrupted() ? 130 : fail("the pairing run kept running after its window closed");
    }

    // 2. A paired viewer opened again with "--open": the LAN road without pairing.
    {
        const int logFrom = lineCount(viewerLog);
        Child viewer;
        QElapsedTimer sinceOpen;
        sinceOpen.start();
        viewer.process.setProcessEnvironment(viewerHome.environment(viewerX.display()));
        viewer.process.setProcessChannelMode(QProcess::ForwardedChannels);
        viewer.process.start(desktop, { "--open", "127.0.0.1", "--device", kDemoHostId });
        // Opened by its id alone, the window carries the host's name all the same (its roster row).
        const auto [window, grab, stamp]
            = waitForStampedWindow(viewerX.display(), hostName, 90s, interrupted, paintedLately(stamps));
        if (!stamp)
            return interrupted() ? 130
                                 : fail("the paired --open showed no stamp the host painted within 90 s");
        std::fprintf(out,
            "LAN native        %.1f s from the viewer's start to the first picture (--open, paired)\n",
            sinceOpen.elapsed() / 1000.0);
        printTimeline(out, viewerLog, logFrom);
        keepLog();
        closeWindow(viewerX.display(), *window);
        if (!runLoop(20s, interrupted, [&] { return viewer.process.state() == QProcess::NotRunning; }))
            return interrupted() ? 130 : fail("the paired --open kept running after its window closed");
    }

    // 3. Later runs show "Your Devices"; a click on the host's tile opens a session: on the host's
    // LAN address it published, or over the relay when the ladder is sent there.
    const auto showDevices = [&](Child& viewer, bool relay = false) -> std::optional<uint32_t> {
        QProcessEnvironment env = viewerHome.environment(viewerX.display());
        if (relay) // the ladder's bench switch: straight to the relay rung
            env.insert("KOVRA_FORCE_LEG", "relay");
        viewer.process.setProcessEnvironment(env);
        viewer.process.setProcessChannelMode(QProcess::ForwardedChannels);
        viewer.process.start(desktop, { "--devices" });
        std::optional<uint32_t> devices;
        runLoop(60s, interrupted,
            [&] { return (devices = windowNamed(viewerX.display(), "Your Devices")).has_value(); });
        if (devices)
            runLoop(3s, interrupted); // the roster is listed and its tiles laid out
        return devices;
    };
    // A new window may show what the screen held at its place until it paints (a stamp of an
    // earlier session's window): the first picture is the first stamp that differs from the first
    // one read, at most a frame after the true first picture.
    const auto liveStamp = [](const std::optional<StampPlace>& read, std::optional<StampPlace>& first,
                               std::optional<StampPlace>& live) {
        if (!read)
            return false;
        if (!first) {
            first = read;
            return false;
        }
        if (read->value == first->value)
            return false;
        live = read;
        return true;
    };
    // The person clicks the host's tile (the first of the grid, right of the home window's
    // sidebar; the click walks down its column until one starts a connect, which the viewer's log
    // tells). The time runs from that click.
    QElapsedTimer sinceClick;
    const auto clickTile = [&](uint32_t devices) {
        std::optional<uint32_t> seat;
        const int logFrom = lineCount(viewerLog);
        const auto asked = [&] { return timelineLines(viewerLog, logFrom) > 0; };
        for (int y = 50; y <= 400 && !seat && !asked() && !interrupted(); y += 15) {
            xdotool(viewerX.display(), { "windowactivate", "--sync", QString::number(devices) });
            sinceClick.start();
            xdotool(viewerX.display(),
                { "mousemove", "--window", QString::number(devices), "330", QString::number(y), "click",
                    "1" });
            runLoop(2s, interrupted,
                [&] { return asked() || (seat = windowNamed(viewerX.display(), hostName)).has_value(); });
        }
        if (!seat)
            runLoop(60s, interrupted,
                [&] { return (seat = windowNamed(viewerX.display(), hostName)).has_value(); });
        // A click the app took more than the wait to answer is followed by one more round, whose
        // activation of "Your Devices" may come after the session window opened: it then covers the
        // picture the grab reads. The person looks at the window the click opened.
        if (seat)
            xdotool(viewerX.display(), { "windowactivate", "--sync", QString::number(*seat) });
        return seat;
    };
    // One tile's click to its first picture in a seat, on the leg the ladder finds or over the relay;
    // an empty text, or what failed.
    const auto tileFirstPicture = [&](bool nativeSeat, bool relay) -> std::string {
        viewerHome.set({ { "viewer_native_seat", nativeSeat } });
        Child viewer;
        const int logFrom = lineCount(viewerLog);
        const auto devices = showDevices(viewer, relay);
        if (!devices)
            return "no \"Your Devices\" window within 60 s";
        const auto seat = clickTile(*devices);
        if (!seat)
            return "a click on the host's tile opened no window";
        if (!nativeSeat)
            xdotool(viewerX.display(),
                { "windowsize", QString::number(*seat), QString::number(args.width + 40),
                    QString::number(args.height + 160) });
        // Only stamps the host painted lately count: a strip of the window's own (a card, a notice)
        // above the picture can read as a number that never changes.
        std::optional<StampPlace> place, first;
        std::optional<WindowGrab> shown;
        int grabs = 0;
        runLoop(90s, interrupted, [&] {
            shown = grabWindow(viewerX.display(), *seat);
            grabs += shown.has_value();
            const int left = !shown || nativeSeat ? 0 : std::max(0, (shown->width - args.width) / 2);
            const auto read = shown ? findStamp(*shown, left, paintedLately(stamps)) : std::nullopt;
            return liveStamp(read, first, place);
        });
        if (!place) {
            // What the window showed and what the viewer logged, for the person reading the failure.
            const QString png = args.stem + "-tile.png";
            if (shown)
                savePng(*shown, png);
            printTimeline(out, viewerLog, logFrom);
            keepLog();
            return std::string("the tile's ") + (nativeSeat ? "native session" : "web seat")
                + " showed no moving stamp within 90 s (" + std::to_string(grabs) + " grabs; "
                + (first ? "one stamp read, " + std::to_string(first->value) + ", and it never changed"
                         : "no stamp the host painted read")
                + "; its last grab: " + (shown ? png.toStdString() : "none") + ")";
        }
        std::fprintf(out, "tile, %s %s %.1f s from the tile's click to the first picture\n",
            nativeSeat ? "native" : "web   ", relay ? "(relay)" : "(LAN)  ", sinceClick.elapsed() / 1000.0);
        printTimeline(out, viewerLog, logFrom);
        keepLog();
        closeWindow(viewerX.display(), *seat);
        runLoop(5s, interrupted, [&] { return !windowNamed(viewerX.display(), hostName); });
        closeWindow(viewerX.display(), *devices);
        if (!runLoop(20s, interrupted, [&] { return viewer.process.state() == QProcess::NotRunning; }))
            return "the viewer kept running after its windows closed";
        return {};
    };
    // The native seat switched on, then the web seat over the relay, then the native seat on the
    // leg the ladder finds (the host's LAN address); the web seat on that leg is measured below.
    for (const auto& [nativeSeat, relay] : { std::pair { true, true }, { false, true }, { true, false } }) {
        const std::string failed = tileFirstPicture(nativeSeat, relay);
        if (interrupted())
            return 130;
        if (!failed.empty())
            return fail(failed);
    }

    // With the native seat off a tile opens a web seat.
    viewerHome.set({ { "viewer_native_seat", false } });
    Child viewer;
    const int webLogFrom = lineCount(viewerLog);
    const auto devices = showDevices(viewer);
    if (!devices)
        return interrupted() ? 130 : fail("no \"Your Devices\" window within 60 s");
    const QString dashboardPng = args.stem + "-dashboard.png";
    const auto dashboard = grabWindow(viewerX.display(), *devices);
    if (!dashboard || !savePng(*dashboard, dashboardPng))
        return fail("cannot write " + dashboardPng.toStdString());
    std::fprintf(out, "Your Devices      %s\n", qPrintable(QFileInfo(dashboardPng).absoluteFilePath()));
    std::fflush(out);
    const auto seat = clickTile(*devices);
    if (!seat)
        return interrupted() ? 130 : fail("a click on the host's tile opened no window");
    // Room for the host's screen one to one under the window's menu bar.
    xdotool(viewerX.display(),
        { "windowsize", QString::number(*seat), QString::number(args.width + 40),
            QString::number(args.height + 160) });
    std::optional<WindowGrab> shown;
    std::optional<StampPlace> place;
    // The page centres a smaller picture in its view.
    const auto stampIn = [&](const std::optional<WindowGrab>& grab) {
        return grab ? findStamp(*grab, std::max(0, (grab->width - args.width) / 2)) : std::nullopt;
    };
    std::optional<StampPlace> firstSeen;
    runLoop(90s, interrupted, [&] {
        shown = grabWindow(viewerX.display(), *seat);
        return liveStamp(stampIn(shown), firstSeen, place);
    });
    if (!place)
        return interrupted() ? 130 : fail("the web seat showed no stamp within 90 s");
    std::fprintf(out, "tile, web    (LAN)   %.1f s from the tile's click to the first picture\n",
        sinceClick.elapsed() / 1000.0);
    printTimeline(out, viewerLog, webLogFrom);
    keepLog();
    // The window and the page still settle after the first picture (the window takes its asked size,
    // the host applies the view's size, the page centres the picture again, a few seconds of a
    // still or black picture), so the stamp is looked up afresh once a moving one shows: read at the
    // first picture's place, the corner lands beside the stamp and counts the pattern's slow moves.
    place.reset();
    runLoop(30s, interrupted, [&] {
        shown = grabWindow(viewerX.display(), *seat);
        const auto candidate = stampIn(shown);
        if (!candidate)
            return false;
        runLoop(200ms, interrupted);
        const auto later = stampIn(grabWindow(viewerX.display(), *seat));
        if (later && later->x == candidate->x && later->y == candidate->y && later->value != candidate->value)
            place = later;
        return place.has_value();
    });
    if (!place) {
        // What the seat showed, for the person reading the failure.
        if (shown)
            savePng(*shown, args.stem + "-web-seat.png");
        keepLog(); // what the seat's page said while its picture stood still
        return interrupted()
            ? 130
            : fail("the web seat showed no moving stamp within 30 s of its first picture (its "
                   "grab: "
                + (args.stem + "-web-seat.png").toStdString() + ")");
    }
    // The page takes no pointer input yet: its figures are the picture's alone.
    const WindowFigures seen = measureWindow(
        viewerX.display(), *seat, *place, hostX.display(), stamps, args.seconds, 0, interrupted);
    std::fputs(
        stampedPictureLines("web seat", "web seat", seen.pictures, seen.latencies, seen.seconds, args.fps)
            .c_str(),
        out);
    if (seen.grab)
        shown = seen.grab;
    const QString seatPng = args.stem + "-web-seat.png";
    if (!savePng(*shown, seatPng))
        return fail("cannot write " + seatPng.toStdString());
    std::fprintf(out, "web seat          %s (%dx%d)\n", qPrintable(QFileInfo(seatPng).absoluteFilePath()),
        shown->width, shown->height);
    std::fflush(out);

    // Closing the session and then "Your Devices" ends the viewer.
    closeWindow(viewerX.display(), *seat);
    runLoop(5s, interrupted, [&] { return !windowNamed(viewerX.display(), hostName); });
    closeWindow(viewerX.display(), *devices);
    const bool ended
        = runLoop(20s, interrupted, [&] { return viewer.process.state() == QProcess::NotRunning; });
    stamps.stop();
    pattern.stop();
    if (!ended)
        return interrupted() ? 130 : fail("the viewer kept running after its windows closed");
    return interrupted() ? 130 : 0;
}

} // namespace kovra::glass
