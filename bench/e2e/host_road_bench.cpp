// The host road against its floor and against a VNC server, in one run, at 1920x1080, 30 and 60 fps:
//   reference  the bare GStreamer pipeline (X11 capture → encode → RTP over loopback → decode), 4:2:0
//   road       kovra-desktop in its host role on its own Xvfb, a viewer here on a LAN token from its
//              gateway, H.264 or H.265 with the viewer declaring 4:4:4 (host_road.h)
//   x11vnc     x11vnc tuned for latency (-snapfb -defer 0 -wait 5 -nowf) on the same kind of
//              display, read by a minimal raw-encoding RFB 3.8 viewer of this benchmark
// Every path shows the moving test pattern and numbered stamps painted on the screen; latency runs
// from a stamp on the screen to the viewer's picture, and the rate counts the stamps seen (new
// pictures a second). Each road case measures after its first
// picture, a settle span and a warm-up second; CPU is the host's (kovra-desktop and its media
// server) or x11vnc's, in percent of one core over the measured span. Ratios: road / reference and
// road / x11vnc for frame rate and latency.
//
// Usage: host_road_bench [--seconds N] [--settle N] [--fps 30|60] [--codec h264|h265] [--no-road]
// The table goes to standard output; every log line to standard error.
#include "glass_figures.h"
#include "helper_programs.h"
#include "host_road.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "platform/cpu_cores.h"
#include "reference_pipeline.h"
#include "run_task.h"
#include "stamp_painter.h"
#include "vnc_reader.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace kovra::glass;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWarmupSeconds = 1;

FILE* table = stdout;

struct BenchArgs {
    int seconds = 10;
    int settleSeconds = 5;
    int fps = 0; // only this frame rate when set
    std::string codec; // only this codec ("h264", "h265") when set
    bool road = true; // --no-road: the floor and x11vnc alone
};

BenchArgs parse(int argc, char** argv)
{
    BenchArgs args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            args.seconds = std::clamp(std::atoi(argv[++i]), 1, 120);
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
            args.settleSeconds = std::clamp(std::atoi(argv[++i]), 0, 120);
        else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc)
            args.fps = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--codec") == 0 && i + 1 < argc)
            args.codec = argv[++i];
        else if (std::strcmp(argv[i], "--no-road") == 0)
            args.road = false;
        else {
            std::fprintf(stderr,
                "usage: host_road_bench [--seconds N] [--settle N] [--fps 30|60] [--codec h264|h265] "
                "[--no-road]\n");
            std::exit(std::strcmp(argv[i], "--help") == 0 ? 0 : 2);
        }
    }
    return args;
}

struct Row {
    GlassFigures figures;
    double cpuPercent = -1; // unknown when negative
    std::string error;
};

// New pictures a second: the stamps the viewer saw, each once. A road may hand on more pictures
// than the screen changed (the pattern and the stamps move out of step), VNC only what it polled.
double newPictureRate(const GlassFigures& f)
{
    return f.seconds > 0 ? double(f.latenciesMs.size()) / f.seconds : 0;
}

void printRow(const char* codec, int fps, const char* path, const Row& row)
{
    if (!row.error.empty()) {
        std::fprintf(table, "%-11s %4d  %-10s failed: %s\n", codec, fps, path, row.error.c_str());
        return;
    }
    const GlassFigures& f = row.figures;
    std::fprintf(table, "%-11s %4d  %-10s %7zu %8.1f %8.1f %8.1f %8.1f %8.2f", codec, fps, path,
        f.latenciesMs.size(), newPictureRate(f), percentile(f.latenciesMs, 0.5),
        percentile(f.latenciesMs, 0.95), percentile(f.latenciesMs, 0.99), f.receivedBps / 1e6);
    if (row.cpuPercent >= 0)
        std::fprintf(table, " %7.0f", row.cpuPercent);
    std::fprintf(table, "\n");
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

void printRatio(const char* codec, int fps, const char* label, const Row& road, const Row& other)
{
    if (!road.error.empty() || !other.error.empty())
        return;
    const GlassFigures& a = road.figures;
    const GlassFigures& b = other.figures;
    std::fprintf(table, "%-11s %4d  %-10s %7s %7.2fx %7.2fx %7.2fx %8s %8s", codec, fps, label, "",
        ratio(newPictureRate(a), newPictureRate(b)),
        ratio(percentile(a.latenciesMs, 0.5), percentile(b.latenciesMs, 0.5)),
        ratio(percentile(a.latenciesMs, 0.95), percentile(b.latenciesMs, 0.95)), "", "");
    if (road.cpuPercent >= 0 && other.cpuPercent > 0)
        std::fprintf(table, " %6.2fx", road.cpuPercent / other.cpuPercent);
    std::fprintf(table, "\n");
}

uint64_t cpuTicksOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toULongLong() + fields[12].toULongLong() : 0;
}

