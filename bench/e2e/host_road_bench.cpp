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
// --summary runs the cases behind the performance rows instead, each road beside the bare pipeline
// of its codec in the same run: H.264 at 60 fps (latency), the first picture of every join (with
// its timeline: LAN token, join, subscription, first access unit, first decoded picture), H.264
// at 30 fps on content that needs more than an 8 Mbit/s screen budget (a region of fresh noise; the
// rate reached and when), H.265 4:4:4 at 30 fps on the pattern's full-screen motion (new pictures a
// second, beside libx265 alone on the same cores: the pattern's pictures encoded one after the
// other as the host's session drives it) and the host's memory for H.265 4:4:4, 4:4:4 10-bit and
// H.264 (kovra-desktop alone: its peak resident over its life up to the span's end, VmHWM, its
// proportional share, PSS, and its private pages, USS, below each road row; --owners MB adds
// what holds it, from /proc/PID/smaps: each library and file, the heap, the arenas, the stacks,
// the MIT-SHM pictures, the other anonymous memory, each owner of at least MB listed).
// --cores N (or a list such as 6,7) holds this process, and so every process it starts (the
// displays, kovra-desktop, its media server, the bare pipelines), to N cores before anything runs:
// the last N of those it may use. The load average is printed at the start and the end.
// --viewer-cores LIST (such as 8,9) puts each road case's viewer elsewhere, as on another computer:
// the host's processes and the stamp painter start on --cores, then this process's main thread, and
// so every thread the viewer starts when it joins, moves to LIST. The bare pipelines stay on --cores.
// --loss PERCENT and --delay MS impair the viewer's link to the host's media server inside the
// viewer (random loss and a delay each way, from the join on; simulated, not a network's); the
// road rows then add freezes (spans over 200 ms without a new picture) a minute and the longest
// span. KOVRA_WEBRTC_NO_RETRANSMISSION=1 runs the same without loss repair, KOVRA_WEBRTC_FEC=0
// without parity (both reach every process the run starts).
// --netns (root only) puts them on a network instead: the run goes on in a network namespace of its
// own, each road case's kovra-desktop (with its media server) in another, the two joined by
// vde_switch taps and a wirefilter cable with --loss and --delay each way (namespace_link.h), made
// before the run and removed after it. The bare pipelines and x11vnc stay on the first namespace's
// loopback. --no-vnc and --no-typing leave out the x11vnc and the typing echo rows.
//
// The typing echo rows stand beside the H.264 rows (and after the summary's H.264 1080p60 row):
// --keys keys ("a" and Backspace in turn) sent by the viewer into a text field on the host's still
// screen ("typing") and in front of the moving pattern and stamps ("typing mov"), each timed until
// its glyph shows in the viewer's decoded picture, and until the X server on the host reported
// drawing in the field ("at host"). --typing runs those rows alone.
//
// Usage: host_road_bench [--seconds N] [--settle N] [--fps 30|60] [--codec h264|h265] [--no-road]
//                        [--cores N|LIST] [--viewer-cores LIST] [--loss PERCENT] [--delay MS] [--summary]
//                        [--owners MB] [--typing] [--keys N] [--netns] [--no-vnc] [--no-typing]
// The table goes to standard output; every log line to standard error.
#include "glass_figures.h"
#include "helper_programs.h"
#include "host_road.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "namespace_link.h"
#include "parlane/core/room.h"
#include "parlane/core/transport.h"
#include "platform/cpu_cores.h"
#include "platform/process_runner.h"
#include "platform/video_compression.h"
#include "reference_pipeline.h"
#include "run_task.h"
#include "stamp_painter.h"
#include "typing_echo.h"
#include "vnc_reader.h"
#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace kovra::glass;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWarmupSeconds = 1;
constexpr int kSummaryBudgetMbps = 8; // the screen budget of the --summary bit rate case

FILE* table = stdout;
cpu_set_t hostCores; // this process's cores once --cores is applied: where each road case starts

