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
constexpr const char* kDemoHostName = "Demo host";
constexpr const char* kDemoCode = "DEMXK7";

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool answers(uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(300);
}

// A private HOME for one kovra-desktop, its settings file written before it starts.
class ProgramHome {
public:
    explicit ProgramHome(const std::map<std::string, nlohmann::json>& settings)
    {
        const std::filesystem::path root = dir_.path().toStdString();
        for (const char* sub : { "config", "data", "state", "cache", "run" })
            platform::Paths::ensurePrivateFolder(root / sub);
        platform::Paths::ensurePrivateFolder(root / "config" / "KovraDesktop");
        const platform::Defaults defaults(root / "config" / "KovraDesktop" / "KovraDesktop.ini");
        for (const auto& [key, value] : settings) {
            if (value.is_boolean())
                defaults.setBool(key, value.get<bool>());
            else if (value.is_number_integer())
                defaults.setInteger(key, value.get<int64_t>());
            else
                defaults.setString(key, value.get<std::string>());
        }
    }
    QProcessEnvironment environment(const std::string& display) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = dir_.path();
        env.insert("HOME", root);
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_STATE_HOME", root + "/state");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("DISPLAY", QString::fromStdString(display));
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

private:
    QTemporaryDir dir_;
};

// A child that is asked to stop (then killed) when the demo ends.
struct Child {
    QProcess process;
    ~Child()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

std::optional<uint16_t> stampOf(const WindowGrab& grab)
{
    if (grab.width < 256 || grab.height < 16)
        return std::nullopt;
    std::vector<uint8_t> luma(size_t(grab.width) * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < grab.width; ++x) {
            const uint8_t* p = grab.row(y) + x * 4;
            luma[size_t(y) * grab.width + x] = uint8_t((int(p[0]) + p[1] + p[2]) / 3);
        }
    return readStampLuma(luma.data(), grab.width, grab.width, 16, grab.width, 16);
}

// The host's side of pairing, as the host app answers a request: approve it with its install key.
bool approvePairing(const std::string& base, const std::string& rid, const std::string& installKey)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(base + "/pair/approve")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const nlohmann::json body { { "deviceId", kDemoHostId }, { "installKey", installKey }, { "rid", rid },
        { "approve", true } };
    QNetworkReply* reply = network.post(request, QByteArray::fromStdString(body.dump()));
    runLoop(10s, {}, [&] { return reply->isFinished(); });
    const bool ok
        = reply->isFinished() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    reply->deleteLater();
    return ok;
}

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
        { "viewer.loopbackOnly", true }, { "viewer.gatewayPort", gatewayPort } });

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
    host.process.setProcessEnvironment(hostEnv);
    host.process.setProcessChannelMode(QProcess::ForwardedChannels);
    host.process.start(desktop, {});
    if (!runLoop(60s, interrupted, [&] { return answers(serverPort) && answers(gatewayPort); }))
        return interrupted() ? 130 : fail("the host did not start its media server and gateway within 60 s");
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
    if (!approvePairing(pairingBase, *rid, installKey))
        return fail("the pairing service refused the host's approval");

    std::optional<uint32_t> window;
    std::optional<WindowGrab> grab;
    runLoop(90s, interrupted, [&] {
        if (!window)
            window = windowNamed(viewerX.display(), kDemoHostName);
        if (window)
            grab = grabWindow(viewerX.display(), *window);
        return grab && stampOf(*grab).has_value();
    });
    if (!grab || !stampOf(*grab))
        return interrupted()
            ? 130
            : fail(!window ? "no session window appeared within 90 s"
                           : "the session window (" + std::to_string(grab ? grab->width : 0) + "x"
                        + std::to_string(grab ? grab->height : 0) + ") showed no stamp within 90 s");
    const double firstPicture = sinceOpen.elapsed() / 1000.0;
    std::fprintf(out,
        "first picture     %.1f s from the viewer's start (pairing, ladder, join, first frame)\n",
        firstPicture);
    std::fflush(out);
    runLoop(3s, interrupted); // the window takes its picture's size, the rate settles

    // Glass to glass: a stamp painted on the host's screen, then seen in the viewer's window.
    std::vector<double> latencies;
    std::optional<uint16_t> last;
    int pictures = 0;
    int grabs = 0; // corner grabs made: far more than the pictures counted means none was missed
    const auto started = std::chrono::steady_clock::now();
    CornerReader corner(viewerX.display());
    while (
        std::chrono::steady_clock::now() - started < std::chrono::seconds(args.seconds) && !interrupted()) {
        QCoreApplication::processEvents();
        // Only the stamp's corner: such a grab costs well under a frame's time.
        const auto now = corner.grab(*window, 256, 16);
        const int64_t seenNs = steadyNs();
        ++grabs;
        const auto n = now ? stampOf(*now) : std::nullopt;
        if (!n || n == last)
            continue;
        last = n;
        ++pictures;
        if (const int64_t painted = stamps.take(*n); painted > 0)
            latencies.push_back(double(seenNs - painted) / 1e6);
    }
    if (auto whole = grabWindow(viewerX.display(), *window))
        grab = std::move(whole);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Input: clicks given to the viewer window, timed to their arrival at the host's X server.
    XInputWatch hostInput(hostX.display());
    std::vector<double> inputMs;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> viewerConn(
        xcb_connect(viewerX.display().c_str(), nullptr), &xcb_disconnect);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
        xcb_translate_coordinates_reply(viewerConn.get(),
            xcb_translate_coordinates(viewerConn.get(), *window,
                xcb_setup_roots_iterator(xcb_get_setup(viewerConn.get())).data->root, 0, 0),
            nullptr),
        &std::free);
    for (int i = 0; origin && i < args.clicks && !interrupted(); ++i) {
        hostInput.refocus();
        hostInput.clear();
        const int x = 100 + (i * 37) % 400, y = 100 + (i * 53) % 300;
        const auto sent = std::chrono::steady_clock::now();
        fakeClick(viewerX.display(), origin->dst_x + x, origin->dst_y + y, 1);
        std::optional<std::chrono::steady_clock::time_point> arrived;
        hostInput.waitFor(
            [&](const std::vector<XInputWatch::Event>& events) {
                for (const auto& e : events)
                    if (e.type == XCB_BUTTON_PRESS && e.detail == 1 && !arrived)
                        arrived = e.at; // the first press that arrived
                return arrived.has_value();
            },
            3s, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); });
        if (arrived)
            inputMs.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
        runLoop(150ms, interrupted);
    }

    std::fprintf(out, "viewer window     %dx%d (host screen %dx%d)\n", grab->width, grab->height, args.width,
        args.height);
    std::fprintf(out,
        "frame rate        %.1f fps in the viewer window (%d new pictures in %.1f s, read by %d grabs; host "
        "draws %d)\n",
        seconds > 0 ? pictures / seconds : 0.0, pictures, seconds, grabs, args.fps);
    std::fprintf(out,
        "glass to glass    p50 %.1f ms, p95 %.1f ms (host screen painted -> viewer window, %zu pictures)\n",
        percentile(latencies, 0.5), percentile(latencies, 0.95), latencies.size());
    std::fprintf(out,
        "input latency     p50 %.1f ms, p95 %.1f ms (click on the viewer window -> host X event, %zu of "
        "%d)\n",
        percentile(inputMs, 0.5), percentile(inputMs, 0.95), inputMs.size(), args.clicks);
    const QImage image(grab->bgra.data(), grab->width, grab->height, grab->width * 4, QImage::Format_RGB32);
    int code = 0;
    if (image.save(args.png, "PNG"))
        std::fprintf(out, "viewer window PNG %s\n", qPrintable(QFileInfo(args.png).absoluteFilePath()));
    else
        code = fail("cannot write " + args.png.toStdString());
    if (inputMs.empty() && args.clicks > 0)
        code = fail("no click on the viewer window reached the host");
    std::fflush(out);
    stamps.stop();
    pattern.stop();
    return interrupted() && code == 0 ? 130 : code;
}

} // namespace kovra::glass
