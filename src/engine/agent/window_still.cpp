#include "engine/agent/window_still.h"

#include "platform/crypto.h"

#include <QBuffer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kovra::WindowStill {

std::pair<int, int> imageSize(double pw, double ph, int maxWidth)
{
    double w = pw;
    double h = ph;
    const double maxW = maxWidth;
    if (maxW < pw) {
        h = pw > 0 ? ph * maxW / pw : 0;
        w = maxW;
    }
    const auto side = [](double v) { return std::max(1, v >= 1 ? int(std::min(v, 16384.0)) : 1); };
    return { side(w), side(h) };
}

std::optional<std::string> encode(const QImage& image, bool jpeg, double quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const bool saved
        = jpeg ? image.save(&buffer, "JPEG", int(std::lround(quality * 100))) : image.save(&buffer, "PNG");
    if (!saved || bytes.isEmpty())
        return std::nullopt;
    return bytes.toStdString();
}

std::optional<QImage> grab(
    platform::ScreenCapture& capture, std::uint32_t windowId, std::chrono::milliseconds wait)
{
    struct Shared {
        std::mutex lock;
        std::condition_variable came;
        std::optional<QImage> image;
    };
    auto shared = std::make_shared<Shared>();
    platform::StreamConfiguration config;
    config.showsCursor = false;
    config.queueDepth = 1;
    std::unique_ptr<platform::ScreenCaptureStream> stream;
    try {
        stream = capture.createStream(platform::ContentFilter::forWindow(windowId), config, nullptr);
        stream->addOutput(
            platform::StreamOutputType::screen, [shared](const platform::CaptureSample& sample, auto) {
                if (!sample.imageBuffer
                    || (sample.info && sample.info->status != platform::FrameStatus::complete)
                    || sample.imageBuffer->format() != platform::PixelFormat::Bgra)
                    return;
                const auto& b = *sample.imageBuffer;
                // BGRA bytes are ARGB32 words on this byte order; the alpha of window pictures means
                // nothing here.
                QImage image(b.planeData(0), b.width(), b.height(), b.planeStride(0), QImage::Format_RGB32);
                std::lock_guard guard(shared->lock);
                if (!shared->image) {
                    shared->image = image.copy();
                    shared->came.notify_all();
                }
            });
        stream->start();
    } catch (const platform::CaptureError&) {
        return std::nullopt;
    }
    std::optional<QImage> out;
    {
        std::unique_lock guard(shared->lock);
        shared->came.wait_for(guard, wait, [&] { return shared->image.has_value(); });
        out = shared->image;
    }
    stream->stop();
    return out;
}

AgentResponse take(platform::ScreenCapture& capture, const AgentVerbs::CaptureAsk& ask,
    const std::optional<platform::CaptureRect>& frame, const std::set<std::uint32_t>& excluded,
    std::chrono::milliseconds wait)
{
    if (!frame || excluded.count(ask.windowId))
        return AgentResponse::fail(404, "no window " + std::to_string(ask.windowId));
    const auto image = grab(capture, ask.windowId, wait);
    if (!image)
        return AgentResponse::fail(500, "capture failed: the window gave no picture");
    const auto [w, h] = imageSize(image->width(), image->height(), ask.maxWidth);
    const QImage sized = w == image->width() && h == image->height()
        ? *image
        : image->scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto bytes = encode(sized, ask.jpeg, ask.quality);
    if (!bytes)
        return AgentResponse::fail(500, std::string(ask.jpeg ? "JPEG" : "PNG") + " encode failed");
    return AgentResponse::ok({ { "windowId", ask.windowId }, { "width", sized.width() },
        { "height", sized.height() }, { "format", ask.jpeg ? "jpeg" : "png" }, { "bytes", bytes->size() },
        { ask.jpeg ? "image" : "png", platform::crypto::base64(*bytes) } });
}

} // namespace kovra::WindowStill