struct BenchArgs {
    int seconds = 10;
    int settleSeconds = 5;
    int fps = 0; // only this frame rate when set
    std::string codec; // only this codec ("h264", "h265") when set
    bool road = true; // --no-road: the floor and x11vnc alone
    std::string cores; // --cores: a count or a list
    std::string viewerCores; // --viewer-cores: a list; the viewer's threads there, the host's on --cores
    int lossPercent = 0; // --loss: on the viewer's link, each way
    int delayMs = 0; // --delay: on the viewer's link, each way
    bool summary = false;
    int keys = 200; // typed for the typing echo
    bool typingOnly = false; // --typing: the typing echo rows alone
    bool vnc = true; // --no-vnc: no x11vnc rows
    bool typing = true; // --no-typing: no typing echo rows after the H.264 road
    bool netns = false; // --netns: loss and delay on a cable between two network namespaces
    double ownersMb = 0; // --owners MB: each summary host's owners of at least that much, by mapping
    std::string hostNamespace; // set in the run inside the viewer's namespace: where hosts start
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
        else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc)
            args.cores = argv[++i];
        else if (std::strcmp(argv[i], "--viewer-cores") == 0 && i + 1 < argc)
            args.viewerCores = argv[++i];
        else if (std::strcmp(argv[i], "--loss") == 0 && i + 1 < argc)
            args.lossPercent = std::clamp(std::atoi(argv[++i]), 0, 50);
        else if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc)
            args.delayMs = std::clamp(std::atoi(argv[++i]), 0, 1000);
        else if (std::strcmp(argv[i], "--summary") == 0)
            args.summary = true;
        else if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc)
            args.keys = std::clamp(std::atoi(argv[++i]), 2, 2000);
        else if (std::strcmp(argv[i], "--typing") == 0)
            args.typingOnly = true;
        else if (std::strcmp(argv[i], "--netns") == 0)
            args.netns = true;
        else if (std::strcmp(argv[i], "--no-vnc") == 0)
            args.vnc = false;
        else if (std::strcmp(argv[i], "--no-typing") == 0)
            args.typing = false;
        else if (std::strcmp(argv[i], "--owners") == 0 && i + 1 < argc)
            args.ownersMb = std::clamp(std::atof(argv[++i]), 0.01, 1000.0);
        else if (std::strcmp(argv[i], "--inside-netns") == 0 && i + 1 < argc)
            args.hostNamespace = argv[++i]; // given by the run that made the namespaces
        else {
            std::fprintf(stderr,
                "usage: host_road_bench [--seconds N] [--settle N] [--fps 30|60] [--codec h264|h265] "
                "[--no-road] [--cores N|LIST] [--viewer-cores LIST] [--loss PERCENT] [--delay MS] "
                "[--summary] [--owners MB] [--typing] [--keys N] [--netns] [--no-vnc] [--no-typing]\n");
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

bool pinToCores(const std::string& asked, std::string& taken, bool listOnly = false);

// Where one road case runs: its host's processes start on this process's cores (--cores), and its
// viewer's threads, started when it joins, on --viewer-cores; the cores are this process's again
// once the case is over.
class CasePlacement {
public:
    explicit CasePlacement(const BenchArgs& args)
        : viewerCores_(args.viewerCores)
    {
        sched_setaffinity(0, sizeof hostCores, &hostCores);
    }
    ~CasePlacement() { sched_setaffinity(0, sizeof hostCores, &hostCores); }
    CasePlacement(const CasePlacement&) = delete;
    CasePlacement& operator=(const CasePlacement&) = delete;
    /// Before the viewer joins (checked in main, so it holds).
    void viewerJoins() const
    {
        std::string taken;
        if (!viewerCores_.empty())
            pinToCores(viewerCores_, taken, true);
    }

private:
    std::string viewerCores_;
};

// Simulated loss and delay on the viewer's link (its ICE elements, both ways), inside this process.
void impairViewerLink(HostRoad& road, const BenchArgs& args)
{
    auto room = road.session().viewerRoom();
    if (!room)
        return;
    kovra::webrtc::LinkImpairment impairment;
    impairment.lossFraction = args.lossPercent / 100.0;
    impairment.delay = std::chrono::milliseconds(args.delayMs);
    // Every connection of the viewer's session: the picture comes on the subscriber's.
    const auto transports = room->state().read([](const parlane::Room::State& state) {
        return state.transport ? state.transport->allTransports()
                               : std::vector<std::shared_ptr<parlane::Transport>> {};
    });
    int impaired = 0;
    for (const auto& transport : transports)
        if (auto* pc = transport ? transport->peerConnection() : nullptr) {
            pc->setLinkImpairment(impairment);
            ++impaired;
        }
    std::fprintf(stderr, "host_road_bench: %d of the viewer's connections impaired\n", impaired);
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
    if (!args.hostNamespace.empty()) {
        options.hostNamespace = args.hostNamespace;
        options.hostAddress = kovra::bench::kHostSideAddress;
        options.viewerAddress = kovra::bench::kViewerSideAddress;
    }
    const CasePlacement placement(args);
    HostRoad road(options);
    const auto interrupted = [] { return interruptRequested(); };
    const bool started = road.start(interrupted, row.error);
    if (started)
        placement.viewerJoins();
    if (!started || !road.join(interrupted, row.error)) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return row;
    }
    if ((args.lossPercent > 0 || args.delayMs > 0) && args.hostNamespace.empty())
        impairViewerLink(road, args);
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

std::string formatText(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
std::string formatMs(double ms)
{
    return formatText("%.1f ms", ms);
}
std::string formatSeconds(double s)
{
    return s < 0 ? "never" : formatText("%.2f s", s);
}
std::string formatMbps(double bps)
{
    return bps < 0 ? "?" : formatText("%.2f Mbit/s", bps / 1e6);
}
std::string formatRate(double perSecond)
{
    return formatText("%.1f new/s", perSecond);
}
std::string formatRatio(double a, double b)
{
    return b > 0 ? formatText("%.2fx", a / b) : "?";
}
// What the machine pays for kovra-desktop with its media server (their PSS summed), and for
// kovra-desktop alone.
std::string formatMb(const HostLoad& l)
{
    return formatText("%.0f", l.pssMb) + " MB (" + formatText("%.0f", l.programPssMb) + ")";
}

// A summary host's memory below its row: kovra-desktop alone, and with --owners what holds it.
void printMemory(const char* codec, int fps, const HostLoad& l, double ownersMb)
{
    std::fprintf(table,
        "%-11s %4d  %-10s kovra-desktop peak / PSS / USS %s (resident now %.1f), with its media server PSS "
        "%.0f MB\n",
        codec, fps, "memory", peakPssUssText(l.programMemory).c_str(), l.programMb, l.pssMb);
    if (ownersMb <= 0)
        return;
    double restRss = 0, restPss = 0;
    int rest = 0;
    for (const MemoryOwner& o : l.programMemory.owners) {
        if (o.rssKb / 1024.0 < ownersMb) {
            restRss += o.rssKb;
            restPss += o.pssKb;
            rest += 1;
            continue;
        }
        std::fprintf(table, "%19s %-40s RSS %7.1f  PSS %7.1f MB", "", o.name.c_str(), o.rssKb / 1024.0,
            o.pssKb / 1024.0);
        if (o.hugeKb > 0)
            std::fprintf(table, "  (%.1f in huge pages)", o.hugeKb / 1024.0);
        std::fprintf(table, "  %d mapped\n", o.mappings);
    }
    std::fprintf(table, "%19s %-40s RSS %7.1f  PSS %7.1f MB\n", "",
        ("the other " + std::to_string(rest) + " owners").c_str(), restRss / 1024.0, restPss / 1024.0);
}

// Holds this thread (and so every thread and child started after it) to the cores `asked` names: a
// count (the last of the cores allowed now) or a comma-separated list. The cores taken, or an
// error.
bool pinToCores(const std::string& asked, std::string& taken, bool listOnly)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        taken = "cannot read this process's cores";
        return false;
    }
    std::vector<int> cores;
    if (!listOnly && asked.find(',') == std::string::npos && asked.find('-') == std::string::npos) {
        const int count = std::atoi(asked.c_str());
        std::vector<int> usable;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed))
                usable.push_back(c);
        }
        if (count < 1 || count > int(usable.size())) {
            taken = "--cores " + asked + ": this process may use " + std::to_string(usable.size()) + " cores";
            return false;
        }
        cores.assign(usable.end() - count, usable.end());
    } else {
        std::stringstream list(asked);
        for (std::string item; std::getline(list, item, ',');) {
            const auto dash = item.find('-');
            const int from = std::atoi(item.substr(0, dash).c_str());
            const int to = dash == std::string::npos ? from : std::atoi(item.substr(dash + 1).c_str());
            for (int c = from; c <= to && c >= 0 && c < CPU_SETSIZE; ++c)
                cores.push_back(c);
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores)
        CPU_SET(c, &set);
    if (cores.empty() || sched_setaffinity(0, sizeof set, &set) != 0) {
        taken = "--cores " + asked + ": cannot hold this process to those cores";
        return false;
    }
    taken.clear();
    for (const int c : cores)
        taken += (taken.empty() ? "" : ",") + std::to_string(c);
    return true;
}

