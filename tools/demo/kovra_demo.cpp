// kovra-demo: the main road on one machine. By default kovra-desktop runs in its host role on a
// private Xvfb (moving pattern, numbered stamps) with its own media server and gateway, and a
// viewer here joins it on a LAN token from the gateway (host_road_demo.h): it prints first-picture
// time, glass-to-glass latency, frame rate, input latency, clipboard round trip and the host's CPU
// and memory.
//
// --rooms runs the client package alone instead: the stand-in media server as a child on a free
// loopback port, a host room ("mac-host-…") that publishes the Xvfb screen and a viewer room
// ("mac-viewer-…") that subscribes, in this process or (--viewer-process) in a child, so this
// process's memory is the host's alone. An X client paints a numbered stamp on the screen; once the
// bit rate has settled the demo measures for --seconds and prints frames received, frame rate,
// painted → decoded latency, bit rates and memory (peak, PSS, USS), writes the last received
// picture as a PNG and stops everything it started (also on Ctrl-C and on failure).
//
// Usage: kovra-demo [--seconds N] [--png PATH] [--size WxH] [--fps F] [--codec h265|h264]
//                   [--chroma 444|420] [--log PATH]
//        kovra-demo --rooms [--10bit] [--viewer-process] [the options above]
//        kovra-demo --viewer-window [--seconds N] [--png PATH] [--size WxH] [--fps F] [--log PATH]
//        kovra-demo --viewer-app [--seconds N] [--png PATH] [--size WxH] [--fps F] [--log PATH]
//        (kovra-desktop as host and as viewer, each on its own display: see viewer_window_demo.h)
//        kovra-demo --app-life [--png FOLDER]   (the app's life as a person meets it: app_life_demo.h)
#include "app_life_demo.h"
#include "glass_figures.h"
#include "glass_session.h"
#include "helper_programs.h"
#include "host_road.h"
#include "host_road_demo.h"
#include "kovra_build_paths.h"
#include "run_task.h"
#include "scenes_demo.h"
#include "stamp_painter.h"
#include "viewer_app_demo.h"
#include "viewer_window_demo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace kovra::glass;

namespace {

constexpr std::chrono::seconds kFirstPictureWait { 90 };
constexpr std::chrono::seconds kSettleWait { 10 };

struct DemoArgs {
    int seconds = 10;
    QString png = "kovra-demo.png";
    int width = 1280;
    int height = 720;
    int fps = 30;
    bool hevc = true;
    bool chroma444 = true; // H.265 only
    bool tenBit = false; // H.265 only
    bool viewerProcess = false; // the viewer in a child process
    bool viewerWindow = false; // kovra-desktop as host and as viewer, read from outside
    bool viewerApp = false; // the viewer as a person uses it: pairing, Your Devices, the web seat
    bool rooms = false; // the client package's two rooms alone, without kovra-desktop
    std::optional<QString> scenes; // two computers as a person uses them: the scenes named ("all")
    bool appLife = false; // installed, the permission wizard, an update under a viewer (e2e program)
    QString log; // where the library, codec and server logs go; standard error when empty
    // Set in the viewer child: what to join and watch.
    QString childUrl;
    QString childToken;
    QString childDisplay;
};

// The demo's own lines; the process's standard output and error may go to the log file instead.
FILE* out = stdout;
FILE* err = stderr;

// Sends everything the libraries print to `path`, keeping the terminal for the demo's own lines.
bool redirectLogs(const QString& path)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const int keptOut = ::dup(1);
    const int keptErr = ::dup(2);
    FILE* o = keptOut >= 0 ? ::fdopen(keptOut, "w") : nullptr;
    FILE* e = keptErr >= 0 ? ::fdopen(keptErr, "w") : nullptr;
    if (!o || !e) {
        ::close(fd);
        return false;
    }
    std::fflush(out);
    std::fflush(stderr);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    out = o;
    err = e;
    return true;
}

