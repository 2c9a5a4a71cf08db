// Window teleport on a private Xvfb with openbox: the time from a "coh.input" packet reaching the
// host's responder to the window (kovra-test-window) reporting the press or release it received,
// for 50 clicks; and, for an attached window whose pattern moves at 30 frames a second, the time
// from the "coh.attach" packet to the first frame handed to its window track and the frame rate
// over the next 5 s. Prints median and 95th percentile in milliseconds.
#include "engine/coherence/coherence_responder.h"
#include "kovra_build_paths.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* what, std::vector<double> values)
{
    if (values.empty()) {
        std::printf("%-40s no samples\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-40s median %7.2f ms  p95 %7.2f ms  (%zu samples)\n", what, values[values.size() / 2],
        values[std::min(values.size() - 1, values.size() * 95 / 100)], values.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kovra::test::XvfbServer xvfb(1280, 1024);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start("openbox", {});
    wm.waitForStarted(5000);
    std::this_thread::sleep_for(1s);
    QProcess window;
    window.setProcessEnvironment(env);
    window.start(KOVRA_TEST_WINDOW_PATH, { "--title", "Bench", "--size", "800x600" });
    std::string out;
    auto waitLine
        = [&](const std::string& prefix, Clock::duration limit) -> std::optional<Clock::time_point> {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (window.waitForReadyRead(5))
                out += window.readAllStandardOutput().toStdString();
            const auto at = out.find(prefix);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                out.erase(0, out.find('\n', at) + 1);
                return Clock::now();
            }
        }
        return std::nullopt;
    };
    if (!waitLine("ready ", 15s)) {
        std::fprintf(stderr, "kovra-test-window did not show\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    // The window's id: the newest listed window of the test program.
    qputenv("KOVRA_COHERENCE_ENABLED", "1");
    std::mutex lock;
    std::vector<Clock::time_point> frames;
    auto responder = kovra::coherence::CoherenceResponder::create([](const QByteArray&) {},
        [&](const std::string&, const kovra::platform::PixelBuffer::Ptr&) {
            std::lock_guard guard(lock);
            frames.push_back(Clock::now());
        },
        std::nullopt, kovra::coherence::CoherencePlatform::live(xvfb.display()));
    responder->start();
    responder->host().tracker().pollNow();
    uint32_t id = 0;
    for (const auto& w : responder->host().windows()) {
        if (w.title == "Bench")
            id = w.windowID;
    }
    if (!id) {
        std::fprintf(stderr, "the window was not listed\n");
        return 1;
    }
    const std::string sid = std::to_string(id);
    out.clear();
    std::vector<double> press, release;
    for (int i = 0; i < 50; ++i) {
        const double x = 0.3 + 0.01 * (i % 20);
        char down[160], up[160];
        std::snprintf(down, sizeof down,
            R"({"t":"coh.input","input":{"kind":"down","windowID":%s,"x":%.3f,"y":0.8}})", sid.c_str(), x);
        std::snprintf(up, sizeof up,
            R"({"t":"coh.input","input":{"kind":"up","windowID":%s,"x":%.3f,"y":0.8}})", sid.c_str(), x);
        auto t0 = Clock::now();
        responder->handle(down, "bench-viewer");
        if (auto at = waitLine("press ", 2s))
            press.push_back(ms(*at - t0));
        t0 = Clock::now();
        responder->handle(up, "bench-viewer");
        if (auto at = waitLine("release ", 2s))
            release.push_back(ms(*at - t0));
        std::this_thread::sleep_for(600ms); // no double-clicks
    }
    report("input: packet → press in the window", press);
    report("input: packet → release in the window", release);

    const auto asked = Clock::now();
    responder->handle(
        QByteArray::fromStdString(R"({"t":"coh.attach","windowID":)" + sid + "}"), "bench-viewer");
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        {
            std::lock_guard guard(lock);
            if (!frames.empty())
                break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::optional<Clock::time_point> first;
    {
        std::lock_guard guard(lock);
        if (!frames.empty())
            first = frames.front();
    }
    if (!first) {
        std::fprintf(stderr, "no frame for the attached window\n");
        return 1;
    }
    std::printf("%-40s %7.2f ms\n", "track: attach packet → first frame", ms(*first - asked));
    std::this_thread::sleep_for(5s);
    {
        std::lock_guard guard(lock);
        const auto inWindow = std::count_if(
            frames.begin(), frames.end(), [&](auto t) { return t > *first + 0s && t <= *first + 5s; });
        std::printf("%-40s %7.2f fps (pattern moves at 30)\n", "track: frames handed to the track",
            double(inWindow) / 5.0);
    }
    responder->stop();
    window.kill();
    window.waitForFinished(3000);
    wm.kill();
    wm.waitForFinished(3000);
    return 0;
}