std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? (fields[0] + " " + fields[1] + " " + fields[2]).toStdString() : "?";
}

// ---- the encoder alone

// The pattern's picture `frame` as kovra-test-pattern draws it (a checkerboard of 64-pixel cells
// scrolling a pixel a frame under a sweeping bar, the frame counter top left), in BGRA.
kovra::platform::PixelBuffer::Ptr patternPicture(uint32_t frame)
{
    using kovra::platform::PixelBuffer;
    using kovra::platform::PixelFormat;
    auto picture = PixelBuffer::create(kWidth, kHeight, PixelFormat::Bgra);
    const int cell = 64;
    const int shift = int(frame % (2 * cell));
    const int barWidth = std::max(16, kWidth / 12);
    const int barX = int((frame * 8) % uint32_t(kWidth + barWidth)) - barWidth;
    for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(
            picture->planeData(0) + size_t(y) * size_t(picture->planeStride(0)));
        for (int x = 0; x < kWidth; ++x) {
            const int cx = x - shift + 2 * cell;
            const bool dark = ((cx / cell) + (y / cell)) % 2 == 0;
            uint32_t rgb = dark ? 0x283c5a : 0xc8b478;
            if (x >= barX && x < barX + barWidth)
                rgb = 0xfafafa;
            if (y < 16 && x < 16 * 16)
                rgb = (frame >> (x / 16)) & 1 ? 0xffffff : 0x000000;
            row[x] = 0xff000000u | rgb; // B, G, R, A in memory
        }
    }
    return picture;
}