bool parse(QCoreApplication& app, DemoArgs& args, std::string& error)
{
    QCommandLineParser parser;
    parser.setApplicationDescription("Publishes a test screen through a local media server and reports what "
                                     "the viewer received.");
    parser.addHelpOption();
    const QCommandLineOption seconds("seconds", "How long to run once publishing (default 10).", "N", "10");
    const QCommandLineOption png("png",
        "Where to write the last received picture (default ./kovra-demo.png).", "PATH", "kovra-demo.png");
    const QCommandLineOption size(
        "size", "Size of the virtual screen (default 1280x720).", "WxH", "1280x720");
    const QCommandLineOption fps("fps", "Frame rate of pattern and capture (default 30).", "F", "30");
    const QCommandLineOption codec("codec", "h265 (default) or h264.", "NAME", "h265");
    const QCommandLineOption chroma("chroma", "H.265 chroma: 444 (default) or 420.", "444|420", "444");
    const QCommandLineOption tenBit("10bit", "H.265 at 10 bits.");
    const QCommandLineOption viewerProcess(
        "viewer-process", "Run the viewer in a child process, so the memory printed is the host's alone.");
    const QCommandLineOption viewerWindow("viewer-window",
        "kovra-desktop as host and as viewer (its session window) on two displays; the PNG is a grab "
        "of the viewer window.");
    const QCommandLineOption viewerApp("viewer-app",
        "The viewer application as a person uses it: pairing by code, \"Your Devices\" and a web seat over "
        "the "
        "relay; PNGs of the dashboard, the session window and the web seat beside --png's stem.");
    const QCommandLineOption rooms("rooms",
        "The client package alone: a publishing and a subscribing room in this process through the stand-in "
        "server, without kovra-desktop.");
    const QCommandLineOption scenes("scenes",
        "Two computers on one machine as a person uses them: runs the scenes named (comma-separated: "
        "pairing, "
        "tray, signin, lock, window, fit, cable, ribbon, approval, quit, update; all when no list follows), writes "
        "their pictures "
        "into "
        "the --png folder (default ./kovra-scenes) and prints their figures.",
        "LIST");
    const QCommandLineOption appLife("app-life",
        "The app's life as a person meets it: installed and started from its desktop entry, the "
        "permission wizard, the settings window, feedback, an update under a watching viewer and a "
        "tampered one, a move, then the update cards in a real viewer's session window; grabs of the "
        "X displays go to the --png folder (default ./kovra-app-life) and the figures are printed.");
    const QCommandLineOption log(
        "log", "Where library, codec and server logs go (default: standard error).", "PATH");
    QCommandLineOption childUrl("viewer-child-url", "(internal) the viewer child's server.", "URL");
    QCommandLineOption childToken("viewer-child-token", "(internal) the viewer child's token.", "TOKEN");
    QCommandLineOption childDisplay("viewer-child-display", "(internal) the display it watches.", "DISPLAY");
    for (auto* hidden : { &childUrl, &childToken, &childDisplay })
        hidden->setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({ seconds, png, size, fps, codec, chroma, tenBit, viewerProcess, viewerWindow,
        viewerApp, rooms, scenes, appLife, log, childUrl, childToken, childDisplay });
    // "--scenes" alone means every scene: the parser wants a value, so "all" is put after it.
    QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size(); ++i)
        if (arguments[i] == QLatin1String("--scenes")
            && (i + 1 == arguments.size() || arguments[i + 1].startsWith(QLatin1String("--"))))
            arguments.insert(i + 1, QStringLiteral("all"));
    parser.process(arguments);
    bool ok = false;
    args.seconds = parser.value(seconds).toInt(&ok);
    if (!ok || args.seconds < 1 || args.seconds > 3600) {
        error = "--seconds takes 1 to 3600";
        return false;
    }
    args.png = parser.value(png);
    const QStringList sides = parser.value(size).split('x');
    bool okW = false;
    bool okH = false;
    if (sides.size() == 2) {
        args.width = sides[0].toInt(&okW);
        args.height = sides[1].toInt(&okH);
    }
    // The stamp needs 256 pixels across; codecs want even sides.
    if (!okW || !okH || args.width < 256 || args.height < 64 || args.width > 7680 || args.height > 4320
        || args.width % 2 || args.height % 2) {
        error = "--size takes WxH, even sides from 256x64 to 7680x4320";
        return false;
    }
    args.fps = parser.value(fps).toInt(&ok);
    if (!ok || args.fps < 1 || args.fps > 120) {
        error = "--fps takes 1 to 120";
        return false;
    }
    const QString name = parser.value(codec).toLower();
    if (name != "h265" && name != "h264") {
        error = "--codec takes h265 or h264";
        return false;
    }
    args.hevc = name == "h265";
    const QString sampling = parser.value(chroma);
    if (sampling != "444" && sampling != "420") {
        error = "--chroma takes 444 or 420";
        return false;
    }
    args.chroma444 = sampling == "444";
    args.tenBit = parser.isSet(tenBit);
    args.viewerProcess = parser.isSet(viewerProcess);
    args.viewerWindow = parser.isSet(viewerWindow);
    args.viewerApp = parser.isSet(viewerApp);
    args.rooms = parser.isSet(rooms);
    if (parser.isSet(scenes))
        args.scenes = parser.value(scenes);
    args.appLife = parser.isSet(appLife);
    if (int(args.rooms) + int(args.viewerWindow) + int(args.viewerApp) + int(args.scenes.has_value())
            + int(args.appLife)
        > 1) {
        error = "--rooms, --viewer-window, --viewer-app, --scenes and --app-life are different runs: choose "
                "one";
        return false;
    }
    if ((args.tenBit || args.viewerProcess) && !args.rooms && args.childUrl.isEmpty()) {
        error = "--10bit and --viewer-process go with --rooms";
        return false;
    }
    args.log = parser.value(log);
    args.childUrl = parser.value(childUrl);
    args.childToken = parser.value(childToken);
    args.childDisplay = parser.value(childDisplay);
    return true;
}

