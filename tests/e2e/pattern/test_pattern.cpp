// kovra-test-pattern: fills the X screen with a moving pattern so screen capture has something to
// send. A bright bar sweeps across a checkerboard; the frame counter is drawn as 16 black/white
// blocks in the top-left corner, so a receiver can tell that the picture moved and by how much.
//
// Usage: kovra-test-pattern [--fps N] [--seconds S] [--shade 1] [--noise 1] [--below 1]   (DISPLAY selects
// the X server; default 30 fps, runs until killed when --seconds is absent; --shade 1 draws the checkerboard
// in other colours, so two screens showing the same frame number still tell apart;
// --noise 1 adds a centred region, a third of the screen each way, of coloured 4×4 blocks drawn
// anew every frame: content no encoder gets cheaply, so a rate controller has to hold its target;
// --below 1 keeps the pattern under every other window, as a desktop's background)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

int argValue(int argc, char** argv, const char* name, int fallback, int lo, int hi)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::clamp(std::atoi(argv[i + 1]), lo, hi);
    return fallback;
}

struct Painter {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    uint16_t width = 0, height = 0;
    xcb_gcontext_t gc = 0;
    int shade = 0;
    bool noise = false;
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    std::vector<uint32_t> pixels; // one band of the noise region

    uint32_t colour(uint8_t r, uint8_t g, uint8_t b) const { return (r << 16) | (g << 8) | b; }

    void fill(uint32_t rgb, int16_t x, int16_t y, uint16_t w, uint16_t h)
    {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r { x, y, w, h };
        xcb_poly_fill_rectangle(c, window, gc, 1, &r);
    }

    void draw(uint32_t frame)
    {
        const uint16_t cell = 64;
        // Checkerboard that scrolls one pixel per frame, under a sweeping bar.
        const int shift = int(frame % (2 * cell));
        for (int y = 0; y < height; y += cell)
            for (int x = -2 * cell; x < width; x += cell) {
                const bool dark = (((x + 2 * cell) / cell) + (y / cell)) % 2 == 0;
                const uint32_t rgb = shade ? (dark ? colour(110, 30, 40) : colour(120, 210, 160))
                                           : (dark ? colour(40, 60, 90) : colour(200, 180, 120));
                fill(rgb, int16_t(x + shift), int16_t(y), cell, cell);
            }
        const int barWidth = std::max(16, width / 12);
        const int barX = int((frame * 8) % uint32_t(width + barWidth)) - barWidth;
        fill(colour(250, 250, 250), int16_t(barX), 0, uint16_t(barWidth), height);
        if (noise)
            drawNoise();
        // Frame counter: 16 blocks of 16x16, white for a set bit.
        for (int bit = 0; bit < 16; ++bit)
            fill((frame >> bit) & 1 ? colour(255, 255, 255) : colour(0, 0, 0), int16_t(bit * 16), 0, 16, 16);
        xcb_flush(c);
    }

    uint32_t random()
    {
        // xorshift64*: plenty for noise, and cheap enough to redraw a large region every frame.
        seed ^= seed >> 12;
        seed ^= seed << 25;
        seed ^= seed >> 27;
        return uint32_t((seed * 0x2545f4914f6cdd1dull) >> 32);
    }

    // The noise region, sent in bands that stay well under the core protocol's request size.
    void drawNoise()
    {
        constexpr int block = 4;
        constexpr int bandRows = 32;
        const int w = width / 3 / block * block;
        const int h = height / 3 / block * block;
        const int x0 = (width - w) / 2;
        const int y0 = (height - h) / 2;
        pixels.resize(size_t(w) * bandRows);
        for (int y = 0; y < h; y += bandRows) {
            const int rows = std::min(bandRows, h - y);
            for (int by = 0; by < rows; by += block)
                for (int bx = 0; bx < w; bx += block) {
                    const uint32_t rgb = random() & 0xffffff;
                    for (int yy = by; yy < by + block && yy < rows; ++yy)
                        std::fill_n(&pixels[size_t(yy) * w + bx], block, rgb);
                }
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, uint16_t(w), uint16_t(rows), int16_t(x0),
                int16_t(y0 + y), 0, 24, uint32_t(size_t(w) * rows * 4),
                reinterpret_cast<const uint8_t*>(pixels.data()));
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int fps = argValue(argc, argv, "--fps", 30, 1, 240);
    const int seconds = argValue(argc, argv, "--seconds", 0, 0, 24 * 3600);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    int screenIndex = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenIndex);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "kovra-test-pattern: cannot open the X display (is DISPLAY set?)\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenIndex && it.rem; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    // An override-redirect window over the whole screen: no window manager needed.
    Painter p;
    p.c = c;
    p.window = xcb_generate_id(c);
    p.width = screen->width_in_pixels;
    p.height = screen->height_in_pixels;
    p.gc = xcb_generate_id(c);
    p.shade = argValue(argc, argv, "--shade", 0, 0, 1);
    p.noise = argValue(argc, argv, "--noise", 0, 0, 1) == 1;
    if (p.noise && screen->root_depth != 24) {
        std::fprintf(stderr, "kovra-test-pattern: --noise needs a 24-bit screen\n");
        return 1;
    }
    const uint32_t values[] = { screen->black_pixel, 1 };
    xcb_create_window(c, XCB_COPY_FROM_PARENT, p.window, screen->root, 0, 0, p.width, p.height, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
        values);
    xcb_map_window(c, p.window);
    const bool below = argValue(argc, argv, "--below", 0, 0, 1) == 1;
    xcb_create_gc(c, p.gc, p.window, 0, nullptr);
    xcb_flush(c);

    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (uint32_t frame = 0; !stopRequested; ++frame) {
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds))
            break;
        if (below) {
            // A window manager stacks its frames among its own windows, wherever those are: the
            // pattern goes back under everything with each frame.
            const uint32_t bottom[] = { XCB_STACK_MODE_BELOW };
            xcb_configure_window(c, p.window, XCB_CONFIG_WINDOW_STACK_MODE, bottom);
        }
        p.draw(frame);
        if (xcb_connection_has_error(c)) {
            std::fprintf(stderr, "kovra-test-pattern: lost the X display\n");
            return 1;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
    return 0;
}
