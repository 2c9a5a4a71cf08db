#pragma once
// A video processor that keeps the person sharp and blurs what is behind them. Segmentation runs on
// a worker thread of its own; each frame is composited with the latest mask already made (the first
// frames, before any mask exists, pass through unchanged). Rendering is done in software here;
// `useMetal` is accepted and has no GPU path on this platform.

#include "parlane/track/video_capturer.h"
#include "parlane/types/video_frame.h"
#include "platform/person_segmentation.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace parlane {

class BackgroundBlurVideoProcessor : public VideoProcessor {
public:
    // `segmentation` null takes the platform's facility.
    BackgroundBlurVideoProcessor(bool highQuality, bool useMetal,
        std::shared_ptr<kovra::platform::PersonSegmentation> segmentation = nullptr);
    ~BackgroundBlurVideoProcessor() override;
    BackgroundBlurVideoProcessor(const BackgroundBlurVideoProcessor&) = delete;
    BackgroundBlurVideoProcessor& operator=(const BackgroundBlurVideoProcessor&) = delete;

    // The blurred frame, or the given frame itself whenever it cannot blur. One call at a time.
    std::optional<VideoFrame> process(const VideoFrame& frame) override;

    // Level asked of the segmentation: balanced for high quality, fast otherwise.
    kovra::platform::SegmentationQuality segmentationQuality() const { return quality_; }
    bool usesMetal() const { return useMetal_; }
    int64_t frameCount() const { return frameCount_.load(); }
    // Requests replaced by a newer one before the worker took them.
    uint64_t droppedSegmentations() const;
    // Blocks until no segmentation is pending or running (for callers that need the mask of the
    // frames given so far).
    void waitUntilIdle();

private:
    struct Request {
        kovra::platform::PixelBuffer::Ptr picture;
        int width = 0;
        int height = 0;
    };
    void cacheMask(kovra::platform::PixelBuffer::Ptr inputBuffer, int width, int height);
    void segmentationLoop();
    kovra::platform::PixelBuffer::Ptr getOutputBuffer(int width, int height);

    static constexpr double downscaleFactor = 2.0;
    static constexpr float blurRadius = 3.0f;
    static constexpr double relativeSize = 1080.0;

    const kovra::platform::SegmentationQuality quality_;
    const bool useMetal_;
    std::shared_ptr<kovra::platform::PersonSegmentation> segmentation_;
    std::atomic<int64_t> frameCount_ { 0 };

    // Hand-over between the frame path and the segmentation worker.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<Request> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    uint64_t dropped_ = 0;
    std::shared_ptr<const kovra::platform::PersonMask> cachedMaskImage_;
    std::thread worker_;

    // Frame path only. Output pictures come from a small pool, so a frame still held downstream is
    // never overwritten by the next one.
    kovra::platform::PixelBufferPool::Ptr outputPool_;
    kovra::platform::PixelTransfer transfer_;
};

} // namespace parlane