int fail(const std::string& message)
{
    std::fprintf(err, "kovra-demo: %s\n", message.c_str());
    std::fflush(err);
    return 1;
}

bool savePng(const kovra::platform::PixelBuffer& bgra, const QString& path)
{
    const QImage view(
        bgra.planeData(0), bgra.width(), bgra.height(), bgra.planeStride(0), QImage::Format_RGB32);
    return view.save(path, "PNG");
}

// Points standard output at standard error, keeping the original for the demo's own lines, so log
// lines never land between them.
void keepOwnLinesApart()
{
    std::fflush(stdout);
    const int kept = ::dup(1);
    FILE* o = kept >= 0 ? ::fdopen(kept, "w") : nullptr;
    if (!o)
        return;
    ::dup2(2, 1);
    out = o;
    std::setvbuf(out, nullptr, _IOLBF, 0);
}

// This process's memory: its peak resident over its life, its proportional share, its private pages.
std::string ownMemoryText()
{
    return "peak / PSS / USS " + peakPssUssText(processMemory(::getpid()));
}

// Waits for the first picture, lets the bit rate settle (the host's target, or what arrives when the
// host is elsewhere), warms up a second and measures. False when no picture came.
bool measure(GlassSession& session, const GlassOptions& options, const DemoArgs& args,
    const std::function<bool()>& interrupted)
{
    QElapsedTimer clock;
    clock.start();
    runLoop(kFirstPictureWait, interrupted, [&] { return session.figures().framesDecoded > 0; });
    if (session.figures().framesDecoded == 0) {
        if (!interruptRequested())
            std::fprintf(out, "kovra-demo: no picture within %lld s (%s)\n",
                (long long)kFirstPictureWait.count(), describeProgress(session.figures()).c_str());
        return false;
    }
    std::fprintf(out, "kovra-demo: first picture after %.1f s; letting the bit rate settle\n",
        clock.elapsed() / 1000.0);
    std::fflush(out);
    const double wanted = 0.9 * double(options.bitrateBps);
    runLoop(kSettleWait, interrupted, [&] {
        const GlassFigures f = session.figures();
        return options.host ? double(session.targetBps()) >= wanted : f.receivedAt90 >= 0;
    });
    runLoop(std::chrono::seconds(1), interrupted, {});
    session.restartFigures();
    std::fprintf(out, "kovra-demo: measuring %d s\n", args.seconds);
    std::fflush(out);
    runLoop(std::chrono::seconds(args.seconds), interrupted, {});
    return true;
}

