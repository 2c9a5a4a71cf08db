// Prints encode and decode frames per second and mean and 95th-percentile encode latency of the
// video sessions at 1920x1080 and 3840x2160: HEVC (libx265) and H.264 (libx264) at 4:2:0 8-bit and
// 4:4:4 8- and 10-bit, same settings (one frame in flight, one frame of delay, no reordering, 60 fps
// target). The sessions size their threads to the cores this process may use (run it under
// taskset to measure a smaller machine).
// Each row also gives the process's resident memory with the session open and once it is released
// (the codec's own share is the first less the figure before the rows), and the first line the
// time (this thread's CPU) of the BGRA → NV12, I444 and I444P10 conversions of a 1080p picture.
// Usage: codec_bench [frames-at-1080p] [seconds-per-case] [--rows TEXT] [--1080]
//   (4K runs a quarter as many frames; --rows keeps the rows whose name contains TEXT; --1080
//   leaves 4K out)

#include "platform/cpu_cores.h"
#include "platform/video_compression.h"
#include "platform/video_decompression.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace kovra::platform;
using Clock = std::chrono::steady_clock;

namespace {

// A desktop-like picture: flat panels, text-like stripes, and a moving block.
PixelBuffer::Ptr screen(int w, int h, int phase)
{
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer->planeData(0) + size_t(y) * size_t(buffer->planeStride(0));
        for (int x = 0; x < w; ++x) {
            const bool text = (y / 14) % 3 == 1 && ((x * 7 + y * 3) % 11) < 4 && x % 400 < 300;
            const bool block = std::abs(x - (phase * 24) % w) < 120 && std::abs(y - h / 2) < 120;
            uint8_t b = 235, g = 235, r = 235;
            if (text)
                b = g = r = 30;
            if (block) {
                b = 40;
                g = 90;
                r = 220;
            }
            row[4 * x] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// The process's resident memory in MB, from /proc.
double residentMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

double threadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Median CPU time of converting a 1080p screen picture from BGRA on one thread, per target format.
void conversions()
{
    auto source = screen(1920, 1080, 1);
    PixelTransfer transfer;
    std::printf("BGRA 1920x1080 to");
    for (const PixelFormat format :
        { PixelFormat::Nv12Video, PixelFormat::I444Video, PixelFormat::I444P10Video }) {
        auto target = PixelBuffer::create(1920, 1080, format);
        std::vector<double> times;
        for (int i = 0; i < 31; ++i) {
            const double start = threadCpuMs();
            transfer.transfer(*source, *target);
            times.push_back(threadCpuMs() - start);
        }
        std::sort(times.begin(), times.end());
        std::printf("  %s %.2f ms", target->info().name, times[times.size() / 2]);
    }
    std::printf(" (median CPU time, one thread)\n");
}

struct Row {
    const char* name;
    VideoCodecType codec;
    const char* profile;
};

void run(const Row& row, int w, int h, int frames, double seconds)
{
    CompressionSpec setup;
    setup.codec = row.codec;
    setup.width = w;
    setup.height = h;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    if (!session) {
        std::printf("%-22s %4dx%-4d  session not created\n", row.name, w, h);
        return;
    }
    session->setProperty(CompressionProperty::profileLevel, std::string(row.profile));
    session->setProperty(CompressionProperty::averageBitRate, int64_t(w >= 3840 ? 40000000 : 12000000));
    session->setProperty(CompressionProperty::expectedFrameRate, int64_t(60));
    session->setProperty(CompressionProperty::allowFrameReordering, false);
    session->setProperty(CompressionProperty::maxFrameDelayCount, int64_t(1));

    std::vector<PixelBuffer::Ptr> pictures;
    for (int i = 0; i < 4; ++i)
        pictures.push_back(screen(w, h, i));

    std::mutex mutex;
    std::condition_variable done;
    std::vector<EncodedSample> samples;
    double latencySum = 0;
    std::vector<double> latencies;
    int outputs = 0;
    // The codec library's first frames start its threads: they are encoded (and decoded) but not
    // timed.
    constexpr int warmUp = 5;
    auto start = Clock::now();
    for (int i = 0; i < frames + warmUp; ++i) {
        if (i == warmUp) {
            std::lock_guard lock(mutex);
            start = Clock::now();
            latencySum = 0;
            latencies.clear();
        }
        // Each case stays short: stop after its time once a few frames are in.
        if (i >= warmUp + 4 && std::chrono::duration<double>(Clock::now() - start).count() > seconds)
            break;
        const auto submitted = Clock::now();
        session->encodeFrame(pictures[size_t(i % 4)], int64_t(i) * 16667, {},
            [&, submitted](int32_t status, uint32_t, const EncodedSample* sample) {
                std::lock_guard lock(mutex);
                if (status == VideoStatus::ok && sample) {
                    const double ms
                        = std::chrono::duration<double, std::milli>(Clock::now() - submitted).count();
                    latencySum += ms;
                    latencies.push_back(ms);
                    samples.push_back(*sample);
                }
                ++outputs;
                done.notify_all();
            });
        // One frame in flight, as a real-time sender runs.
        std::unique_lock lock(mutex);
        done.wait_for(lock, std::chrono::seconds(30), [&] { return outputs > i; });
    }
    session->completeFrames(60000);
    const double encodeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double openMb = residentMb();
    session.reset();
    const double closedMb = residentMb();
    const int timed = std::max(0, int(samples.size()) - warmUp);

    DecompressionSpec dspec;
    dspec.codec = row.codec;
    auto decoder = VideoDecompressionSession::create(dspec);
    int decoded = 0;
    size_t bytes = 0;
    auto decodeStart = Clock::now();
    for (size_t k = 0; k < samples.size(); ++k) {
        const auto& sample = samples[k];
        if (k == size_t(warmUp)) {
            decodeStart = Clock::now();
            decoded = 0;
            bytes = 0;
        }
        bytes += sample.data.size();
        decoder->decodeFrame(sample.data.data(), sample.data.size(), sample.ptsUs,
            [&](int32_t status, PixelBuffer::Ptr image, int64_t) {
                decoded += status == VideoStatus::ok && image;
            });
    }
    const double decodeSeconds = std::chrono::duration<double>(Clock::now() - decodeStart).count();
    std::sort(latencies.begin(), latencies.end());
    const double p95
        = latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    std::printf("%-22s %4dx%-4d  encode %6.1f fps  latency %7.1f ms  p95 %7.1f ms  decode %6.1f fps  %5.1f "
                "kB/frame  (%d frames)  RSS open %.0f MB, closed %.0f MB\n",
        row.name, w, h, double(timed) / encodeSeconds, timed ? latencySum / double(timed) : 0.0, p95,
        double(decoded) / decodeSeconds, timed ? double(bytes) / 1024.0 / double(timed) : 0.0, timed, openMb,
        closedMb);
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<const char*> positional;
    std::string only;
    bool no4k = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--1080") == 0)
            no4k = true;
        else
            positional.push_back(argv[i]);
    }
    const int frames = positional.size() > 0 ? std::max(4, std::atoi(positional[0])) : 120;
    const double seconds = positional.size() > 1 ? std::max(0.5, std::atof(positional[1])) : 3.0;
    std::printf("codec_bench: %d usable cores of %u, up to %d frames (4K: %d) or %.1f s per case\n",
        usableCpuCount(), std::thread::hardware_concurrency(), frames, std::max(4, frames / 4), seconds);
    conversions();
    std::printf("RSS before the rows %.0f MB\n", residentMb());
    const Row rows[] = {
        { "HEVC 4:2:0 8-bit", VideoCodecType::Hevc, ProfileLevel::hevcMain },
        { "H.264 4:2:0 8-bit", VideoCodecType::H264, ProfileLevel::h264High },
        { "HEVC 4:4:4 8-bit", VideoCodecType::Hevc, ProfileLevel::hevcMain444 },
        { "HEVC 4:4:4 10-bit", VideoCodecType::Hevc, ProfileLevel::hevcMain44410 },
        { "H.264 4:4:4 10-bit", VideoCodecType::H264, ProfileLevel::h264High44410 },
    };
    for (auto [w, h, n] :
        { std::tuple { 1920, 1080, frames }, std::tuple { 3840, 2160, std::max(4, frames / 4) } }) {
        if (no4k && w > 1920)
            continue;
        for (const auto& row : rows)
            if (only.empty() || std::string(row.name).find(only) != std::string::npos)
                run(row, w, h, n, seconds);
    }
    return 0;
}
