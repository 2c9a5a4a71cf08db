// The self-encoding mode of the shared capture (not capture-only): the streamer's own H.264
// session, made at each stream start, fed every picture on the capture queue, and its output
// handed on as Annex B units.
#include "engine/streamer/blocking_call.h"
#include "engine/streamer/screen_streamer.h"
#include "engine/streamer/self_encoding.h"
#include "platform/video_compression.h"

namespace kovra {

void ScreenStreamer::setOnEncoded(EncodedSink handler)
{
    std::lock_guard lock(callbackLock_);
    onEncoded_ = std::move(handler);
}

QCoro::Task<void> ScreenStreamer::dropSession()
{
    std::shared_ptr<platform::VideoCompressionSession> old;
    {
        std::lock_guard lock(sessionMutex_);
        old = std::move(session_);
    }
    if (!old) {
        co_return;
    }
    // Invalidating waits for a picture being encoded: off the main loop.
    std::function<void()> call = [old] { old->invalidate(); };
    auto waiting = runBlocking<void>(std::move(call));
    co_await waiting;
}

QCoro::Task<void> ScreenStreamer::remakeSession(int64_t w, int64_t h)
{
    auto dropping = dropSession();
    co_await dropping;
    int32_t status = 0;
    std::shared_ptr<platform::VideoCompressionSession> session
        = SelfEncoding::makeSession(int(w), int(h), status);
    if (!session) {
        throw StreamerError("kovra", 2, "the encoder would not open (status " + std::to_string(status) + ")");
    }
    std::lock_guard lock(sessionMutex_);
    session_ = std::move(session);
}

void ScreenStreamer::encodeOwn(const platform::CaptureSample& sample)
{
    std::shared_ptr<platform::VideoCompressionSession> session;
    {
        std::lock_guard lock(sessionMutex_);
        session = session_;
    }
    if (!session || !sample.imageBuffer) {
        return;
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    session->encodeFrame(sample.imageBuffer, sample.presentationTimeNs / 1000, {},
        [weak](int32_t status, uint32_t flags, const platform::EncodedSample* encoded) {
            if (status != platform::VideoStatus::ok || !encoded
                || (flags & platform::EncodeInfoFlags::frameDropped)) {
                return; // failures and dropped pictures go by silently
            }
            if (auto self = weak.lock()) {
                self->emitEncoded(*encoded);
            }
        });
}

void ScreenStreamer::emitEncoded(const platform::EncodedSample& sample)
{
    EncodedSink out;
    {
        std::lock_guard lock(callbackLock_);
        out = onEncoded_;
    }
    for (const auto& unit : SelfEncoding::annexBUnits(sample)) {
        if (out) {
            out(unit.bytes, unit.keyFrame);
        }
    }
    if (++frameCount_ == 1) {
        std::lock_guard lock(streamMutex_);
        captureStartedAt_.reset();
    }
}

} // namespace kovra
