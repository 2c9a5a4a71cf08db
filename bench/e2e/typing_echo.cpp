#include "typing_echo.h"

#include "glass_figures.h"
#include "local_run.h"
#include "run_task.h"

using namespace std::chrono_literals;

namespace kovra::bench {

TypingRow runTypingEcho(int fps, bool still, int keys, int settleSeconds)
{
    TypingRow row;
    glass::HostRoadOptions options;
    options.width = 1920;
    options.height = 1080;
    options.fps = fps;
    options.hevc = false;
    options.chroma444 = false;
    options.typing = true;
    options.still = still;
    glass::HostRoad road(options);
    const auto interrupted = [] { return glass::interruptRequested(); };
    if (!road.start(interrupted, row.error) || !road.join(interrupted, row.error)) {
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return row;
    }
    if (!road.takeFloor(10s)) {
        row.error = "the host did not give the viewer the floor";
        std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
        return row;
    }
    glass::runLoop(std::chrono::seconds(settleSeconds), interrupted);
    road.startLoadSpan();
    row.echoes = road.typingEchoes(keys, interrupted);
    row.cpuPercent = road.load().cpuPercent;
    row.error = row.echoes.error;
    if (row.error.empty() && row.echoes.echoMs.empty())
        row.error = "no key's echo was seen";
    std::fprintf(stderr, "---- kovra-desktop (host)\n%s\n", road.hostOutput().c_str());
    return row;
}

void printTypingRows(FILE* table, int fps, bool still, const TypingRow& row)
{
    const char* name = still ? "typing" : "typing mov";
    if (!row.error.empty()) {
        std::fprintf(table, "%-11s %4d  %-10s failed: %s\n", "H.264", fps, name, row.error.c_str());
        return;
    }
    const auto print = [&](const char* path, const std::vector<double>& ms, bool withCpu) {
        std::fprintf(table, "%-11s %4d  %-10s %7zu %8s %8.1f %8.1f %8.1f %8s", "H.264", fps, path, ms.size(),
            "-", glass::percentile(ms, 0.5), glass::percentile(ms, 0.95), glass::percentile(ms, 0.99), "-");
        if (withCpu && row.cpuPercent >= 0)
            std::fprintf(table, " %7.0f", row.cpuPercent);
        std::fprintf(table, "\n");
    };
    print(name, row.echoes.echoMs, true);
    print(" at host", row.echoes.drawnMs, false);
    if (row.echoes.lost > 0)
        std::fprintf(table, "%-11s %4d  %-10s %d keys without an echo within 2 s\n", "H.264", fps, name,
            row.echoes.lost);
}

} // namespace kovra::bench