void printFigures(const GlassSession& session, const GlassFigures& f)
{
    std::fprintf(out, "codec             %s\n", session.encoderDescription().c_str());
    std::fprintf(out, "frames received   %d (%d without a readable stamp) in %.1f s\n", f.framesDecoded,
        f.framesUnreadable, f.seconds);
    std::fprintf(out, "frames captured   %d in the same time\n", f.framesCaptured);
    std::fprintf(out, "frame rate        %.1f fps\n", f.fps());
    std::fprintf(out, "latency p50/p95/p99  %.1f / %.1f / %.1f ms (painted -> decoded, %zu pictures)\n",
        percentile(f.latenciesMs, 0.5), percentile(f.latenciesMs, 0.95), percentile(f.latenciesMs, 0.99),
        f.latenciesMs.size());
    std::fprintf(out, "bit rate          %.2f Mbit/s received", f.receivedBps / 1e6);
    if (f.targetBps > 0)
        std::fprintf(out, ", %.2f encoded, encoder target %.2f", f.encodedBps / 1e6, f.targetBps / 1e6);
    std::fprintf(out, "\n");
    if (f.targetAt90 >= 0 || f.receivedAt90 >= 0)
        std::fprintf(out,
            "90 %% of the rate  target after %.1f s, received after %.1f s (from the first picture)\n",
            f.targetAt90, f.receivedAt90);
    if (!f.encodeMs.empty())
        std::fprintf(out, "encode p50/p95    %.1f / %.1f ms\n", percentile(f.encodeMs, 0.5),
            percentile(f.encodeMs, 0.95));
}