struct EncoderAlone {
    double picturesPerSecond = 0;
    double p50Ms = 0;
    std::string error;
};

// libx265 alone on this process's cores, as the host's session drives it (4:4:4, one picture in
// flight, no reordering, a 30 fps stream at the screen budget): the pattern's pictures encoded
// one after the other as fast as it takes them, for `seconds` after a short warm-up. What the
// road's H.265 rate is measured against: the road cannot make more pictures than this.
EncoderAlone runEncoderAlone(bool tenBit, int seconds)
{
    using namespace kovra::platform;
    EncoderAlone out;
    CompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.width = kWidth;
    setup.height = kHeight;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    if (!session) {
        out.error = "no HEVC session";
        return out;
    }
    session->setProperty(CompressionProperty::profileLevel,
        std::string(tenBit ? ProfileLevel::hevcMain44410 : ProfileLevel::hevcMain444));
    session->setProperty(CompressionProperty::averageBitRate, int64_t(kSummaryBudgetMbps) * 1000000);
    session->setProperty(CompressionProperty::expectedFrameRate, int64_t(30));
    session->setProperty(CompressionProperty::allowFrameReordering, false);
    session->setProperty(CompressionProperty::maxFrameDelayCount, int64_t(1));
    std::vector<PixelBuffer::Ptr> pictures;
    for (uint32_t i = 0; i < 8; ++i)
        pictures.push_back(patternPicture(i));
    std::mutex mutex;
    std::condition_variable done;
    int outputs = 0;
    std::vector<double> encodeMs;
    constexpr int warmUp = 5;
    auto start = std::chrono::steady_clock::now();
    int timed = 0;
    for (int i = 0; i < 100000 && !interruptRequested(); ++i) {
        if (i == warmUp)
            start = std::chrono::steady_clock::now();
        if (i > warmUp && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds))
            break;
        const auto submitted = std::chrono::steady_clock::now();
        const bool measured = i >= warmUp;
        session->encodeFrame(pictures[size_t(i) % pictures.size()], int64_t(i) * 33333, {},
            [&, submitted, measured](int32_t status, uint32_t, const EncodedSample* sample) {
                std::lock_guard lock(mutex);
                if (measured && status == VideoStatus::ok && sample)
                    encodeMs.push_back(std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - submitted)
                                           .count());
                ++outputs;
                done.notify_all();
            });
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return outputs > i; })) {
            out.error = "the encoder gave no picture within 30 s";
            return out;
        }
        timed = i + 1 - warmUp;
    }
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex);
    out.picturesPerSecond = spent > 0 && timed > 0 ? double(encodeMs.size()) / spent : 0;
    out.p50Ms = percentile(encodeMs, 0.5);
    return out;
}

// ---- --summary

struct SummaryCase {
    const char* name;
    int fps = 30;
    bool hevc = false;
    bool tenBit = false;
    bool noise = false;
    int budgetMbps = 0;
};

struct SummaryRoad {
    Row row;
    HostLoad load;
    std::optional<double> firstPictureS;
    JoinTimeline timeline;
    std::pair<int64_t, int64_t> token;
    std::vector<HostLinkStat> links;
    double targetMbps = -1; // the host's last reported encoder target over the measured span
};

