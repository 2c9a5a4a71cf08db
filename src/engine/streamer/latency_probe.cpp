#include "engine/streamer/latency_probe.h"

#include "engine/streamer/policy_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace kovra {

uint32_t LatencyStamp::timeUnits(double seconds)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 1e12)
        return 0;
    const int64_t units = int64_t(std::round(seconds * 10000.0));
    return uint32_t(uint64_t(units));
}

double LatencyStamp::delta(uint32_t a, uint32_t b)
{
    return double(int32_t(a - b)) / 10000.0;
}

uint8_t LatencyStamp::crc8(const std::vector<uint8_t>& bytes)
{
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
    }
    return crc;
}

namespace {

std::vector<uint8_t> bigEndian(uint32_t value)
{
    return { uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value) };
}

} // namespace

std::vector<bool> LatencyStamp::bits(uint32_t time)
{
    std::vector<bool> out(syncBits.begin(), syncBits.end());
    for (int i = 31; i >= 0; --i)
        out.push_back((time >> i) & 1u);
    const uint8_t crc = crc8(bigEndian(time));
    for (int i = 7; i >= 0; --i)
        out.push_back((crc >> i) & 1u);
    return out;
}

std::optional<uint32_t> LatencyStamp::decode(const std::vector<bool>& bits)
{
    if (int(bits.size()) != bitCount)
        return std::nullopt;
    for (size_t i = 0; i < syncBits.size(); ++i) {
        if (bits[i] != syncBits[i])
            return std::nullopt;
    }
    uint32_t time = 0;
    for (int i = 4; i < 36; ++i)
        time = (time << 1) | uint32_t(bits[size_t(i)]);
    uint8_t crc = 0;
    for (int i = 36; i < 44; ++i)
        crc = uint8_t((crc << 1) | uint8_t(bits[size_t(i)]));
    if (crc8(bigEndian(time)) != crc)
        return std::nullopt;
    return time;
}

std::vector<LatencyStamp::Point> LatencyStamp::centres(int width, int height)
{
    const double b = double(width) / blocksAcross;
    std::vector<Point> points;
    for (int i = 0; i < bitCount; ++i) {
        const double x = (i % cols + 0.5) * b;
        const double y = (height - 2 * b) + (i / cols + 0.5) * b;
        points.push_back({ int(x), int(y) });
    }
    return points;
}

std::optional<uint32_t> LatencyStamp::read(const platform::PixelBuffer& picture)
{
    using platform::PixelFormat;
    const int width = picture.width();
    const int height = picture.height();
    if (width < 320 || height < 64 || picture.planeCount() < 1)
        return std::nullopt;
    const PixelFormat format = picture.format();
    const bool bgra = format == PixelFormat::Bgra;
    const bool luma = format == PixelFormat::Nv12Video || format == PixelFormat::Nv12Full
        || format == PixelFormat::Nv24Video || format == PixelFormat::Nv24Full;
    if (!bgra && !luma)
        return std::nullopt;
    const uint8_t* base = picture.planeData(0);
    const int stride = picture.planeStride(0);
    if (!base)
        return std::nullopt;
    std::vector<bool> out;
    for (const Point& p : centres(width, height)) {
        if (p.x < 0 || p.y < 0 || p.x >= width || p.y >= height)
            return std::nullopt;
        const uint8_t* row = base + size_t(p.y) * size_t(stride);
        int brightness;
        if (bgra) {
            const uint8_t* px = row + size_t(p.x) * 4;
            brightness = (px[0] + 2 * px[1] + px[2]) / 4;
        } else {
            brightness = row[p.x];
        }
        if (brightness >= 177)
            out.push_back(true);
        else if (brightness < 80)
            out.push_back(false);
        else
            return std::nullopt;
    }
    return decode(out);
}

std::optional<double> LatencyStats::pct(std::vector<double> values, double q)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const double rank = std::round(double(values.size() - 1) * q);
    const size_t index = size_t(std::clamp(rank, 0.0, double(values.size() - 1)));
    return values[index];
}

std::string LatencyStats::summary(const std::vector<double>& seconds)
{
    if (seconds.empty())
        return "none";
    return formatText("p50 %.1f p90 %.1f p99 %.1f", *pct(seconds, 0.5) * 1000, *pct(seconds, 0.9) * 1000,
        *pct(seconds, 0.99) * 1000);
}

LatencyProbe::LatencyProbe(Clock clock, Window window, bool housekeeping)
    : clock_(std::move(clock))
    , window_(std::move(window))
{
    if (housekeeping)
        housekeeping_ = std::thread([this] { housekeepingLoop(); });
}

LatencyProbe::~LatencyProbe()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (housekeeping_.joinable())
        housekeeping_.join();
}

