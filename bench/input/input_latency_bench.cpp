// Time from an input packet handed to the injector to its event arriving at an X client (a window
// of this program on a private Xvfb), for moves, clicks and a 100-character text; then the same
// with xdotool, timed from its start. Prints median and 95th percentile in milliseconds.
#include "engine/input/input_injector.h"
#include "platform/event_poster.h"
#include "platform/process_runner.h"
#include "support/xvfb_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <thread>
#include <xcb/xcb.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Records the arrival time of every key press, button release and motion on a full-screen window.
class Receiver {
public:
    struct Arrival {
        uint8_t type;
        uint32_t detail;
        int16_t x, y;
        Clock::time_point at;
    };

    explicit Receiver(const std::string& display)
    {
        conn_ = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const xcb_window_t window = xcb_generate_id(conn_);
        const uint32_t values[] = { 1,
            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE
                | XCB_EVENT_MASK_POINTER_MOTION };
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
            screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
            XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver()
    {
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
    }
    // The time of the arrival that completed `done`, waiting at most 10 s.
    std::optional<Clock::time_point> await(const std::function<bool(const std::vector<Arrival>&)>& done)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return done(arrivals_); })) {
            return std::nullopt;
        }
        return arrivals_.back().at;
    }

private:
    void run()
    {
        pollfd p { xcb_get_file_descriptor(conn_), POLLIN, 0 };
        while (!stop_) {
            poll(&p, 1, 50);
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                const uint8_t type = ev->response_type & 0x7f;
                if (type >= XCB_KEY_PRESS && type <= XCB_MOTION_NOTIFY) {
                    const auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                    std::lock_guard lock(mutex_);
                    arrivals_.push_back({ type, k->detail, k->root_x, k->root_y, Clock::now() });
                    changed_.notify_all();
                }
                free(ev);
            }
        }
    }

    xcb_connection_t* conn_;
    std::thread thread_;
    std::atomic<bool> stop_ { false };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
};

struct Stats {
    std::vector<double> ms;
    void add(Clock::time_point from, std::optional<Clock::time_point> to)
    {
        if (to) {
            ms.push_back(std::chrono::duration<double, std::milli>(*to - from).count());
        }
    }
    std::string text()
    {
        if (ms.empty()) {
            return "no samples";
        }
        std::sort(ms.begin(), ms.end());
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "median %8.3f ms  p95 %8.3f ms  (n=%zu)", ms[ms.size() / 2],
            ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.size());
        return buffer;
    }
};

bool lastIsMotionAt(const std::vector<Receiver::Arrival>& a, int x, int y)
{
    return !a.empty() && a.back().type == XCB_MOTION_NOTIFY && a.back().x == x && a.back().y == y;
}

size_t countOf(const std::vector<Receiver::Arrival>& a, uint8_t type)
{
    return size_t(std::count_if(a.begin(), a.end(), [&](const auto& e) { return e.type == type; }));
}

void xdotool(const std::string& display, std::vector<std::string> args)
{
    kovra::platform::ProcessSpec job;
    job.program = "xdotool";
    job.arguments = std::move(args);
    auto env = kovra::platform::currentEnvironment();
    env["DISPLAY"] = display;
    job.environment = env;
    kovra::platform::runProcess(job, 10s);
}

} // namespace

int main()
{
    kovra::test::XvfbServer xvfb(1280, 720);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    Receiver receiver(xvfb.display());
    kovra::InputInjector injector(
        { kovra::platform::EventPoster::openX11(xvfb.display()), nullptr, [](const std::string&) {} });
    const int moves = 200;
    const int clicks = 40;
    const int texts = 10;
    std::string text;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;-=";
    for (int i = 0; text.size() < 100; ++i) {
        text += alphabet[size_t(i * 7) % alphabet.size()];
    }

    Stats injMove, injPress, injClick, injText, xdoMove, xdoPress, xdoText, xdoText0;
    for (int i = 0; i < moves; ++i) {
        const int x = 100 + (i % 2) * 400 + i;
        const int y = 100 + (i % 3) * 100;
        receiver.clear();
        const auto t0 = Clock::now();
        injector.enqueue(nlohmann::json { { "t", "move" }, { "x", x / 1280.0 }, { "y", y / 720.0 } }.dump());
        injMove.add(t0, receiver.await([&](auto& a) { return lastIsMotionAt(a, x, y); }));
    }
    for (int i = 0; i < clicks; ++i) {
        receiver.clear();
        const auto t0 = Clock::now();
        injector.enqueue(nlohmann::json { { "t", "click" }, { "x", 0.5 }, { "y", 0.5 } }.dump());
        injPress.add(t0, receiver.await([](auto& a) { return countOf(a, XCB_BUTTON_PRESS) >= 1; }));
        injClick.add(t0, receiver.await([](auto& a) { return countOf(a, XCB_BUTTON_RELEASE) >= 1; }));
    }
    for (int i = 0; i < texts; ++i) {
        receiver.clear();
        const auto t0 = Clock::now();
        injector.enqueue(nlohmann::json { { "t", "text" }, { "s", text } }.dump());
        injText.add(t0, receiver.await([&](auto& a) { return countOf(a, XCB_KEY_PRESS) >= text.size(); }));
    }

    for (int i = 0; i < moves / 4; ++i) {
        const int x = 100 + (i % 2) * 400 + i;
        const int y = 100 + (i % 3) * 100;
        receiver.clear();
        const auto t0 = Clock::now();
        xdotool(xvfb.display(), { "mousemove", std::to_string(x), std::to_string(y) });
        xdoMove.add(t0, receiver.await([&](auto& a) { return lastIsMotionAt(a, x, y); }));
    }
    for (int i = 0; i < clicks / 2; ++i) {
        receiver.clear();
        const auto t0 = Clock::now();
        xdotool(xvfb.display(), { "click", "1" });
        xdoPress.add(t0, receiver.await([](auto& a) { return countOf(a, XCB_BUTTON_RELEASE) >= 1; }));
    }
    for (int i = 0; i < texts / 2; ++i) {
        receiver.clear();
        auto t0 = Clock::now();
        xdotool(xvfb.display(), { "type", text });
        xdoText.add(t0, receiver.await([&](auto& a) { return countOf(a, XCB_KEY_PRESS) >= text.size(); }));
        receiver.clear();
        t0 = Clock::now();
        xdotool(xvfb.display(), { "type", "--delay", "0", text });
        xdoText0.add(t0, receiver.await([&](auto& a) { return countOf(a, XCB_KEY_PRESS) >= text.size(); }));
    }

    std::printf("input latency, packet handed to the injector -> event at an X client (Xvfb 1280x720)\n");
    std::printf("  injector move                    %s\n", injMove.text().c_str());
    std::printf("  injector click: press            %s\n", injPress.text().c_str());
    std::printf("  injector click: release          %s\n", injClick.text().c_str());
    std::printf("  injector text, 100 chars         %s\n", injText.text().c_str());
    std::printf("xdotool, process start -> event at the X client\n");
    std::printf("  xdotool mousemove                %s\n", xdoMove.text().c_str());
    std::printf("  xdotool click 1: release         %s\n", xdoPress.text().c_str());
    std::printf("  xdotool type (default delay)     %s\n", xdoText.text().c_str());
    std::printf("  xdotool type --delay 0           %s\n", xdoText0.text().c_str());
    return 0;
}
