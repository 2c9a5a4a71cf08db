// Glass-to-glass latency, frame rate and bit rate at 1920x1080, for 30 and 60 fps, H.264 and H.265.
// A private Xvfb shows the moving test pattern, and an X client paints a numbered stamp on the
// screen at the case's frame rate; latency runs from the moment a stamp is on the screen to the
// moment the viewer has its decoded picture, so capture waiting and damage-driven capture count.
// Each case runs the bare reference pipeline (capture → encode → RTP over loopback → decode, the
// floor on this machine), then the client path (the display captured into the client's buffer
// capturer and encoder factory, published through the stand-in media server, a fresh child on
// loopback per case, to a subscribing room that decodes), measured once the client's bit rate has
// settled, and prints both with their ratio client / reference and the bit rate of each. Below each
// client row, "stages" gives where its time went: the median of each stage of the stamps whose
// whole road was seen (painted → captured → given to the encoder → encoded → at the viewer's
// decoder, matched by access-unit size → decoded and handed to the renderer).
//
// Usage: glass_to_glass_bench [--quick] [--seconds N] [--settle N] [--444] [--10bit]
//                             [--codec h264|h265] [--fps 30|60] [--no-reference] [--content noise]
//   --quick    2 s per path instead of 5
//   --seconds  measured seconds per path (1..120), after one second of warm-up
//   --settle   at most this many seconds (default 10) waiting for the client's encoder target to
//              reach 90 % of the configured 8 Mbit/s before the warm-up
//   --444, --10bit  H.265 of the client in full chroma / at 10 bits from the own encoder (the
//              reference stays 4:2:0 8-bit)
//   --codec, --fps  only the cases of that codec or frame rate
//   --content noise  a third of the screen each way is fresh noise every frame, so the encoders
//              need more than the configured rate and "t90 rx" shows how fast the received rate
//              follows the estimate (the test pattern alone costs far less than the target)
// The table goes to standard output; every log line (libraries, codecs, server) to standard error.
#include "glass_figures.h"
#include "glass_session.h"
#include "helper_programs.h"
#include "kovra_build_paths.h"
#include "local_run.h"
#include "parlane/codec/kovra_video_policy.h"
#include "platform/cpu_cores.h"
#include "reference_pipeline.h"
#include "run_task.h"
#include "stamp_painter.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace kovra::glass;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWarmupSeconds = 1;
constexpr int64_t kBitrateBps = 8'000'000;

// The results table; standard output itself is pointed at standard error so nothing else lands
// between its rows.
FILE* table = stdout;

struct BenchArgs {
    int seconds = 5;
    int settleSeconds = 10;
    bool chroma444 = false;
    bool tenBit = false;
    bool reference = true;
    bool noise = false; // the pattern with a region of fresh noise
    std::string codec; // only this codec ("h264", "h265") when set
    int fps = 0; // only this frame rate when set
};

BenchArgs parse(int argc, char** argv)
{
    BenchArgs args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            args.seconds = 2;
        else if (std::strcmp(argv[i], "--444") == 0)
            args.chroma444 = true;
        else if (std::strcmp(argv[i], "--10bit") == 0)
            args.tenBit = true;
        else if (std::strcmp(argv[i], "--no-reference") == 0)
            args.reference = false;
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            args.seconds = std::clamp(std::atoi(argv[++i]), 1, 120);
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
            args.settleSeconds = std::clamp(std::atoi(argv[++i]), 0, 120);
        else if (std::strcmp(argv[i], "--codec") == 0 && i + 1 < argc)
            args.codec = argv[++i];
        else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc)
            args.fps = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--content") == 0 && i + 1 < argc
            && (std::strcmp(argv[i + 1], "noise") == 0 || std::strcmp(argv[i + 1], "pattern") == 0))
            args.noise = std::strcmp(argv[++i], "noise") == 0;
        else {
            std::fprintf(stderr,
                "usage: glass_to_glass_bench [--quick] [--444] [--10bit] [--no-reference] [--seconds N]"
                " [--settle N] [--codec h264|h265] [--fps N] [--content pattern|noise]\n");
            std::exit(std::strcmp(argv[i], "--help") == 0 ? 0 : 2);
        }
    }
    return args;
}

