// An X client that paints a numbered stamp on the screen a little slower than a given rate (so its
// phase sweeps against any capture clock of that rate) and remembers when each
// number reached the screen, so latency is measured from the painted screen: capture waiting and
// damage-driven capture count as they would for a user.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace kovra::glass {

class StampPainter {
public:
    StampPainter();
    ~StampPainter();
    StampPainter(const StampPainter&) = delete;
    StampPainter& operator=(const StampPainter&) = delete;

    /// Opens `display` and paints `fps` × 75/76 stamps a second (16 blocks of 16×16 in the top-left
    /// corner, white for a set bit, in a window above every other) until stop(). False with error() set when
    /// the display cannot be opened.
    bool start(const std::string& display, int fps);
    void stop();
    const std::string& error() const { return error_; }

    /// When stamp `n` was on the screen (steady clock, ns), or 0 when it never was or was taken.
    /// Each painting is taken once.
    int64_t take(uint16_t n);
    /// Whether stamp `n` was painted within the last `span` (taken or not): a reading that is
    /// none was not read from a stamp this painter painted.
    bool paintedWithin(uint16_t n, std::chrono::nanoseconds span) const;
    int painted() const { return painted_.load(); }

private:
    void run(int fps);

    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::thread thread_;
    std::atomic<bool> stopping_ { false };
    std::atomic<int> painted_ { 0 };
    std::array<std::atomic<int64_t>, 65536> paintedNs_ {};
    std::array<std::atomic<int64_t>, 65536> lastPaintedNs_ {}; // never taken
    std::string error_;
};

} // namespace kovra::glass
