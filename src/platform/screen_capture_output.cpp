#include "platform/screen_capture_output.h"

#include <algorithm>
#include <cmath>

namespace kovra::platform {

CaptureRect intersectRects(const CaptureRect& a, const CaptureRect& b)
{
    const double x0 = std::max(a.x, b.x);
    const double y0 = std::max(a.y, b.y);
    const double x1 = std::min(a.x + a.width, b.x + b.width);
    const double y1 = std::min(a.y + a.height, b.y + b.height);
    if (!(x1 > x0) || !(y1 > y0)) {
        return {};
    }
    return { x0, y0, x1 - x0, y1 - y0 };
}

CaptureRect effectiveCrop(const StreamConfiguration& configuration, int sourceWidth, int sourceHeight)
{
    CaptureRect crop { 0, 0, double(sourceWidth), double(sourceHeight) };
    if (configuration.sourceRect) {
        crop = intersectRects(*configuration.sourceRect, crop);
        const double x = std::ceil(crop.x), y = std::ceil(crop.y);
        crop = { x, y, std::floor(crop.x + crop.width) - x, std::floor(crop.y + crop.height) - y };
    }
    return crop.isEmpty() ? CaptureRect {} : crop;
}

std::vector<CaptureRect> dirtyRectsInPicture(
    const std::vector<CaptureRect>& sourceDirty, const CaptureRect& crop, double scale)
{
    std::vector<CaptureRect> out;
    for (const CaptureRect& d : sourceDirty) {
        const CaptureRect inCrop = intersectRects(d, crop);
        if (!inCrop.isEmpty()) {
            out.push_back({ (inCrop.x - crop.x) * scale, (inCrop.y - crop.y) * scale, inCrop.width * scale,
                inCrop.height * scale });
        }
    }
    return out;
}

OutputComposer::Result OutputComposer::compose(const PixelBuffer& source,
    const StreamConfiguration& configuration, const CaptureRect& crop, PixelBuffer::Ptr& picture,
    ContentPlacement& placement)
{
    const int cropW = int(crop.width), cropH = int(crop.height);
    placement
        = placeContent(cropW, cropH, configuration.width, configuration.height, configuration.scalesToFit);
    const int outW = configuration.width > 0 ? configuration.width : placement.width;
    const int outH = configuration.height > 0 ? configuration.height : placement.height;
    if (!pool_ || pool_->width() != outW || pool_->height() != outH
        || pool_->format() != configuration.pixelFormat) {
        pool_ = PixelBufferPool::create(outW, outH, configuration.pixelFormat, configuration.queueDepth);
        if (!pool_) {
            return Result::failed;
        }
    }
    PixelBuffer::Ptr target = pool_->createBuffer();
    if (!target) {
        return Result::dropped;
    }
    const PixelRect cropPx { int(crop.x), int(crop.y), cropW, cropH };
    bool ok = false;
    if (placement.width == outW && placement.height == outH) {
        ok = transfer_.transfer(source, *target, cropPx);
    } else {
        // Content at the origin of a larger picture; the rest stays black.
        target->fillBlack();
        std::vector<PixelPlane> planes;
        for (int i = 0; i < target->planeCount(); ++i) {
            const bool chroma = i > 0;
            planes.push_back({ target->planeData(i), target->planeStride(i),
                chroma ? (placement.width + 1) / 2 : placement.width,
                chroma ? (placement.height + 1) / 2 : placement.height });
        }
        auto region = PixelBuffer::wrap(placement.width, placement.height, target->format(), planes, [] {});
        ok = region && transfer_.transfer(source, *region, cropPx);
    }
    if (!ok) {
        return Result::failed;
    }
    picture = std::move(target);
    return Result::ok;
}

void refuseStartOnStreamThread(std::thread::id captureThread)
{
    if (captureThread == std::this_thread::get_id()) {
        throw CaptureError(
            CaptureError::Kind::invalidArgument, "a stream cannot be started from its own thread");
    }
}

void startStreamAudio(std::unique_ptr<SystemAudioCapture>& audio,
    const ScreenCapture::SystemAudioMaker& maker, const SystemAudioCaptureOptions& options,
    std::function<void(const CaptureSample&)> deliver)
{
    if (!maker)
        return;
    try {
        audio = maker(options);
        if (!audio)
            return; // no sound server: pictures only
        audio->start([deliver = std::move(deliver)](
                         const std::shared_ptr<AudioPcmBuffer>& buffer, int64_t presentationTimeNs) {
            CaptureSample sample;
            sample.audioBuffer = buffer;
            sample.presentationTimeNs = presentationTimeNs;
            deliver(sample);
        });
    } catch (const CaptureError&) {
        audio.reset();
    }
}

void endStreamAudioAndThread(std::unique_ptr<SystemAudioCapture>& audio, std::thread& thread)
{
    if (audio) {
        audio->stop();
        audio.reset();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void tellStreamStopped(const ScreenCaptureStream::StopHandler& onStop, const CaptureError& failure)
{
    if (!onStop)
        return;
    try {
        onStop(failure);
    } catch (...) {
    }
}

} // namespace kovra::platform