SummaryRoad runSummaryRoad(const SummaryCase& c, const BenchArgs& args)
{
    SummaryRoad out;
    HostRoadOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = c.fps;
    options.hevc = c.hevc;
    options.chroma444 = c.hevc;
    options.tenBit = c.tenBit;
    options.noise = c.noise;
    options.budgetMbps = c.budgetMbps;
    const CasePlacement placement(args);
    HostRoad road(options);
    const auto interrupted = [] { return interruptRequested(); };
    if (!road.start(interrupted, out.row.error)) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return out;
    }
    placement.viewerJoins();
    out.firstPictureS = road.join(interrupted, out.row.error);
    if (!out.firstPictureS) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return out;
    }
    out.timeline = road.session().joinTimeline();
    out.token = road.tokenTimes();
    runLoop(std::chrono::seconds(args.settleSeconds + kWarmupSeconds), interrupted);
    road.session().restartFigures();
    road.startLoadSpan();
    const auto measureStart = std::chrono::steady_clock::now();
    runLoop(std::chrono::seconds(args.seconds), interrupted);
    out.row.figures = road.session().figures();
    out.load = road.load();
    out.row.cpuPercent = out.load.cpuPercent;
    out.links = road.linkStats();
    for (const auto& l : out.links) {
        if (l.at >= measureStart && l.targetMbps >= 0)
            out.targetMbps = l.targetMbps;
    }
    if (out.row.figures.framesDecoded == 0)
        out.row.error = "no picture over the measured span";
    std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
    return out;
}

Row runSummaryReference(const SummaryCase& c, const BenchArgs& args)
{
    Row row;
    XvfbDisplay xvfb;
    if (!xvfb.start(kWidth, kHeight)) {
        row.error = xvfb.error();
        return row;
    }
    PatternProgram pattern(helperProgram("kovra-test-pattern", KOVRA_TEST_PATTERN_PATH));
    if (!pattern.start(xvfb.display(), c.fps, c.noise)) {
        row.error = pattern.error();
        return row;
    }
    StampPainter painter;
    if (!painter.start(xvfb.display(), c.fps)) {
        row.error = painter.error();
        return row;
    }
    kovra::bench::GlassCase g;
    g.fps = c.fps;
    g.hevc = c.hevc;
    g.chroma444 = c.hevc;
    g.bitrateKbps = (c.budgetMbps > 0 ? c.budgetMbps : kSummaryBudgetMbps) * 1000;
    // The settle span the road gets, as warm-up, so both are measured on a running encoder.
    const auto result = kovra::bench::runReferencePipeline(
        xvfb.display(), g, painter, args.seconds, kWarmupSeconds + std::min(args.settleSeconds, 2));
    row.figures = result.figures;
    row.error = result.error;
    painter.stop();
    pattern.stop();
    return row;
}

double msBetween(int64_t from, int64_t to)
{
    return from && to && to >= from ? double(to - from) / 1e6 : -1;
}

std::string msText(double ms)
{
    char text[32];
    if (ms < 0)
        return "-";
    std::snprintf(text, sizeof text, "%.0f", ms);
    return text;
}

void printTimeline(const char* name, const SummaryRoad& r)
{
    const JoinTimeline& t = r.timeline;
    std::fprintf(table,
        "  first picture %-34s %5.2f s: token %s ms, join %s ms; after the join: subscribed %s ms, first "
        "access unit %s ms, decoded %s ms\n",
        name, r.firstPictureS.value_or(-1), msText(msBetween(r.token.first, r.token.second)).c_str(),
        msText(msBetween(t.openNs, t.joinedNs)).c_str(),
        msText(msBetween(t.joinedNs, t.subscribedNs)).c_str(),
        msText(msBetween(t.joinedNs, t.firstUnitNs)).c_str(),
        msText(msBetween(t.joinedNs, t.firstPictureNs)).c_str());
}

