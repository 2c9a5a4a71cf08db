#include "app/viewer/picture/frame_gate.h"

#include "app/shell/diag_log.h"
#include "parlane/codec/bgra_conversion.h"
#include "platform/pixel_buffer.h"

#include <QImage>

namespace kovra::viewer {

void TarnwellFrameGate::renderFrame(const webrtc::VideoFrame& frame)
{
    std::optional<std::filesystem::path> grab;
    {
        std::lock_guard guard(lock_);
        grab.swap(grabTo_);
    }
    if (grab && frame.buffer())
        if (const auto& pixels = frame.buffer()->pixelBuffer())
            writePNG(*pixels, *grab);
    // A frame without a pixel buffer uses up the request all the same.

    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    ++frames_;
    if (frame.width() == w_ && frame.height() == h_) {
        ++stableRun_;
    } else {
        w_ = frame.width();
        h_ = frame.height();
        stableRun_ = 1;
        dimsChangedAt_ = now;
    }
    if (!firstFrameAt_)
        firstFrameAt_ = now;
    lastFrameAt_ = now;
}

TarnwellFrameGate::Snapshot TarnwellFrameGate::snapshot() const
{
    std::lock_guard guard(lock_);
    return { frames_, w_, h_, stableRun_, firstFrameAt_, dimsChangedAt_, lastFrameAt_ };
}

void TarnwellFrameGate::requestGrab(std::filesystem::path to)
{
    std::lock_guard guard(lock_);
    grabTo_ = std::move(to);
}

bool TarnwellFrameGate::writePNG(const platform::PixelBuffer& buffer, const std::filesystem::path& to)
{
    using platform::PixelFormat;
    const auto format = buffer.format();
    const auto formatText = QString::number(static_cast<quint32>(format), 16);
    auto fail = [&](const QString& why) {
        DiagLog::shared().log(("tarnwell: frame grab FAILED (" + why + ")").toStdString());
        return false;
    };
    platform::PixelBuffer::Ptr bgra;
    const platform::PixelBuffer* source = &buffer;
    if (format != PixelFormat::Bgra) {
        if (!parlane::convertsToBgra(format))
            return fail("pixel format 0x" + formatText + " cannot be converted");
        bgra = platform::PixelBuffer::create(buffer.width(), buffer.height(), PixelFormat::Bgra);
        if (!bgra || !parlane::convertToBgra(buffer, *bgra))
            return fail("conversion to BGRA failed");
        source = bgra.get();
    }
    const QImage image(source->planeData(0), source->width(), source->height(), source->planeStride(0),
        QImage::Format_RGB32);
    const auto path = QString::fromStdString(to.string());
    if (!image.save(path, "PNG"))
        return fail("could not write " + path);
    DiagLog::shared().log(QString("tarnwell: frame grab wrote %1 (%2x%3, format 0x%4)")
                              .arg(path)
                              .arg(buffer.width())
                              .arg(buffer.height())
                              .arg(formatText)
                              .toStdString());
    return true;
}

} // namespace kovra::viewer