LatencyProbe& LatencyProbe::shared()
{
    static LatencyProbe* probe = new LatencyProbe(
        [] {
            timespec ts {};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
        },
        {}, true);
    return *probe;
}

void LatencyProbe::setWindow(Window window)
{
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
}

void LatencyProbe::resetWindowLocked(double now)
{
    drawToComposite_.clear();
    compositeToCallback_.clear();
    drawToCallback_.clear();
    misses_ = 0;
    seenTimes_.clear();
    windowStart_ = now;
}

void LatencyProbe::ask(
    bool on, std::function<uint32_t()> display, std::function<void(const std::string&)> log)
{
    std::unique_lock lock(mutex_);
    const bool wasOn = isOn();
    const double now = clock_();
    lastAsk_ = now;
    currentDisplay_ = display;
    logSink_ = log;
    if (on && wasOn)
        return;
    if (on) {
        resetWindowLocked(now);
        ++generation_;
        on_.store(true, std::memory_order_release);
        const auto show = window_.show;
        lock.unlock();
        wake_.notify_all();
        const uint32_t id = display ? display() : 0;
        if (log)
            log("latprobe: ON — drawing the clock barcode bottom-left of display " + std::to_string(id)
                + " (viewer asked; lease 30 s)");
        if (show && isOn())
            show(id);
        return;
    }
    lock.unlock();
    if (wasOn)
        stop("the viewer switched it off", std::nullopt);
}

void LatencyProbe::stop(const std::string& reason, std::optional<uint64_t> ifGeneration)
{
    std::unique_lock lock(mutex_);
    if (ifGeneration && (*ifGeneration != generation_ || clock_() - lastAsk_ <= leaseSeconds))
        return;
    if (!isOn())
        return;
    on_.store(false, std::memory_order_release);
    ++generation_;
    const auto sink = logSink_;
    const auto hide = window_.hide;
    lock.unlock();
    if (hide)
        hide();
    if (sink)
        sink("latprobe: OFF — " + reason);
}

void LatencyProbe::noteCaptured(const platform::CaptureSample& sample, double callbackAt)
{
    if (!isOn() || !sample.imageBuffer)
        return;
    const auto stamp = LatencyStamp::read(*sample.imageBuffer);
    std::lock_guard lock(mutex_);
    if (!stamp) {
        ++misses_;
        return;
    }
    std::optional<double> composite;
    if (sample.info && sample.info->displayTimeNs > 0)
        composite = double(sample.info->displayTimeNs) / 1e9;
    if (!seenTimes_.insert(*stamp).second)
        return; // the same content captured again
    const double d = LatencyStamp::delta(LatencyStamp::timeUnits(callbackAt), *stamp);
    if (d > -0.005 && d < 5.0) {
        drawToCallback_.push_back(d);
        if (composite) {
            drawToComposite_.push_back(LatencyStamp::delta(LatencyStamp::timeUnits(*composite), *stamp));
            compositeToCallback_.push_back(callbackAt - *composite);
        }
    } else {
        ++misses_;
    }
}

void LatencyProbe::tick()
{
    std::unique_lock lock(mutex_);
    if (!isOn())
        return;
    const double now = clock_();
    if (now - lastAsk_ > leaseSeconds) {
        const uint64_t generation = generation_;
        lock.unlock();
        stop("no viewer has asked for 30 s", generation);
        return;
    }
    const auto displayFn = currentDisplay_;
    std::optional<std::string> report;
    if (now - windowStart_ >= windowSeconds) {
        if (!drawToCallback_.empty()) {
            report = "latprobe host: n=" + std::to_string(drawToCallback_.size()) + " draw→composite "
                + LatencyStats::summary(drawToComposite_) + " | composite→capture "
                + LatencyStats::summary(compositeToCallback_) + " | draw→capture "
                + LatencyStats::summary(drawToCallback_) + " ms (no-stamp frames " + std::to_string(misses_)
                + ")";
        } else {
            report
                = formatText("latprobe host: NOT MEASURED — 0 stamped frames captured in %.0f s (%lld frames "
                             "without a readable stamp)",
                    now - windowStart_, (long long)misses_);
        }
        resetWindowLocked(now);
    }
    const auto sink = logSink_;
    const auto follow = window_.follow;
    lock.unlock();
    const uint32_t display = displayFn ? displayFn() : 0;
    if (report && sink)
        sink(*report);
    if (follow && isOn())
        follow(display);
}

void LatencyProbe::housekeepingLoop()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (stopping_)
            break;
        if (!isOn())
            continue;
        lock.unlock();
        tick();
        lock.lock();
    }
}

} // namespace kovra