// x11vnc on `display`, tuned for latency, read by the benchmark's own viewer.
Row runX11vnc(const std::string& display, int fps, const BenchArgs& args)
{
    Row row;
    const uint16_t port = kovra::glass::freeLoopbackPort();
    QProcess vnc;
    vnc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    vnc.start(QStringLiteral("x11vnc"),
        { "-display", QString::fromStdString(display), "-rfbport", QString::number(port), "-localhost",
            "-nopw", "-forever", "-shared", "-quiet", "-snapfb", "-defer", "0", "-wait", "5", "-nowf" });
    if (!vnc.waitForStarted(5000)) {
        row.error = "x11vnc did not start (is it installed? scripts/setup-deps)";
        return row;
    }
    // It prints "PORT=<n>" once it takes viewers.
    QByteArray said;
    const bool listening = runLoop(
        30s, [] { return interruptRequested(); },
        [&] {
            said += vnc.readAllStandardOutput();
            return vnc.state() == QProcess::NotRunning || said.contains("PORT=");
        });
    if (!listening || vnc.state() == QProcess::NotRunning) {
        row.error = "x11vnc did not listen on its port";
    } else {
        StampPainter painter;
        if (!painter.start(display, fps)) {
            row.error = painter.error();
        } else {
            // The reader blocks on its socket: it runs on a thread of its own while the loop waits.
            const qint64 pid = vnc.processId();
            uint64_t ticksAtStart = 0;
            auto reading = std::async(std::launch::async,
                [&] { return kovra::bench::readVncServer(port, painter, args.seconds, kWarmupSeconds); });
            runLoop(std::chrono::seconds(kWarmupSeconds), {});
            ticksAtStart = cpuTicksOf(pid);
            const auto measureStart = std::chrono::steady_clock::now();
            while (reading.wait_for(50ms) != std::future_status::ready)
                QCoreApplication::processEvents();
            const double seconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
            const auto result = reading.get();
            row.figures = result.figures;
            row.error = result.error;
            if (seconds > 0)
                row.cpuPercent = 100.0 * double(cpuTicksOf(pid) - ticksAtStart)
                    / double(::sysconf(_SC_CLK_TCK)) / seconds;
            painter.stop();
        }
    }
    vnc.terminate();
    if (!vnc.waitForFinished(5000)) {
        vnc.kill();
        vnc.waitForFinished(3000);
    }
    return row;
}

// One road case: a fresh host and viewer, measured after the first picture, the settle span and
// the warm-up.
Row runRoad(int fps, bool hevc, const BenchArgs& args)
{
    Row row;
    HostRoadOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = fps;
    options.hevc = hevc;
    options.chroma444 = hevc;
    HostRoad road(options);
    const auto interrupted = [] { return interruptRequested(); };
    if (!road.start(interrupted, row.error) || !road.join(interrupted, row.error)) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return row;
    }
    runLoop(std::chrono::seconds(args.settleSeconds + kWarmupSeconds), interrupted);
    road.session().restartFigures();
    road.startLoadSpan();
    runLoop(std::chrono::seconds(args.seconds), interrupted);
    row.figures = road.session().figures();
    row.cpuPercent = road.load().cpuPercent;
    if (row.figures.framesDecoded == 0)
        row.error = "no picture over the measured span";
    std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
    return row;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse(argc, argv);
    table = kovra::glass::keepTableApart();
    installInterruptFlag();
    std::string error;
    if (!HostRoad::prepareProcess(error)) {
        std::fprintf(stderr, "host_road_bench: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(table,
        "host road vs floor vs x11vnc, %dx%d, painted stamp -> picture at the viewer, %d s measured per path "
        "after %d s settle and %d s warm-up, %d usable cores of %u\n",
        kWidth, kHeight, args.seconds, args.settleSeconds, kWarmupSeconds, kovra::platform::usableCpuCount(),
        std::thread::hardware_concurrency());
    std::fprintf(table, "%-11s %4s  %-10s %7s %8s %8s %8s %8s %8s %7s\n", "codec", "fps", "path", "stamps",
        "new/s", "p50 ms", "p95 ms", "p99 ms", "Mbit/s", "CPU %");
    int failures = 0;
    for (const int fps : { 30, 60 }) {
        if (interruptRequested() || (args.fps && args.fps != fps))
            continue;
        // The floor and x11vnc share one display with the pattern; the road brings its own.
        std::map<bool, Row> reference;
        Row vnc;
        {
            XvfbDisplay xvfb;
            if (!xvfb.start(kWidth, kHeight)) {
                std::fprintf(stderr, "host_road_bench: %s\n", xvfb.error().c_str());
                return 1;
            }
            PatternProgram pattern(helperProgram("kovra-test-pattern", KOVRA_TEST_PATTERN_PATH));
            if (!pattern.start(xvfb.display(), fps)) {
                std::fprintf(stderr, "host_road_bench: %s\n", pattern.error().c_str());
                return 1;
            }
            vnc = runX11vnc(xvfb.display(), fps, args);
            printRow("-", fps, "x11vnc", vnc);
            for (const bool hevc : { false, true }) {
                if (interruptRequested() || (!args.codec.empty() && args.codec != (hevc ? "h265" : "h264")))
                    continue;
                StampPainter painter;
                if (!painter.start(xvfb.display(), fps)) {
                    std::fprintf(stderr, "host_road_bench: %s\n", painter.error().c_str());
                    return 1;
                }
                kovra::bench::GlassCase c;
                c.fps = fps;
                c.hevc = hevc;
                const auto result = kovra::bench::runReferencePipeline(
                    xvfb.display(), c, painter, args.seconds, kWarmupSeconds);
                painter.stop();
                reference[hevc].figures = result.figures;
                reference[hevc].error = result.error;
            }
            pattern.stop();
        }
        failures += vnc.error.empty() ? 0 : 1;
        for (const bool hevc : { false, true }) {
            if (interruptRequested() || !reference.count(hevc))
                continue;
            const char* codec = hevc ? "H.265 4:4:4" : "H.264";
            printRow(hevc ? "H.265 4:2:0" : "H.264", fps, "reference", reference[hevc]);
            if (!args.road)
                continue;
            const Row road = runRoad(fps, hevc, args);
            printRow(codec, fps, "road", road);
            printRatio(codec, fps, "/reference", road, reference[hevc]);
            printRatio(codec, fps, "/x11vnc", road, vnc);
            failures += (road.error.empty() ? 0 : 1) + (reference[hevc].error.empty() ? 0 : 1);
        }
    }
    std::fflush(table);
    return failures == 0 && !interruptRequested() ? 0 : 1;
}
