#include "parlane/track/processors/background_blur_video_processor.h"

#include "parlane/track/processors/blur_compositing.h"

#include <cmath>

namespace parlane {

using kovra::platform::PersonMask;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelBufferPool;
using kovra::platform::PixelFormat;
using kovra::platform::SegmentationQuality;

namespace {
// Output pictures of one size that may be in use at once (by the frame path and downstream).
constexpr int outputPoolSize = 4;
} // namespace

BackgroundBlurVideoProcessor::BackgroundBlurVideoProcessor(
    bool highQuality, bool useMetal, std::shared_ptr<kovra::platform::PersonSegmentation> segmentation)
    : quality_(highQuality ? SegmentationQuality::balanced : SegmentationQuality::fast)
    , useMetal_(useMetal)
    , segmentation_(segmentation ? std::move(segmentation)
                                 : std::shared_ptr<kovra::platform::PersonSegmentation>(
                                     kovra::platform::makePersonSegmentation()))
{
    worker_ = std::thread([this] { segmentationLoop(); });
}

BackgroundBlurVideoProcessor::~BackgroundBlurVideoProcessor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

uint64_t BackgroundBlurVideoProcessor::droppedSegmentations() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

void BackgroundBlurVideoProcessor::waitUntilIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return (!pending_ && !busy_) || stopping_; });
}

void BackgroundBlurVideoProcessor::cacheMask(PixelBuffer::Ptr inputBuffer, int width, int height)
{
    {
        std::lock_guard lock(mutex_);
        // One request waits at most: a newer frame replaces an older one not yet taken.
        if (pending_)
            ++dropped_;
        pending_ = Request { std::move(inputBuffer), width, height };
    }
    wake_.notify_one();
}

void BackgroundBlurVideoProcessor::segmentationLoop()
{
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
            if (stopping_)
                break;
            request = std::move(*pending_);
            pending_.reset();
            busy_ = true;
        }
        std::shared_ptr<const PersonMask> scaled;
        try {
            // A failed segmentation leaves the previous mask in place.
            if (auto mask = segmentation_->segment(*request.picture, quality_))
                scaled = std::make_shared<const PersonMask>(scaleMask(*mask, request.width, request.height));
        } catch (...) {
        }
        {
            std::lock_guard lock(mutex_);
            if (scaled)
                cachedMaskImage_ = std::move(scaled);
            busy_ = false;
        }
        idle_.notify_all();
    }
    idle_.notify_all();
}

PixelBuffer::Ptr BackgroundBlurVideoProcessor::getOutputBuffer(int width, int height)
{
    if (!outputPool_ || outputPool_->width() != width || outputPool_->height() != height)
        outputPool_ = PixelBufferPool::create(width, height, PixelFormat::Bgra, outputPoolSize);
    return outputPool_ ? outputPool_->createBuffer() : nullptr;
}

std::optional<VideoFrame> BackgroundBlurVideoProcessor::process(const VideoFrame& frame)
{
    frameCount_.fetch_add(1);
    const PixelBuffer::Ptr input = frame.toCVPixelBuffer();
    if (!input)
        return frame;
    const int width = frame.dimensions().width;
    const int height = frame.dimensions().height;
    if (width <= 0 || height <= 0)
        return frame;

    // The sharp picture: the input fitted to the frame's dimensions, as BGRA.
    PixelBuffer::Ptr sharp = input;
    if (input->format() != PixelFormat::Bgra || input->width() != width || input->height() != height)
        sharp = transfer_.convert(*input, PixelFormat::Bgra, width, height);
    if (!sharp)
        return frame;

    // The mask made from an earlier frame, read before this frame's request is queued, so the
    // first frame always passes through untouched whatever the worker's timing.
    std::shared_ptr<const PersonMask> mask;
    {
        std::lock_guard lock(mutex_);
        mask = cachedMaskImage_;
    }
    cacheMask(input, width, height);
    if (!mask)
        return frame;
    // A mask made for an earlier size is stretched until one of this size arrives.
    PersonMask fitted;
    const PersonMask* useMask = mask.get();
    if (mask->width != width || mask->height != height) {
        fitted = scaleMask(*mask, width, height);
        useMask = &fitted;
    }

    const double scale = blurScale(width, height, relativeSize, downscaleFactor);
    PixelBuffer::Ptr blurred;
    if (scale < 1.0) {
        const int smallW = std::max(1, int(std::lround(width * scale)));
        const int smallH = std::max(1, int(std::lround(height * scale)));
        PixelBuffer::Ptr small = transfer_.convert(*sharp, PixelFormat::Bgra, smallW, smallH);
        if (!small)
            return frame;
        gaussianBlurBgra(*small, blurRadius);
        blurred = transfer_.convert(*small, PixelFormat::Bgra, width, height);
    } else {
        blurred = PixelBuffer::create(width, height, PixelFormat::Bgra);
        if (blurred && blurred->copyFrom(*sharp))
            gaussianBlurBgra(*blurred, blurRadius);
        else
            blurred = nullptr;
    }
    if (!blurred)
        return frame;

    PixelBuffer::Ptr output = getOutputBuffer(width, height);
    if (!output || !blendWithMask(*sharp, *blurred, *useMask, *output))
        return frame;
    return VideoFrame(frame.dimensions(), frame.rotation(), frame.timeStampNs(),
        std::make_shared<const CVPixelVideoBuffer>(std::move(output)));
}

} // namespace parlane