int runSummary(const BenchArgs& args, const std::string& cores)
{
    const SummaryCase cases[] = {
        { "H.264 1080p60", 60, false, false, false, 0 },
        { "H.264 1080p30 busy, 8 Mbit/s", 30, false, false, true, kSummaryBudgetMbps },
        { "H.265 4:4:4 1080p30 motion", 30, true, false, false, 0 },
        { "H.265 4:4:4 10-bit 1080p30 motion", 30, true, true, false, 0 },
    };
    std::fprintf(table,
        "host road summary, %dx%d, %d s measured per path after %d s settle and %d s warm-up, cores %s (%d "
        "usable "
        "of %u), load average %s at the start\n",
        kWidth, kHeight, args.seconds, args.settleSeconds, kWarmupSeconds, cores.c_str(),
        kovra::platform::usableCpuCount(), std::thread::hardware_concurrency(), loadAverage().c_str());
    std::fprintf(table, "%-11s %4s  %-10s %7s %8s %8s %8s %8s %8s %7s\n", "codec", "fps", "path", "stamps",
        "new/s", "p50 ms", "p95 ms", "p99 ms", "Mbit/s", "CPU %");
    std::vector<SummaryRoad> roads;
    std::vector<Row> references;
    EncoderAlone hevcAlone;
    std::map<bool, kovra::bench::TypingRow> typing; // by still screen
    int failures = 0;
    for (const SummaryCase& c : cases) {
        if (interruptRequested())
            break;
        if ((!args.codec.empty() && args.codec != (c.hevc ? "h265" : "h264"))
            || (args.fps && args.fps != c.fps))
            continue;
        const char* codec = c.hevc ? (c.tenBit ? "H.265 444 10" : "H.265 4:4:4") : "H.264";
        // The 10-bit case is there for the host's memory; its bare pipeline adds nothing.
        Row reference;
        if (!c.tenBit) {
            reference = runSummaryReference(c, args);
            printRow(
                c.hevc ? "bare x265" : "bare x264", c.fps, c.noise ? "ref busy" : "reference", reference);
            failures += reference.error.empty() ? 0 : 1;
        }
        if (c.hevc && !c.tenBit) {
            // The encoder alone on the same cores: the most pictures a second the road could make.
            hevcAlone = runEncoderAlone(false, args.seconds);
            if (!hevcAlone.error.empty())
                std::fprintf(table, "%-11s %4d  %-10s failed: %s\n", "x265 alone", c.fps, "encoder",
                    hevcAlone.error.c_str());
            else
                std::fprintf(table, "%-11s %4d  %-10s %7s %8.1f %8.1f\n", "x265 alone", c.fps, "encoder", "",
                    hevcAlone.picturesPerSecond, hevcAlone.p50Ms);
            failures += hevcAlone.error.empty() ? 0 : 1;
        }
        SummaryRoad road = runSummaryRoad(c, args);
        printRow(codec, c.fps, c.noise ? "road busy" : "road", road.row);
        if (road.row.error.empty())
            printMemory(codec, c.fps, road.load, args.ownersMb);
        if (!c.tenBit)
            printRatio(codec, c.fps, "/bare", road.row, reference);
        failures += road.row.error.empty() ? 0 : 1;
        if (!c.hevc && !c.noise && args.typing) {
            for (const bool still : { true, false }) {
                typing[still]
                    = kovra::bench::runTypingEcho(c.fps, still, args.keys, std::min(args.settleSeconds, 2));
                kovra::bench::printTypingRows(table, c.fps, still, typing[still]);
                failures += typing[still].error.empty() ? 0 : 1;
            }
        }
        references.push_back(reference);
        roads.push_back(std::move(road));
    }
    if (roads.size() < std::size(cases)) {
        // Some cases left out (--codec, --fps) or interrupted: no summary of the rows.
        for (const SummaryRoad& r : roads)
            printTimeline("", r);
        std::fflush(table);
        return failures == 0 && !interruptRequested() ? 0 : 1;
    }

    std::fprintf(
        table, "\nfirst pictures (from the LAN token request; token, join and the steps after it):\n");
    std::vector<double> firsts;
    for (size_t i = 0; i < roads.size(); ++i) {
        if (roads[i].firstPictureS) {
            firsts.push_back(*roads[i].firstPictureS);
            printTimeline(cases[i].name, roads[i]);
        }
    }
    const SummaryRoad& h264 = roads[0];
    const SummaryRoad& rate = roads[1];
    const SummaryRoad& hevc = roads[2];
    const SummaryRoad& hevc10 = roads[3];
    const auto p50 = [](const Row& r) { return percentile(r.figures.latenciesMs, 0.5); };
    std::fprintf(table, "\n%-44s %-34s %s\n", "row", "road", "bare pipeline, same run");
    std::fprintf(table, "%-44s %-34s %s\n", "H.264 1080p60, p50 glass to glass",
        (formatMs(p50(h264.row)) + " (" + formatRatio(p50(h264.row), p50(references[0])) + " bare)").c_str(),
        formatMs(p50(references[0])).c_str());
    for (const bool still : { true, false }) {
        const kovra::bench::TypingRow& t = typing[still];
        std::fprintf(table, "%-44s %-34s\n",
            still ? "typing echo H.264 1080p60 still, p50 / p95"
                  : "typing echo H.264 1080p60 moving, p50 / p95",
            t.error.empty() && !t.echoes.echoMs.empty() ? (formatMs(percentile(t.echoes.echoMs, 0.5)) + " / "
                + formatMs(percentile(t.echoes.echoMs, 0.95)))
                                                              .c_str()
                                                        : "-");
    }
    std::sort(firsts.begin(), firsts.end());
    std::fprintf(table, "%-44s %-34s\n", "first picture (scripted viewer, LAN)",
        firsts.empty() ? "-"
                       : (formatSeconds(firsts.front()) + " to " + formatSeconds(firsts.back()) + ", median "
                           + formatSeconds(firsts[firsts.size() / 2]))
                             .c_str());
    std::fprintf(table, "%-44s %-34s %s\n", "H.264 1080p30 busy, 8 Mbit/s budget",
        (formatMbps(rate.row.figures.receivedBps) + " (target " + formatMbps(rate.targetMbps * 1e6)
            + "), 90 % of 8 at " + formatSeconds(rate.row.figures.receivedAt90))
            .c_str(),
        formatMbps(references[1].figures.receivedBps).c_str());
    std::fprintf(table, "%-44s %-34s %s\n", "H.265 4:4:4 1080p30 motion, new pictures/s",
        (formatRate(newPictureRate(hevc.row.figures)) + ", p50 " + formatMs(p50(hevc.row))).c_str(),
        (formatRate(newPictureRate(references[2].figures)) + ", p50 " + formatMs(p50(references[2]))
            + "; x265 alone " + formatRate(hevcAlone.picturesPerSecond))
            .c_str());
    std::fprintf(table, "%-44s %-34s\n", "host PSS H.265 4:4:4 / 10-bit / H.264",
        (formatMb(hevc.load) + " / " + formatMb(hevc10.load) + " / " + formatMb(rate.load)).c_str());
    std::fprintf(table, "%-44s %-34s\n", "kovra-desktop peak / PSS / USS, H.265 4:4:4",
        peakPssUssText(hevc.load.programMemory).c_str());
    std::fprintf(table, "%-44s %-34s\n", "kovra-desktop peak / PSS / USS, 4:4:4 10-bit",
        peakPssUssText(hevc10.load.programMemory).c_str());
    std::fprintf(table, "%-44s %-34s\n", "kovra-desktop peak / PSS / USS, H.264 1080p30",
        peakPssUssText(rate.load.programMemory).c_str());
    std::fprintf(table, "load average %s at the end\n", loadAverage().c_str());
    std::fflush(table);
    return failures == 0 && !interruptRequested() ? 0 : 1;
}

