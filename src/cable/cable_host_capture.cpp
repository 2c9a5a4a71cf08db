// The capture side of the cable host: one display at its pixel size in BGRA, the newest picture
// kept with its times, and the change reports turned into a strip mask.
#include "cable/cable_clock.h"
#include "cable/cable_host.h"
#include "cable/cable_host_conn.h"

#include <cmath>
#include <stdexcept>
#include <sys/socket.h>

namespace kovra::cable {

int CableHost::stripRowsFor(int asked, int height)
{
    int rows = std::max(asked, 8);
    while ((height + rows - 1) / rows > 64)
        rows += 8;
    return rows;
}

uint64_t CableHost::dirtyMask(const std::vector<platform::CaptureRect>& rects, int height, int stripRows)
{
    if (rects.empty() || stripRows <= 0)
        return ~uint64_t(0);
    uint64_t mask = 0;
    for (const auto& r : rects) {
        if (!std::isfinite(r.y) || !std::isfinite(r.height))
            return ~uint64_t(0);
        const double top = std::max(0.0, std::floor(r.y) - 1);
        const double bottom = std::min(double(height), std::ceil(r.y + r.height) + 1);
        if (bottom <= top)
            continue;
        const int64_t first = int64_t(top) / stripRows;
        const int64_t last = (int64_t(bottom) - 1) / stripRows;
        for (int64_t i = first; i <= last && i < 64; ++i)
            mask |= uint64_t(1) << i;
    }
    return mask;
}

void CableHost::startCapture(uint32_t displayID, int pixelsWide, int pixelsHigh, int refreshHz)
{
    if (!opt_.capture)
        throw std::runtime_error("no screen capture on this system");
    const auto content = opt_.capture->shareableContent(false, false);
    bool found = false;
    for (const auto& d : content->displays)
        found = found || d.displayId == displayID;
    if (!found)
        throw std::runtime_error("display " + std::to_string(displayID) + " is not shareable");
    platform::StreamConfiguration sc;
    sc.width = pixelsWide;
    sc.height = pixelsHigh;
    sc.scalesToFit = false;
    sc.minimumFrameInterval = std::chrono::nanoseconds(int64_t(1e9 / (2.0 * std::max(refreshHz, 1))));
    sc.pixelFormat = platform::PixelFormat::Bgra;
    sc.queueDepth = 5;
    sc.showsCursor = opt_.showsCursor;
    {
        std::lock_guard g(lock_);
        cfg_.width = uint32_t(pixelsWide);
        cfg_.height = uint32_t(pixelsHigh);
        cfg_.refreshHz = uint32_t(refreshHz);
        cfg_.stripRows = uint32_t(stripRowsFor(opt_.stripRows, pixelsHigh));
        captureCfg_ = sc;
        haveCaptureCfg_ = true;
    }
    auto stream = opt_.capture->createStream(platform::ContentFilter::forDisplay(displayID), sc,
        [this](const platform::CaptureError& e) { captureStopped(e.what()); });
    stream->addOutput(platform::StreamOutputType::screen,
        [this](const platform::CaptureSample& sample, platform::StreamOutputType type) {
            if (type == platform::StreamOutputType::screen)
                deliver(sample);
        });
    stream->start();
    const platform::PowerAssertionId assertion
        = opt_.power ? opt_.power->preventDisplaySleep("Kovra cable display") : 0;
    std::lock_guard g(lock_);
    stream_ = std::move(stream);
    sleepAssertion_ = assertion;
}

void CableHost::setShowsCursor(bool show)
{
    std::lock_guard g(lock_);
    if (!stream_ || !haveCaptureCfg_ || captureCfg_.showsCursor == show)
        return;
    captureCfg_.showsCursor = show;
    try {
        stream_->updateConfiguration(captureCfg_);
    } catch (const std::exception&) {
        // The stream keeps its pointer setting.
    }
}

void CableHost::deliver(const platform::CaptureSample& sample)
{
    const double arrival = hostNow();
    if (!sample.info)
        return;
    if (sample.info->status != platform::FrameStatus::complete || !sample.imageBuffer) {
        if (audit_)
            audit_->noteStatus(int(sample.info->status));
        return;
    }
    const auto& pb = sample.imageBuffer;
    if (pb->format() != platform::PixelFormat::Bgra)
        return;
    uint32_t stripRows;
    {
        std::lock_guard g(lock_);
        if (cfg_.width == 0 && cfg_.height == 0) {
            // Pictures handed in without startCapture: the first one sets the size.
            cfg_.width = uint32_t(pb->width());
            cfg_.height = uint32_t(pb->height());
            cfg_.stripRows = uint32_t(stripRowsFor(opt_.stripRows, pb->height()));
        }
        stripRows = cfg_.stripRows;
    }
    const uint64_t mask = dirtyMask(sample.info->dirtyRects, pb->height(), int(stripRows));
    std::lock_guard g(lock_);
    if (cfg_.bytesPerRow == 0)
        cfg_.bytesPerRow = uint32_t(pb->planeStride(0));
    if (hasUnsentChange_)
        ++counters_.coalesced;
    if (audit_ && auditRects_.size() < 12)
        auditRects_.push_back(CableAudit::describeReport(sample.info->dirtyRects));
    newest_ = pb;
    newestCaptureTime_ = double(sample.presentationTimeNs) / 1e9;
    newestArrival_ = arrival;
    dirtyMask_ |= mask & cfg_.allStripsMask();
    hasUnsentChange_ = true;
    ++counters_.captured;
    cond_.notify_all();
}

void CableHost::captureStopped(const std::string& reason)
{
    log("host: capture stopped: " + reason);
    int fd = -1;
    {
        std::lock_guard g(lock_);
        running_ = false;
        cond_.notify_all();
        if (conn_)
            fd = conn_->fd;
    }
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    if (opt_.onCaptureStopped)
        opt_.onCaptureStopped(reason);
}

} // namespace kovra::cable
