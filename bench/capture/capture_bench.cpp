// Capture frames per second and CPU of the X11 screen capture backend at 1920×1080 and
// 3840×2160, beside `ffmpeg -f x11grab` at the same size and rate, on four screens drawn by a
// child process every 16 ms: the whole screen repainted ("moving"), a pane of 40 % of the screen
// scrolled by a line ("scrolling"), one line of 240×24 pixels changed ("typing"), and nothing
// ("still"). CPU is given for the capturing process and for the X server, which copies the
// pictures: capture that follows Damage reads only what changed.
//
// Usage: capture_bench [seconds per run, default 4]

#include "platform/x11/x11_screen_capture.h"
#include "support/xvfb_server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace kovra::platform;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

enum class Screen { moving, scrolling, typing, still };

const char* nameOf(Screen screen)
{
    switch (screen) {
    case Screen::moving:
        return "moving";
    case Screen::scrolling:
        return "scrolling";
    case Screen::typing:
        return "typing";
    case Screen::still:
        break;
    }
    return "still";
}

// CPU seconds a process has used so far, from /proc (0 when it cannot be read).
double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A child process that draws `screen` every 16 ms until killed.
pid_t startPainter(const std::string& display, Screen kind)
{
    if (kind == Screen::still)
        return -1;
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn))
        _exit(1);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const xcb_window_t window = xcb_generate_id(conn);
    const uint32_t values[] = { screen->black_pixel, 1 };
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
        screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn, window);
    const xcb_gcontext_t gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, window, 0, nullptr);
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    // The scrolled pane: half the width, four fifths of the height.
    const int paneX = w / 4, paneY = h / 10, paneW = w / 2, paneH = h * 8 / 10, line = 20;
    for (uint32_t i = 0; i < 100000; ++i) { // bounded: about 27 minutes at most
        const uint32_t colour = (i * 0x3f1b7u) & 0xffffffu;
        xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &colour);
        if (kind == Screen::moving) {
            const xcb_rectangle_t all { 0, 0, uint16_t(w), uint16_t(h) };
            xcb_poly_fill_rectangle(conn, window, gc, 1, &all);
        } else if (kind == Screen::scrolling) {
            xcb_copy_area(conn, window, window, gc, int16_t(paneX), int16_t(paneY + line), int16_t(paneX),
                int16_t(paneY), uint16_t(paneW), uint16_t(paneH - line));
            // A new line of "text" at the bottom: short runs of the colour.
            xcb_rectangle_t runs[24];
            for (int r = 0; r < 24; ++r)
                runs[r] = { int16_t(paneX + r * paneW / 24), int16_t(paneY + paneH - line + 4),
                    uint16_t(paneW / 24 - 6), uint16_t(line - 8) };
            xcb_poly_fill_rectangle(conn, window, gc, 24, runs);
        } else if (kind == Screen::typing) {
            const xcb_rectangle_t field { int16_t(w / 3), int16_t(h / 2), 240, 24 };
            xcb_poly_fill_rectangle(conn, window, gc, 1, &field);
        }
        free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); // paced by the server
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    _exit(0);
}

void stopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

struct Figures {
    double fps = 0;
    double cpuPercent = 0;
    double serverCpuPercent = 0;
};

Figures runCapture(const std::string& display, pid_t server, double seconds)
{
    auto capture = X11ScreenCapture::open(display);
    if (!capture)
        return {};
    StreamConfiguration config;
    config.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
    config.showsCursor = false;
    config.pixelFormat = PixelFormat::Bgra;
    config.queueDepth = 8;
    std::atomic<uint64_t> frames { 0 };
    auto stream = capture->createStream(
        ContentFilter::forDisplay(capture->mainDisplayId()), config, [](const CaptureError&) {});
    stream->addOutput(StreamOutputType::screen, [&](const CaptureSample& sample, StreamOutputType) {
        if (sample.imageBuffer && sample.info && sample.info->status == FrameStatus::complete)
            frames.fetch_add(1);
    });
    stream->start();
    // The first picture (at 3840x2160 on a busy machine it can take longer than a fixed pause),
    // then a short settle, so that neither lands in the measured window.
    const auto waitUntil = Clock::now() + std::chrono::seconds(10);
    while (frames.load() == 0 && Clock::now() < waitUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t startFrames = frames.load();
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const double serverBefore = processCpuSeconds(server);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    const double serverAfter = processCpuSeconds(server);
    const uint64_t counted = frames.load() - startFrames;
    stream->stop();
    return { double(counted) / wall, 100.0 * (cpuSeconds(after) - cpuSeconds(before)) / wall,
        100.0 * (serverAfter - serverBefore) / wall };
}

Figures runFfmpeg(const std::string& display, pid_t server, int width, int height, double seconds)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string duration = std::to_string(seconds + 0.5);
    const auto start = Clock::now();
    const double serverBefore = processCpuSeconds(server);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostats", "-f", "x11grab",
            "-draw_mouse", "0", "-video_size", size.c_str(), "-framerate", "60", "-i", display.c_str(), "-t",
            duration.c_str(), "-progress", "pipe:1", "-f", "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string progress;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        progress.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double serverCpu = processCpuSeconds(server) - serverBefore;
    long frames = 0;
    for (size_t at = progress.find("frame="); at != std::string::npos; at = progress.find("frame=", at + 1))
        frames = std::strtol(progress.c_str() + at + 6, nullptr, 10);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return { double(frames) / (seconds + 0.5), 100.0 * cpuSeconds(usage) / wall, 100.0 * serverCpu / wall };
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 4.0;
    std::printf("%-10s %-10s %-14s %10s %10s %12s\n", "size", "screen", "capturer", "frames/s", "CPU %",
        "X server %");
    for (const auto& [w, h] : { std::pair { 1920, 1080 }, std::pair { 3840, 2160 } }) {
        kovra::test::XvfbServer server(w, h);
        if (!server.ok()) {
            std::fprintf(stderr, "Xvfb did not start at %dx%d\n", w, h);
            return 1;
        }
        for (const Screen screen : { Screen::moving, Screen::scrolling, Screen::typing, Screen::still }) {
            const pid_t painter = startPainter(server.display(), screen);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const Figures ours = runCapture(server.display(), server.pid(), seconds);
            const Figures ffmpeg = runFfmpeg(server.display(), server.pid(), w, h, seconds);
            stopChild(painter);
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            std::printf("%-10s %-10s %-14s %10.1f %10.1f %12.1f\n", size.c_str(), nameOf(screen), "kovra x11",
                ours.fps, ours.cpuPercent, ours.serverCpuPercent);
            std::printf("%-10s %-10s %-14s %10.1f %10.1f %12.1f\n", size.c_str(), nameOf(screen),
                "ffmpeg x11grab", ffmpeg.fps, ffmpeg.cpuPercent, ffmpeg.serverCpuPercent);
            std::fflush(stdout);
        }
    }
    return 0;
}
