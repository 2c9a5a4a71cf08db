// kovra-demo: the main road of the client package on one machine. A private Xvfb shows the moving
// test pattern; the stand-in media server runs as a child on a free loopback port; a host room
// ("mac-host-…") publishes that screen and a viewer room ("mac-viewer-…") in this process subscribes.
// After the run it prints frames received, frame rate and capture → decoded latency, writes the last
// received picture as a PNG and stops everything it started (also on Ctrl-C and on failure).
//
// Usage: kovra-demo [--seconds N] [--png PATH] [--size WxH] [--fps F] [--codec h265|h264] [--log PATH]
#include "glass_figures.h"
#include "glass_session.h"
#include "helper_programs.h"
#include "run_task.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace kovra::glass;

namespace {

constexpr std::chrono::seconds kFirstPictureWait { 90 };

struct DemoArgs {
    int seconds = 10;
    QString png = "kovra-demo.png";
    int width = 1280;
    int height = 720;
    int fps = 30;
    bool hevc = true;
    QString log; // where the library, codec and server logs go; the terminal when empty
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
    const QCommandLineOption codec("codec", "h265 (default, full chroma) or h264.", "NAME", "h265");
    const QCommandLineOption log(
        "log", "Where library, codec and server logs go (default: the terminal).", "PATH");
    parser.addOptions({ seconds, png, size, fps, codec, log });
    parser.process(app);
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
    args.log = parser.value(log);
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    DemoArgs args;
    std::string error;
    if (!parse(app, args, error))
        return fail(error);
    if (!args.log.isEmpty() && !redirectLogs(args.log))
        return fail("cannot write the log " + args.log.toStdString());
    installInterruptFlag();
    const auto interrupted = [] { return interruptRequested(); };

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
    options.chroma444 = args.hevc;
    auto session = std::make_unique<GlassSession>(options);

    int code = 0;
    const RunOutcome opened = runTask(session->open(), 60s, interrupted, error);
    if (opened == RunOutcome::done) {
        std::fprintf(out, "kovra-demo: %s publishes, %s subscribes; waiting for the first picture\n",
            hostIdentity.c_str(), viewerIdentity.c_str());
        std::fflush(out);
        // The first picture waits for both peer connections and a key frame; the figures count
        // from it on.
        QElapsedTimer clock;
        clock.start();
        runLoop(kFirstPictureWait, interrupted, [&] { return session->figures().framesDecoded > 0; });
        if (session->figures().framesDecoded > 0) {
            session->restartFigures();
            std::fprintf(out, "kovra-demo: first picture after %.1f s; measuring %d s\n",
                clock.elapsed() / 1000.0, args.seconds);
            std::fflush(out);
            runLoop(std::chrono::seconds(args.seconds), interrupted);
        } else if (!interruptRequested()) {
            const GlassFigures f = session->figures();
            std::fprintf(out, "kovra-demo: no picture within %lld s (%s)\n",
                (long long)kFirstPictureWait.count(), describeProgress(f).c_str());
        }
        if (interruptRequested())
            std::fprintf(out, "kovra-demo: interrupted, stopping\n");
        const GlassFigures f = session->figures();
        std::fprintf(out, "codec             %s\n", session->encoderDescription().c_str());
        std::fprintf(
            out, "frames received   %d (%d without a readable stamp)\n", f.framesDecoded, f.framesUnreadable);
        std::fprintf(out, "frames captured   %d in the same time\n", f.framesCaptured);
        std::fprintf(out, "frame rate        %.1f fps\n", f.fps());
        std::fprintf(out, "latency p50/p95/p99  %.1f / %.1f / %.1f ms (capture -> decoded, %zu pictures)\n",
            percentile(f.latenciesMs, 0.5), percentile(f.latenciesMs, 0.95), percentile(f.latenciesMs, 0.99),
            f.latenciesMs.size());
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
    server.stop();
    // The server's own lines go to the log.
    if (!args.log.isEmpty())
        std::fprintf(stderr, "---- zadivur-server\n%s\n", server.output().constData());
    pattern.stop();
    xvfb.stop();
    return interruptRequested() && code == 0 ? 130 : code;
}