void printRow(const char* codec, int fps, const char* path, const GlassFigures& f)
{
    std::fprintf(table, "%-6s %4d  %-10s %7d %8.1f %8.1f %8.1f %8.1f %8.2f", codec, fps, path,
        f.framesDecoded, f.fps(), percentile(f.latenciesMs, 0.5), percentile(f.latenciesMs, 0.95),
        percentile(f.latenciesMs, 0.99), f.receivedBps / 1e6);
    if (!f.encodeMs.empty())
        std::fprintf(table, " %8.1f %7.1f %7.1f", percentile(f.encodeMs, 0.95), f.targetAt90, f.receivedAt90);
    std::fprintf(table, "\n");
}

// Where the client's time went: the median of each stage over the stamps whose whole road was seen.
void printStages(const char* codec, int fps, const GlassFigures& f)
{
    if (f.stageMs[0].empty())
        return;
    std::fprintf(table, "%-6s %4d  %-10s p50 ms:", codec, fps, "stages");
    for (size_t i = 0; i < f.stageMs.size(); ++i)
        std::fprintf(table, " %s %.1f", kStageNames[i], percentile(f.stageMs[i], 0.5));
    std::fprintf(table, " (%zu stamps)\n", f.stageMs[0].size());
}

void printFailure(const char* codec, int fps, const char* path, const std::string& error)
{
    std::fprintf(table, "%-6s %4d  %-10s failed: %s\n", codec, fps, path, error.c_str());
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

// The client path of one case: rooms "mac-host-<n>" and "mac-viewer-<n>" in their own room.
std::string runClient(ServerChild& server, const std::string& display, int index, int fps, bool hevc,
    const BenchArgs& args, const std::shared_ptr<StampPainter>& painter, GlassFigures& figures,
    std::string& encoder)
{
    const std::string room = "glass-" + std::to_string(index);
    GlassOptions options;
    options.url = server.url();
    options.hostToken = server.token("mac-host-" + std::to_string(index), room);
    options.viewerToken = server.token("mac-viewer-" + std::to_string(index), room);
    options.display = display;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = fps;
    options.hevc = hevc;
    options.chroma444 = hevc && args.chroma444;
    options.tenBit = hevc && args.tenBit;
    options.bitrateBps = kBitrateBps;
    options.painter = painter;
    GlassSession session(options);
    std::string error;
    const auto interrupted = [] { return interruptRequested(); };
    const RunOutcome opened = runTask(session.open(), 60s, interrupted, error);
    if (opened == RunOutcome::done) {
        // The first picture, the bit rate settling, the warm-up, then the measured span.
        runLoop(90s, interrupted, [&] { return session.figures().framesDecoded > 0; });
        if (const GlassFigures f = session.figures(); f.framesDecoded == 0) {
            error = "no picture decoded within 90 s (" + describeProgress(f) + ")";
        } else {
            runLoop(std::chrono::seconds(args.settleSeconds), interrupted,
                [&] { return double(session.targetBps()) >= 0.9 * double(kBitrateBps); });
            runLoop(std::chrono::seconds(kWarmupSeconds), interrupted);
            session.restartFigures();
            runLoop(std::chrono::seconds(args.seconds), interrupted);
            figures = session.figures();
            encoder = session.encoderDescription();
            if (figures.framesDecoded == 0)
                error = "no picture decoded after the warm-up";
        }
    } else if (opened == RunOutcome::timedOut) {
        error = "rooms did not connect and publish within 60 s";
    } else if (opened == RunOutcome::interrupted) {
        error = "interrupted";
    }
    std::string closeError;
    runTask(session.close(), 15s, {}, closeError);
    return error;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const BenchArgs args = parse(argc, argv);
    table = kovra::glass::keepTableApart();
    installInterruptFlag();
    parlane::KovraVideoPolicy::setLog(
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    XvfbDisplay xvfb;
    if (!xvfb.start(kWidth, kHeight)) {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", xvfb.error().c_str());
        return 1;
    }
    std::fprintf(table,
        "glass to glass, %dx%d, painted stamp -> decoded picture, %d s measured per path after the bit "
        "rate settled (at most %d s) and %d s warm-up, %d usable cores of %u, %lld kbit/s configured, %s\n",
        kWidth, kHeight, args.seconds, args.settleSeconds, kWarmupSeconds, kovra::platform::usableCpuCount(),
        std::thread::hardware_concurrency(), (long long)(kBitrateBps / 1000),
        args.noise ? "test pattern with a noise region" : "test pattern");
    std::fprintf(table, "%-6s %4s  %-10s %7s %8s %8s %8s %8s %8s %8s %7s %7s\n", "codec", "fps", "path",
        "frames", "fps out", "p50 ms", "p95 ms", "p99 ms", "Mbit/s", "enc p95", "t90 est", "t90 rx");
    int failures = 0;
    int index = 0;
    for (const bool hevc : { false, true })
        for (const int fps : { 30, 60 }) {
            if (interruptRequested())
                break;
            if ((!args.codec.empty() && args.codec != (hevc ? "h265" : "h264"))
                || (args.fps && args.fps != fps))
                continue;
            const char* codec = hevc ? "H.265" : "H.264";
            PatternProgram pattern(helperProgram("kovra-test-pattern", KOVRA_TEST_PATTERN_PATH));
            if (!pattern.start(xvfb.display(), fps, args.noise)) {
                std::fprintf(stderr, "glass_to_glass_bench: %s\n", pattern.error().c_str());
                return 1;
            }
            kovra::bench::GlassResult reference;
            if (args.reference) {
                StampPainter painter;
                if (!painter.start(xvfb.display(), fps)) {
                    std::fprintf(stderr, "glass_to_glass_bench: %s\n", painter.error().c_str());
                    return 1;
                }
                kovra::bench::GlassCase c;
                c.fps = fps;
                c.hevc = hevc;
                c.bitrateKbps = int(kBitrateBps / 1000);
                reference = kovra::bench::runReferencePipeline(
                    xvfb.display(), c, painter, args.seconds, kWarmupSeconds);
                painter.stop();
                if (reference.error.empty())
                    printRow(codec, fps, "reference", reference.figures);
                else
                    printFailure(codec, fps, "reference", reference.error);
            }

            // A fresh server per case: one room's leftovers never weigh on the next.
            ServerChild server(helperProgram("zadivur-server", ZADIVUR_SERVER_PATH));
            if (!server.start()) {
                std::fprintf(stderr, "glass_to_glass_bench: %s\n%s\n", server.error().c_str(),
                    server.output().right(2000).constData());
                return 1;
            }
            auto painter = std::make_shared<StampPainter>();
            if (!painter->start(xvfb.display(), fps)) {
                std::fprintf(stderr, "glass_to_glass_bench: %s\n", painter->error().c_str());
                return 1;
            }
            GlassFigures client;
            std::string encoder;
            const std::string error
                = runClient(server, xvfb.display(), ++index, fps, hevc, args, painter, client, encoder);
            painter->stop();
            if (error.empty()) {
                printRow(codec, fps, "client", client);
                printStages(codec, fps, client);
            } else {
                printFailure(codec, fps, "client", error);
                std::fprintf(stderr, "---- zadivur-server (%s)\n%s\n",
                    server.isRunning() ? "running" : "not running", server.output().right(4000).constData());
            }
            if (args.reference && reference.error.empty() && error.empty()) {
                const auto& r = reference.figures;
                std::fprintf(table, "%-6s %4d  %-10s %7s %7.2fx %7.2fx %7.2fx %8s %8s  (%s)\n", codec, fps,
                    "ratio", "", ratio(client.fps(), r.fps()),
                    ratio(percentile(client.latenciesMs, 0.5), percentile(r.latenciesMs, 0.5)),
                    ratio(percentile(client.latenciesMs, 0.95), percentile(r.latenciesMs, 0.95)), "", "",
                    encoder.c_str());
            } else if (error.empty()) {
                std::fprintf(table, "%-6s %4d  %-10s (%s)\n", codec, fps, "", encoder.c_str());
            } else {
                ++failures;
            }
            if (args.reference && !reference.error.empty())
                ++failures;
        }
    std::fflush(table);
    return failures == 0 && !interruptRequested() ? 0 : 1;
}
