#include "cable/cable_capture_probe.h"

#include "cable/cable_clock.h"

namespace kovra::cable {

CableCaptureProbe::CableCaptureProbe(std::shared_ptr<platform::ScreenCapture> capture)
    : capture_(std::move(capture))
{
}

CableCaptureProbe::~CableCaptureProbe()
{
    stop();
}

std::optional<std::string> CableCaptureProbe::start(uint32_t displayID, int pixelsWide, int pixelsHigh,
    int fps, platform::PixelFormat pixelFormat, int queueDepth)
{
    try {
        const auto content = capture_->shareableContent(false, false);
        std::string have;
        bool found = false;
        for (const auto& d : content->displays) {
            have += (have.empty() ? "" : ", ") + std::to_string(d.displayId);
            found = found || d.displayId == displayID;
        }
        if (!found)
            return "display " + std::to_string(displayID) + " is not in the shareable list (have: [" + have
                + "])";
        platform::StreamConfiguration c;
        c.width = pixelsWide;
        c.height = pixelsHigh;
        c.minimumFrameInterval = std::chrono::nanoseconds(fps > 0 ? 1000000000LL / fps : 0);
        c.pixelFormat = pixelFormat;
        c.queueDepth = queueDepth;
        c.showsCursor = false;
        auto stream = capture_->createStream(
            platform::ContentFilter::forDisplay(displayID), c, [this](const platform::CaptureError& error) {
                std::lock_guard g(lock_);
                stopError_ = error.what();
            });
        stream->addOutput(platform::StreamOutputType::screen,
            [this](const platform::CaptureSample& s, platform::StreamOutputType type) {
                if (type == platform::StreamOutputType::screen)
                    sample(s);
            });
        stream->start();
        stream_ = std::move(stream);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void CableCaptureProbe::stop()
{
    if (stream_)
        stream_->stop();
    stream_.reset();
}

void CableCaptureProbe::sample(const platform::CaptureSample& s)
{
    const double arrived = hostNow();
    const int status = s.info ? int(s.info->status) : -1;
    std::lock_guard g(lock_);
    ++total_;
    ++statusCounts_[status];
    if (status == int(platform::FrameStatus::complete)) {
        complete_.push_back(arrived);
        displayTimes_.push_back(double(s.presentationTimeNs) / 1e9);
    }
}

void CableCaptureProbe::reset()
{
    std::lock_guard g(lock_);
    complete_.clear();
    displayTimes_.clear();
    statusCounts_.clear();
    total_ = 0;
}

std::string CableCaptureProbe::report() const
{
    std::lock_guard g(lock_);
    std::string counts;
    for (const auto& [status, n] : statusCounts_)
        counts += (counts.empty() ? "" : ", ") + std::string("(key: ") + std::to_string(status)
            + ", value: " + std::to_string(n) + ")";
    std::string out = "capture: delivered " + std::to_string(total_) + " sample buffers, "
        + std::to_string(complete_.size()) + " with new content; status counts [" + counts + "]\n";
    if (const auto a = IntervalStats::of(complete_))
        out += "capture arrival:      " + a->description() + "\n";
    else
        out += "capture arrival:      NOT MEASURED (fewer than 3 complete frames)\n";
    if (const auto d = IntervalStats::of(displayTimes_))
        out += "capture display time: " + d->description() + "\n";
    return out;
}

double CableCaptureProbe::completeFps() const
{
    std::lock_guard g(lock_);
    const auto a = IntervalStats::of(complete_);
    return a ? a->fps : 0;
}

std::optional<std::string> CableCaptureProbe::stopError() const
{
    std::lock_guard g(lock_);
    return stopError_;
}

} // namespace kovra::cable
