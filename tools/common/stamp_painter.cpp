#include "stamp_painter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <xcb/xcb.h>

namespace kovra::glass {

namespace {

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct StampPainter::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    ~Connection()
    {
        if (c)
            xcb_disconnect(c);
    }
};

StampPainter::StampPainter() = default;

StampPainter::~StampPainter()
{
    stop();
}

bool StampPainter::start(const std::string& display, int fps)
{
    stop();
    auto connection = std::make_unique<Connection>();
    int screenIndex = 0;
    connection->c = xcb_connect(display.c_str(), &screenIndex);
    if (!connection->c || xcb_connection_has_error(connection->c)) {
        error_ = "cannot open X display " + display + " to paint stamps";
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection->c));
    for (int i = 0; i < screenIndex && it.rem; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    // An override-redirect window over the stamp corner, kept above the test pattern.
    connection->window = xcb_generate_id(connection->c);
    const uint32_t values[] = { screen->black_pixel, 1 };
    xcb_create_window(connection->c, XCB_COPY_FROM_PARENT, connection->window, screen->root, 0, 0, 256, 16, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
        values);
    xcb_map_window(connection->c, connection->window);
    connection->gc = xcb_generate_id(connection->c);
    xcb_create_gc(connection->c, connection->gc, connection->window, 0, nullptr);
    xcb_flush(connection->c);
    connection_ = std::move(connection);
    stopping_ = false;
    thread_ = std::thread([this, fps] { run(fps); });
    return true;
}

void StampPainter::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    connection_.reset();
}

int64_t StampPainter::take(uint16_t n)
{
    return paintedNs_[n].exchange(0);
}

bool StampPainter::paintedWithin(uint16_t n, std::chrono::nanoseconds span) const
{
    const int64_t at = lastPaintedNs_[n].load();
    return at > 0 && nowNs() - at <= span.count();
}

void StampPainter::run(int fps)
{
    xcb_connection_t* c = connection_->c;
    // A little slower than `fps` (75 paints in the time of 76 periods): against any capture clock
    // of the nominal rate the phase sweeps a whole period every 75 paints, so a run's latency does not
    // rest on where the two clocks happened to start, and a path that keeps up still sees every stamp.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1, fps)) * 76 / 75;
    auto next = std::chrono::steady_clock::now();
    uint16_t n = 0;
    while (!stopping_ && !xcb_connection_has_error(c)) {
        if (++n == 0)
            ++n; // 0 is never painted, so a black corner never matches
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, connection_->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        for (int bit = 0; bit < 16; ++bit) {
            const uint32_t rgb = (n >> bit) & 1 ? 0xffffff : 0x000000;
            xcb_change_gc(c, connection_->gc, XCB_GC_FOREGROUND, &rgb);
            const xcb_rectangle_t r { int16_t(bit * 16), 0, 16, 16 };
            xcb_poly_fill_rectangle(c, connection_->window, connection_->gc, 1, &r);
        }
        // A round trip: once it returns the server has drawn the stamp into the screen.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const int64_t at = nowNs();
        paintedNs_[n].store(at);
        lastPaintedNs_[n].store(at);
        ++painted_;
        next += period;
        std::this_thread::sleep_until(next);
    }
}

} // namespace kovra::glass
