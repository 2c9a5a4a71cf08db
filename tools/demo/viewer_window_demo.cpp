#include "viewer_window_demo.h"

#include "cloud_server.h"
#include "cloud_state.h"
#include "frame_stamp.h"
#include "glass_figures.h"
#include "helper_programs.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "run_task.h"
#include "stamp_painter.h"
#include "viewer_demo_parts.h"
#include "x_client.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <xcb/xcb.h>

using namespace std::chrono_literals;

namespace kovra::glass {
namespace {

constexpr const char* kDemoHostId = "demo0000h0st";
// The name the pairing service is seeded with; the host replaces it with its own when it registers.
constexpr const char* kDemoHostName = "Demo host";
constexpr const char* kDemoCode = "DEMXK7";

} // namespace

int runViewerWindowDemo(
    const ViewerWindowDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted)
{
    const auto fail = [&](const std::string& message) {
        std::fprintf(err, "kovra-demo: %s\n", message.c_str());
        std::fflush(err);
        return 1;
    };
    const QString desktop = helperProgram("kovra-desktop", KOVRA_DESKTOP_PATH);
    if (desktop.isEmpty())
        return fail("kovra-desktop is not built");

    // The pairing service, in this process on loopback, knows the host and its shown code.
    QTemporaryDir cloudDir;
    const std::string bearer = QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString()
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
    const std::string installKey
        = QByteArray::number(QRandomGenerator::system()->generate64(), 16).toStdString();
    cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = bearer;
    cloud::CloudServer cloudServer(cloudSettings, (cloudDir.path() + "/cloud.json").toStdString());
    if (!cloudServer.listenPlain(QHostAddress::LocalHost, 0))
        return fail("the pairing service could not listen on loopback");
    cloud::DeviceRecord record;
    record.deviceId = kDemoHostId;
    record.installKey = installKey;
    record.name = kDemoHostName;
    record.platform = "linux";
    cloudServer.state().registerDevice(record);
    cloudServer.offerPairingCode(kDemoCode, kDemoHostId); // the code the host shows
    const std::string pairingBase = "http://127.0.0.1:" + std::to_string(cloudServer.port());

    const uint16_t serverPort = kovra::glass::freeLoopbackPort();
    uint16_t gatewayPort = kovra::glass::freeLoopbackPort();
    while (gatewayPort == serverPort)
        gatewayPort = kovra::glass::freeLoopbackPort();
    const ProgramHome hostHome({ { "device_id_v1", kDemoHostId }, { "install_key_v1", installKey },
        { "host.serverPort", serverPort }, { "host.gatewayPort", gatewayPort }, { "host.loopbackOnly", true },
        { "cloud.pairingBase", pairingBase }, { "cloud.allowPlainForTests", true },
        { "cloud.bearer", bearer }, { "cloud.defaultRelayUrl", "" } });
    const ProgramHome viewerHome({ { "device_id_v1", "demo00view3r" }, { "cloud.pairingBase", pairingBase },
        { "cloud.allowPlainForTests", true }, { "cloud.bearer", bearer }, { "cloud.defaultRelayUrl", "" },
        { "viewer.loopbackOnly", true }, { "viewer.gatewayPort", gatewayPort },
        // Windowed, the picture one to one (a session opens full screen by default, scaled).
        { "viewer_fullscreen_default", false } });

    // Two displays, each with a window manager; the host's shows the moving pattern and the stamps.
    XvfbDisplay hostX, viewerX;
    if (!hostX.start(args.width, args.height))
        return fail(hostX.error());
    if (!viewerX.start(args.width + 320, args.height + 240))
        return fail(viewerX.error());
    Child hostWm, viewerWm, host, viewer;
    for (auto [wm, display] : { std::pair { &hostWm, &hostX }, std::pair { &viewerWm, &viewerX } }) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display->display()));
        wm->process.setProcessEnvironment(env);
        wm->process.start("openbox", { "--sm-disable" });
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

    // The codec is fixed for the run: the host publishes it from the first picture on.
    QProcessEnvironment hostEnv = hostHome.environment(hostX.display());
    hostEnv.insert("KOVRA_CODEC", args.hevc ? "h265" : "h264");
    hostEnv.insert("KOVRA_LAUNCH_QUIET", "1"); // the home window would cover the shared pattern
    host.process.setProcessEnvironment(hostEnv);
    host.process.setProcessChannelMode(QProcess::ForwardedChannels);
    host.process.start(desktop, {});
    if (!runLoop(60s, interrupted,
            [&] { return answersOnLoopback(serverPort) && answersOnLoopback(gatewayPort); }))
        return interrupted() ? 130 : fail("the host did not start its media server and gateway within 60 s");
    // The host registers under its machine's name, which the session window then carries.
    const auto registered = [&] {
        const auto& log = cloudServer.accessLog();
        return std::find(log.begin(), log.end(), "POST /register 200") != log.end();
    };
    if (!runLoop(60s, interrupted, registered))
        return interrupted() ? 130 : fail("the host did not register with the pairing service within 60 s");
    const std::string hostName = cloudServer.state().device(kDemoHostId)->name;
    std::fprintf(out, "kovra-desktop host: media server on %u, gateway on %u, %s\n", serverPort, gatewayPort,
        args.hevc ? "H.265" : "H.264");

    QElapsedTimer sinceOpen;
    sinceOpen.start();
    viewer.process.setProcessEnvironment(viewerHome.environment(viewerX.display()));
    viewer.process.setProcessChannelMode(QProcess::ForwardedChannels);
    viewer.process.start(desktop, { "--open", "127.0.0.1", "--pair-code", kDemoCode });
    std::fprintf(out, "kovra-desktop viewer: --open 127.0.0.1 --pair-code %s\n", kDemoCode);
    std::fflush(out);

    // The host approves the request as soon as it is listed.
    std::optional<std::string> rid;
    runLoop(60s, interrupted, [&] {
        const auto waiting = cloudServer.pairing().waiting(kDemoHostId);
        if (!waiting.empty())
            rid = waiting.front().rid;
        return rid.has_value() || viewer.process.state() == QProcess::NotRunning;
    });
    if (!rid)
        return interrupted() ? 130 : fail("the viewer made no pairing request");
    if (!approvePairing(pairingBase, kDemoHostId, *rid, installKey))
        return fail("the pairing service refused the host's approval");

    auto [window, grab, stamp]
        = waitForStampedWindow(viewerX.display(), hostName, 90s, interrupted, paintedLately(stamps));
    if (!stamp)
        return interrupted() ? 130
                             : fail(!window ? "no session window appeared within 90 s"
                                            : "the session window (" + std::to_string(grab ? grab->width : 0)
                                         + "x" + std::to_string(grab ? grab->height : 0)
                                         + ") showed no stamp the host painted within 90 s");
    const double firstPicture = sinceOpen.elapsed() / 1000.0;
    std::fprintf(out,
        "first picture     %.1f s from the viewer's start (pairing, ladder, join, first frame)\n",
        firstPicture);
    std::fflush(out);
    runLoop(3s, interrupted); // the window takes its picture's size, the rate settles

    WindowFigures figures = measureWindow(
        viewerX.display(), *window, *stamp, hostX.display(), stamps, args.seconds, args.clicks, interrupted);
    if (figures.grab)
        grab = std::move(figures.grab);
    std::fprintf(out, "viewer window     %dx%d (host screen %dx%d)\n", grab->width, grab->height, args.width,
        args.height);
    printWindowFigures(out, figures, args.fps);
    int code = 0;
    if (savePng(*grab, args.png))
        std::fprintf(out, "viewer window PNG %s\n", qPrintable(QFileInfo(args.png).absoluteFilePath()));
    else
        code = fail("cannot write " + args.png.toStdString());
    if (figures.inputMs.empty() && args.clicks > 0)
        code = fail("no click on the viewer window reached the host");
    std::fflush(out);
    stamps.stop();
    pattern.stop();
    return interrupted() && code == 0 ? 130 : code;
}

} // namespace kovra::glass