// The viewer child of --viewer-process: joins, paints stamps, measures and prints its figures.
int runViewerChild(const DemoArgs& args)
{
    keepOwnLinesApart();
    installInterruptFlag();
    const auto interrupted = [] { return interruptRequested(); };
    GlassOptions options;
    options.url = args.childUrl.toStdString();
    options.viewerToken = args.childToken.toStdString();
    options.display = args.childDisplay.toStdString();
    options.width = args.width;
    options.height = args.height;
    options.fps = args.fps;
    options.hevc = args.hevc;
    options.chroma444 = args.hevc && args.chroma444;
    options.tenBit = args.hevc && args.tenBit;
    options.host = false;
    options.painter = std::make_shared<StampPainter>();
    if (!options.painter->start(options.display, args.fps))
        return fail(options.painter->error());
    auto session = std::make_unique<GlassSession>(options);
    std::string error;
    int code = 0;
    if (runTask(session->open(), 60s, interrupted, error) == RunOutcome::done) {
        if (measure(*session, options, args, interrupted))
            printFigures(*session, session->figures());
        else
            code = 1;
        std::fprintf(out, "viewer memory     %s (the viewer's process)\n", ownMemoryText().c_str());
    } else {
        code = fail("the viewer could not join: " + error);
    }
    std::string closeError;
    runTask(session->close(), 15s, {}, closeError);
    options.painter->stop();
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    DemoArgs args;
    std::string error;
    if (!parse(app, args, error))
        return fail(error);
    if (!args.childUrl.isEmpty())
        return runViewerChild(args);
    // The host road shares a private home with its kovra-desktop: set before anything reads settings.
    if (!args.rooms && !args.viewerWindow && !args.viewerApp && !args.scenes && !args.appLife
        && !HostRoad::prepareProcess(error))
        return fail(error);
    if (!args.log.isEmpty()) {
        if (!redirectLogs(args.log))
            return fail("cannot write the log " + args.log.toStdString());
    } else {
        keepOwnLinesApart();
    }
    installInterruptFlag();
    const auto interrupted = [] { return interruptRequested(); };
    if (args.appLife) {
        AppLifeDemoArgs lifeArgs;
        if (args.png != QLatin1String("kovra-demo.png"))
            lifeArgs.pngFolder = args.png.toStdString();
        return runAppLifeDemo(lifeArgs, out, err, interrupted);
    }
    if (args.scenes) {
        ScenesDemoArgs sceneArgs;
        sceneArgs.list = args.scenes->toStdString();
        if (args.png != QLatin1String("kovra-demo.png"))
            sceneArgs.pngFolder = args.png.toStdString();
        return runScenesDemo(sceneArgs, out, err, interrupted);
    }
    if (args.viewerApp) {
        ViewerAppDemoArgs appArgs;
        appArgs.seconds = args.seconds;
        appArgs.width = args.width;
        appArgs.height = args.height;
        appArgs.fps = args.fps;
        if (args.png != QLatin1String("kovra-demo.png"))
            appArgs.stem = args.png.endsWith(QLatin1String(".png")) ? args.png.chopped(4) : args.png;
        return runViewerAppDemo(appArgs, out, err, interrupted);
    }
    if (args.viewerWindow) {
        ViewerWindowDemoArgs windowArgs;
        windowArgs.seconds = args.seconds;
        windowArgs.width = args.width;
        windowArgs.height = args.height;
        windowArgs.fps = args.fps;
        windowArgs.hevc = args.hevc;
        if (args.png != QLatin1String("kovra-demo.png"))
            windowArgs.png = args.png;
        return runViewerWindowDemo(windowArgs, out, err, interrupted);
    }
    if (!args.rooms) {
        HostRoadDemoArgs roadArgs;
        roadArgs.seconds = args.seconds;
        roadArgs.width = args.width;
        roadArgs.height = args.height;
        roadArgs.fps = args.fps;
        roadArgs.hevc = args.hevc;
        roadArgs.chroma444 = args.chroma444;
        roadArgs.png = args.png;
        return runHostRoadDemo(roadArgs, out, err, interrupted);
    }

    XvfbDisplay xvfb;
    if (!xvfb.start(args.width, args.height))
        return fail(xvfb.error());
    PatternProgram pattern(helperProgram("kovra-test-pattern", KOVRA_TEST_PATTERN_PATH));
    if (!pattern.start(xvfb.display(), args.fps))
        return fail(pattern.error());
    std::fprintf(out, "kovra-demo: Xvfb %s, %dx%d, moving test pattern at %d fps\n", xvfb.display().c_str(),
        args.width, args.height, args.fps);

    ServerChild server(helperProgram("zadivur-server", ZADIVUR_SERVER_PATH));
    if (!server.start()) {
        std::fprintf(stderr, "%s\n", server.output().constData());
        return fail(server.error());
    }
    std::fprintf(out, "kovra-demo: zadivur-server on %s\n", server.url().c_str());
    if (interruptRequested())
        return 130;

    const std::string suffix = std::to_string(::getpid());
    const std::string hostIdentity = "mac-host-" + suffix;
    const std::string viewerIdentity = "mac-viewer-" + suffix;
    GlassOptions options;
    options.url = server.url();
    options.hostToken = server.token(hostIdentity, "kovra-demo");
    options.viewerToken = server.token(viewerIdentity, "kovra-demo");
    options.display = xvfb.display();
    options.width = args.width;
    options.height = args.height;
    options.fps = args.fps;
    options.hevc = args.hevc;
    options.chroma444 = args.hevc && args.chroma444;
    options.tenBit = args.hevc && args.tenBit;
    options.viewer = !args.viewerProcess;
    if (options.viewer) {
        options.painter = std::make_shared<StampPainter>();
        if (!options.painter->start(options.display, args.fps))
            return fail(options.painter->error());
    }
    auto session = std::make_unique<GlassSession>(options);

    int code = 0;
    const RunOutcome opened = runTask(session->open(), 60s, interrupted, error);
    if (opened == RunOutcome::done && args.viewerProcess) {
        // The viewer in a child: this process holds the host alone.
        std::fprintf(out, "kovra-demo: %s publishes here; %s subscribes in a child process\n",
            hostIdentity.c_str(), viewerIdentity.c_str());
        std::fflush(out);
        QProcess viewer;
        viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&viewer, &QProcess::readyReadStandardOutput, [&] {
            const QByteArray lines = viewer.readAllStandardOutput();
            std::fwrite(lines.constData(), 1, size_t(lines.size()), out);
            std::fflush(out);
        });
        QStringList childArgs { "--viewer-child-url", QString::fromStdString(options.url),
            "--viewer-child-token", QString::fromStdString(options.viewerToken), "--viewer-child-display",
            QString::fromStdString(options.display), "--seconds", QString::number(args.seconds), "--size",
            QString::number(args.width) + "x" + QString::number(args.height), "--fps",
            QString::number(args.fps), "--codec", args.hevc ? "h265" : "h264", "--chroma",
            args.chroma444 ? "444" : "420" };
        if (args.tenBit)
            childArgs << "--10bit";
        viewer.start(QCoreApplication::applicationFilePath(), childArgs);
        const auto limit = kFirstPictureWait + kSettleWait + std::chrono::seconds(args.seconds + 30);
        runLoop(limit, interrupted, [&] { return viewer.state() == QProcess::NotRunning; });
        if (viewer.state() != QProcess::NotRunning) {
            viewer.terminate();
            viewer.waitForFinished(5000);
        }
        const QByteArray rest = viewer.readAllStandardOutput();
        std::fwrite(rest.constData(), 1, size_t(rest.size()), out);
        const GlassFigures f = session->figures();
        std::fprintf(out, "host encoder      target %.2f Mbit/s at the end\n", f.targetBps / 1e6);
        std::fprintf(out, "host memory       %s (this process: the host alone)\n", ownMemoryText().c_str());
        if (viewer.exitStatus() != QProcess::NormalExit || viewer.exitCode() != 0)
            code = fail("the viewer process failed");
    } else if (opened == RunOutcome::done) {
        std::fprintf(out, "kovra-demo: %s publishes, %s subscribes; waiting for the first picture\n",
            hostIdentity.c_str(), viewerIdentity.c_str());
        std::fflush(out);
        if (measure(*session, options, args, interrupted))
            printFigures(*session, session->figures());
        if (interruptRequested())
            std::fprintf(out, "kovra-demo: interrupted, stopping\n");
        std::fprintf(
            out, "memory            %s (host and viewer in this process)\n", ownMemoryText().c_str());
        if (const auto picture = session->lastPicture()) {
            if (savePng(*picture, args.png))
                std::fprintf(out, "picture           %s (%dx%d)\n",
                    qPrintable(QFileInfo(args.png).absoluteFilePath()), picture->width(), picture->height());
            else
                code = fail("cannot write " + args.png.toStdString());
        } else {
            code = fail("the viewer received no picture");
        }
    } else if (opened == RunOutcome::interrupted) {
        std::fprintf(out, "kovra-demo: interrupted, stopping\n");
    } else {
        code = fail(opened == RunOutcome::timedOut ? "the rooms did not connect and publish within 60 s"
                                                   : "could not start the call: " + error);
    }

    std::string closeError;
    runTask(session->close(), 15s, {}, closeError);
    session.reset();
    if (options.painter)
        options.painter->stop();
    server.stop();
    // The server's own lines go to the log.
    if (!args.log.isEmpty())
        std::fprintf(stderr, "---- zadivur-server\n%s\n", server.output().constData());
    pattern.stop();
    xvfb.stop();
    return interruptRequested() && code == 0 ? 130 : code;
}