// --typing: the typing echo at each frame rate, nothing else.
int runTypingOnly(const BenchArgs& args, const std::string& cores)
{
    std::fprintf(table,
        "typing echo, %dx%d, %d keys a row, key sent -> glyph in the viewer's picture, cores %s (%d usable "
        "of "
        "%u), load average %s at the start\n",
        kWidth, kHeight, args.keys, cores.c_str(), kovra::platform::usableCpuCount(),
        std::thread::hardware_concurrency(), loadAverage().c_str());
    std::fprintf(table, "%-11s %4s  %-10s %7s %8s %8s %8s %8s %8s %7s\n", "codec", "fps", "path", "keys", "",
        "p50 ms", "p95 ms", "p99 ms", "", "CPU %");
    int failures = 0;
    for (const int fps : { 30, 60 }) {
        if (interruptRequested() || (args.fps && args.fps != fps))
            continue;
        for (const bool still : { true, false }) {
            if (interruptRequested())
                continue;
            const auto typing
                = kovra::bench::runTypingEcho(fps, still, args.keys, std::min(args.settleSeconds, 2));
            kovra::bench::printTypingRows(table, fps, still, typing);
            failures += typing.error.empty() ? 0 : 1;
        }
    }
    std::fprintf(table, "load average %s at the end\n", loadAverage().c_str());
    std::fflush(table);
    return failures == 0 && !interruptRequested() ? 0 : 1;
}

