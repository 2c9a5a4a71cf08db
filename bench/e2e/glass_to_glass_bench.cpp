// Glass-to-glass latency and frame rate at 1920x1080: capture stamp → decoded picture, for 30 and
// 60 fps, H.264 and H.265. A private Xvfb shows the moving test pattern. Each case runs the bare
// reference pipeline (capture → encode → RTP over loopback → decode, the floor on this machine),
// then the client path (the same capture into the client's buffer capturer and encoder factory,
// published through the stand-in media server, a fresh child on loopback per case, to a subscribing room that
// decodes), and prints both with their ratio client / reference.
//
// Usage: glass_to_glass_bench [--quick] [--seconds N] [--444] [--codec h264|h265] [--fps 30|60]
//   --quick    2 s per path instead of 5
//   --codec, --fps  only the cases of that codec or frame rate
//   --seconds  measured seconds per path (1..120), after one second of warm-up
//   --444      H.265 of the client in full chroma from the own encoder (the reference stays 4:2:0)
#include "glass_figures.h"
#include "glass_session.h"
#include "helper_programs.h"
#include "parlane/codec/kovra_video_policy.h"
#include "reference_pipeline.h"
#include "run_task.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace kovra::glass;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWarmupSeconds = 1;

struct BenchArgs {
    int seconds = 5;
    bool chroma444 = false;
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
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            args.seconds = std::clamp(std::atoi(argv[++i]), 1, 120);
        else if (std::strcmp(argv[i], "--codec") == 0 && i + 1 < argc)
            args.codec = argv[++i];
        else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc)
            args.fps = std::atoi(argv[++i]);
    }
    return args;
}

void printRow(const char* codec, int fps, const char* path, const GlassFigures& f)
{
    std::printf("%-6s %4d  %-10s %7d %8.1f %8.1f %8.1f %8.1f\n", codec, fps, path, f.framesDecoded, f.fps(),
        percentile(f.latenciesMs, 0.5), percentile(f.latenciesMs, 0.95), percentile(f.latenciesMs, 0.99));
}

void printFailure(const char* codec, int fps, const char* path, const std::string& error)
{
    std::printf("%-6s %4d  %-10s failed: %s\n", codec, fps, path, error.c_str());
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

// The client path of one case: rooms "mac-host-<n>" and "mac-viewer-<n>" in their own room.
std::string runClient(ServerChild& server, const std::string& display, int index, int fps, bool hevc,
    const BenchArgs& args, GlassFigures& figures, std::string& encoder)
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
    GlassSession session(options);
    std::string error;
    const auto interrupted = [] { return interruptRequested(); };
    const RunOutcome opened = runTask(session.open(), 60s, interrupted, error);
    if (opened == RunOutcome::done) {
        // The first picture, then the warm-up, then the measured span.
        runLoop(90s, interrupted, [&] { return session.figures().framesDecoded > 0; });
        if (const GlassFigures f = session.figures(); f.framesDecoded == 0) {
            error = "no picture decoded within 90 s (" + describeProgress(f) + ")";
        } else {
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
    installInterruptFlag();
    // The codec's own lines go with the other logs, keeping the table on standard output clean.
    parlane::KovraVideoPolicy::setLog(
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    XvfbDisplay xvfb;
    if (!xvfb.start(kWidth, kHeight)) {
        std::fprintf(stderr, "glass_to_glass_bench: %s\n", xvfb.error().c_str());
        return 1;
    }
    std::printf("glass to glass, %dx%d, %d s measured per path after %d s warm-up, %u cores\n", kWidth,
        kHeight, args.seconds, kWarmupSeconds, std::thread::hardware_concurrency());
    std::printf("%-6s %4s  %-10s %7s %8s %8s %8s %8s\n", "codec", "fps", "path", "frames", "fps out",
        "p50 ms", "p95 ms", "p99 ms");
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
            if (!pattern.start(xvfb.display(), fps)) {
                std::fprintf(stderr, "glass_to_glass_bench: %s\n", pattern.error().c_str());
                return 1;
            }
            kovra::bench::GlassCase c;
            c.fps = fps;
            c.hevc = hevc;
            const auto reference
                = kovra::bench::runReferencePipeline(xvfb.display(), c, args.seconds, kWarmupSeconds);
            if (reference.error.empty())
                printRow(codec, fps, "reference", reference.figures);
            else
                printFailure(codec, fps, "reference", reference.error);

            // A fresh server per case: one room's leftovers never weigh on the next.
            ServerChild server(helperProgram("zadivur-server", ZADIVUR_SERVER_PATH));
            if (!server.start()) {
                std::fprintf(stderr, "glass_to_glass_bench: %s\n%s\n", server.error().c_str(),
                    server.output().right(2000).constData());
                return 1;
            }
            GlassFigures client;
            std::string encoder;
            const std::string error
                = runClient(server, xvfb.display(), ++index, fps, hevc, args, client, encoder);
            if (error.empty()) {
                printRow(codec, fps, "client", client);
            } else {
                printFailure(codec, fps, "client", error);
                std::fprintf(stderr, "---- zadivur-server (%s)\n%s\n",
                    server.isRunning() ? "running" : "not running", server.output().right(4000).constData());
            }
            if (reference.error.empty() && error.empty()) {
                const auto& r = reference.figures;
                std::printf("%-6s %4d  %-10s %7s %7.2fx %7.2fx %7.2fx %8s  (%s)\n", codec, fps, "ratio", "",
                    ratio(client.fps(), r.fps()),
                    ratio(percentile(client.latenciesMs, 0.5), percentile(r.latenciesMs, 0.5)),
                    ratio(percentile(client.latenciesMs, 0.95), percentile(r.latenciesMs, 0.95)), "",
                    encoder.c_str());
            } else {
                ++failures;
            }
            std::fflush(stdout);
        }
    return failures == 0 && !interruptRequested() ? 0 : 1;
}
