// Glass-to-glass latency and frame rate at 1920x1080: capture stamp → decoded picture, for 30 and
// 60 fps, H.264 and H.265. A private Xvfb shows the moving test pattern; each case runs the bare
// reference pipeline (capture → encode → RTP over loopback → decode), the floor on this machine.
// Usage: glass_to_glass_bench [seconds per case]   (default 5)
#include "reference_pipeline.h"
#include "xvfb_server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The moving picture: kovra-test-pattern on the given display, stopped with the object.
struct Pattern {
    pid_t pid = -1;
    Pattern(const std::string& display, int fps)
    {
        const std::string fpsText = std::to_string(fps);
        const std::string env = "DISPLAY=" + display;
        const char* argv[] = { KOVRA_TEST_PATTERN, "--fps", fpsText.c_str(), nullptr };
        const char* envp[] = { env.c_str(), nullptr };
        if (posix_spawn(&pid, KOVRA_TEST_PATTERN, nullptr, nullptr, const_cast<char**>(argv),
                const_cast<char**>(envp))
            != 0)
            pid = -1;
    }
    ~Pattern()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 120) : 5;
    kovra::test::XvfbServer xvfb(1920, 1080);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "glass_to_glass_bench: could not start Xvfb\n");
        return 1;
    }
    std::printf(
        "glass to glass, 1920x1080, %d s per case, %u cores\n", seconds, std::thread::hardware_concurrency());
    std::printf(
        "%-6s %4s  %-22s %8s %8s %8s %8s\n", "codec", "fps", "path", "frames", "fps out", "p50 ms", "p95 ms");
    int failures = 0;
    for (const bool hevc : { false, true })
        for (const int fps : { 30, 60 }) {
            Pattern pattern(xvfb.display(), fps);
            kovra::bench::GlassCase c;
            c.fps = fps;
            c.hevc = hevc;
            const auto r = kovra::bench::runReferencePipeline(xvfb.display(), c, seconds);
            if (!r.error.empty()) {
                std::printf("%-6s %4d  %-22s failed: %s\n", hevc ? "H.265" : "H.264", fps,
                    "reference pipeline", r.error.c_str());
                ++failures;
                continue;
            }
            std::printf("%-6s %4d  %-22s %8d %8.1f %8.1f %8.1f\n", hevc ? "H.265" : "H.264", fps,
                "reference pipeline", r.framesDecoded, r.framesDecoded / r.seconds,
                percentile(r.latenciesMs, 0.5), percentile(r.latenciesMs, 0.95));
        }
    return failures == 0 ? 0 : 1;
}