// --netns: the cable between two namespaces, and this whole run again inside the viewer's one
// (told the host's); the namespaces go when it ends, however it ends short of this process being
// killed. Its exit status.
int runOnNamespaces(int argc, char** argv, const BenchArgs& args)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "host_road_bench: --netns makes network namespaces: run it as root\n");
        return 2;
    }
    kovra::bench::NamespaceLink link;
    if (!link.make({ double(args.lossPercent), args.delayMs })) {
        std::fprintf(stderr, "host_road_bench: %s\n", link.error().c_str());
        return 1;
    }
    std::fprintf(stderr,
        "host_road_bench: namespaces %s (host) and %s (viewer), %d %% loss and %d ms each way\n",
        link.hostNamespace().c_str(), link.viewerNamespace().c_str(), args.lossPercent, args.delayMs);
    kovra::platform::ProcessSpec job;
    job.program = "ip";
    job.arguments = { "netns", "exec", link.viewerNamespace(),
        std::filesystem::read_symlink("/proc/self/exe").string() };
    for (int i = 1; i < argc; ++i)
        job.arguments.push_back(argv[i]);
    job.arguments.insert(job.arguments.end(), { "--inside-netns", link.hostNamespace() });
    job.standardOutput = kovra::platform::ChildOutput::inherit;
    std::unique_ptr<kovra::platform::ChildProcess> run;
    try {
        run = kovra::platform::ChildProcess::start(job);
    } catch (const kovra::platform::ProcessError& e) {
        std::fprintf(stderr, "host_road_bench: %s\n", e.what());
        return 1;
    }
    // Bounded: the longest run the options allow, with room for every case's start.
    const auto limit
        = std::chrono::minutes(10) + std::chrono::seconds(8 * (args.seconds + args.settleSeconds + 90));
    const auto start = std::chrono::steady_clock::now();
    std::optional<kovra::platform::ExitStatus> status;
    bool asked = false;
    while (!(status = run->waitFor(200ms))) {
        if (interruptRequested() && !asked) {
            run->sendSignal(SIGINT); // the inner run stops its cases and reports
            asked = true;
        }
        if (std::chrono::steady_clock::now() - start > limit) {
            std::fprintf(stderr, "host_road_bench: the run inside the namespaces passed its time limit\n");
            status = run->stop(10s);
            break;
        }
    }
    run.reset();
    link.remove();
    return status->exited ? status->code : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const BenchArgs args = parse(argc, argv);
    if (args.netns && args.hostNamespace.empty()) {
        installInterruptFlag();
        return runOnNamespaces(argc, argv, args);
    }
    // Before any thread or child starts, so all of them inherit it.
    std::string cores = "all";
    if (!args.cores.empty() && !pinToCores(args.cores, cores)) {
        std::fprintf(stderr, "host_road_bench: %s\n", cores.c_str());
        return 2;
    }
    CPU_ZERO(&hostCores);
    sched_getaffinity(0, sizeof hostCores, &hostCores);
    if (!args.viewerCores.empty()) {
        // Checked once here, applied per road case.
        std::string viewer;
        if (!pinToCores(args.viewerCores, viewer, true)) {
            std::fprintf(stderr, "host_road_bench: --viewer-%s\n", viewer.c_str() + 2);
            return 2;
        }
        sched_setaffinity(0, sizeof hostCores, &hostCores);
        cores += ", viewer on " + viewer;
    }
    QCoreApplication app(argc, argv);
    table = kovra::glass::keepTableApart();
    installInterruptFlag();
    std::string error;
    if (!HostRoad::prepareProcess(error)) {
        std::fprintf(stderr, "host_road_bench: %s\n", error.c_str());
        return 1;
    }
    if (args.summary)
        return runSummary(args, cores);
    if (args.typingOnly)
        return runTypingOnly(args, cores);
    std::fprintf(table,
        "host road vs floor vs x11vnc, %dx%d, painted stamp -> picture at the viewer, %d s measured per path "
        "after %d s settle and %d s warm-up, %d usable cores of %u (%s), load %s\n",
        kWidth, kHeight, args.seconds, args.settleSeconds, kWarmupSeconds, kovra::platform::usableCpuCount(),
        std::thread::hardware_concurrency(), cores.c_str(), loadAverage().c_str());
    if (args.lossPercent > 0 || args.delayMs > 0 || !args.hostNamespace.empty())
        std::fprintf(table,
            "viewer's link: %d %% loss and %d ms delay each way (%s), loss repair %s, parity %s\n",
            args.lossPercent, args.delayMs,
            args.hostNamespace.empty() ? "simulated in the viewer"
                                       : "wirefilter between two network namespaces",
            (qEnvironmentVariable("KOVRA_WEBRTC_NO_RETRANSMISSION", "0") != "0" ? "off" : "on"),
            (qEnvironmentVariable("KOVRA_WEBRTC_FEC", "1") == "0" ? "off" : "on"));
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
            if (args.vnc) {
                vnc = runX11vnc(xvfb.display(), fps, args);
                printRow("-", fps, "x11vnc", vnc);
            }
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
            if (road.error.empty() && road.figures.seconds > 0)
                std::fprintf(table,
                    "%-11s %4d  road freezes over 200 ms: %d (%.1f a minute), longest span between new "
                    "pictures %.0f ms\n",
                    codec, fps, road.figures.freezes, road.figures.freezes * 60.0 / road.figures.seconds,
                    road.figures.longestGapMs);
            printRatio(codec, fps, "/reference", road, reference[hevc]);
            if (args.vnc)
                printRatio(codec, fps, "/x11vnc", road, vnc);
            failures += (road.error.empty() ? 0 : 1) + (reference[hevc].error.empty() ? 0 : 1);
            for (const bool still : { true, false }) {
                if (hevc || !args.typing || interruptRequested())
                    continue;
                const auto typing
                    = kovra::bench::runTypingEcho(fps, still, args.keys, std::min(args.settleSeconds, 2));
                kovra::bench::printTypingRows(table, fps, still, typing);
                failures += typing.error.empty() ? 0 : 1;
            }
        }
    }
    std::fprintf(table, "load at the end %s\n", loadAverage().c_str());
    std::fflush(table);
    return failures == 0 && !interruptRequested() ? 0 : 1;
}
