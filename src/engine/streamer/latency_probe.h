// Glass-to-capture latency probe: a 44-bit clock barcode drawn in the bottom-left corner of the
// captured display, read back from each captured picture, with percentiles logged every 10 s
// while a viewer keeps asking (30 s lease).
#pragma once

#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

namespace LatencyStamp {
inline constexpr int cols = 22;
inline constexpr int rows = 2;
inline constexpr int blocksAcross = 80;
inline constexpr int bitCount = 44;
inline constexpr std::array<bool, 4> syncBits { true, false, true, false };

/// Seconds in units of 100 µs, modulo 2^32; 0 for a time not finite or of magnitude ≥ 10^12 s.
uint32_t timeUnits(double seconds);
/// a − b as a signed 32-bit count of units, in seconds (wrap-around safe).
double delta(uint32_t a, uint32_t b);
/// CRC-8 (polynomial 0x07, initial 0, no reflection, no final XOR).
uint8_t crc8(const std::vector<uint8_t>& bytes);
/// Sync bits, the time most significant bit first, then the CRC of its big-endian bytes.
std::vector<bool> bits(uint32_t time);
/// The time of 44 bits with valid sync and CRC; nullopt otherwise.
std::optional<uint32_t> decode(const std::vector<bool>& bits);
struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};
/// Centre of each bit's block in a frame (y grows downward).
std::vector<Point> centres(int width, int height);
/// The stamp of a BGRA or 8-bit luma picture; nullopt when unreadable.
std::optional<uint32_t> read(const platform::PixelBuffer& picture);
} // namespace LatencyStamp

namespace LatencyStats {
/// The q-quantile (nearest rank); nullopt for an empty list.
std::optional<double> pct(std::vector<double> values, double q);
/// "p50 … p90 … p99 …" in milliseconds, or "none".
std::string summary(const std::vector<double>& seconds);
} // namespace LatencyStats

/// The probe's state machine. Process-wide instance shared(); tests make their own with a fake
/// clock and call tick() themselves. Thread-safe.
class LatencyProbe {
public:
    static constexpr double leaseSeconds = 30.0;
    static constexpr double windowSeconds = 10.0;
    /// Where the barcode window lives (the app's main thread posts these onward).
    struct Window {
        std::function<void(uint32_t display)> show;
        std::function<void(uint32_t display)> follow;
        std::function<void()> hide;
    };
    using Clock = std::function<double()>; // host seconds, monotonic

    /// `housekeeping` true starts a thread that calls tick() once a second while the probe is on.
    LatencyProbe(Clock clock, Window window, bool housekeeping);
    ~LatencyProbe();
    LatencyProbe(const LatencyProbe&) = delete;
    LatencyProbe& operator=(const LatencyProbe&) = delete;

    static LatencyProbe& shared();
    /// Installs the window hooks of the shared probe (once, by the app).
    void setWindow(Window window);

    bool isOn() const { return on_.load(std::memory_order_acquire); }
    void ask(bool on, std::function<uint32_t()> display, std::function<void(const std::string&)> log);
    /// One captured screen sample and the host time its callback began.
    void noteCaptured(const platform::CaptureSample& sample, double callbackAt);
    /// Housekeeping: lease expiry, the 10-second report, following the captured display.
    void tick();

private:
    void resetWindowLocked(double now);
    void stop(const std::string& reason, std::optional<uint64_t> ifGeneration);
    void housekeepingLoop();

    Clock clock_;
    std::atomic<bool> on_ { false };
    mutable std::mutex mutex_;
    Window window_;
    uint64_t generation_ = 0;
    double lastAsk_ = 0;
    std::vector<double> drawToComposite_;
    std::vector<double> compositeToCallback_;
    std::vector<double> drawToCallback_;
    int64_t misses_ = 0;
    std::set<uint32_t> seenTimes_;
    double windowStart_ = 0;
    std::function<void(const std::string&)> logSink_;
    std::function<uint32_t()> currentDisplay_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread housekeeping_;
};

} // namespace kovra
