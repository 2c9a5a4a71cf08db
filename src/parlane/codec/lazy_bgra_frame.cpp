#include "parlane/codec/lazy_bgra_frame.h"

#include "parlane/codec/bgra_conversion.h"

namespace parlane {

using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;

LazyBgraFrame::LazyBgraFrame(PixelBuffer::Ptr source, kovra::platform::PixelBufferPool::Ptr pool)
    : source_(std::move(source))
    , pool_(std::move(pool))
{
}

const PixelBuffer::Ptr& LazyBgraFrame::pixelBuffer() const
{
    std::call_once(once_, [this] {
        auto bgra = pool_ && pool_->width() == source_->width() && pool_->height() == source_->height()
            ? pool_->createBuffer()
            : PixelBuffer::create(source_->width(), source_->height(), PixelFormat::Bgra);
        if (!bgra)
            return;
        if (convertToBgraInBands(*source_, *bgra)) {
            bgra_ = std::move(bgra);
            return;
        }
        kovra::platform::PixelTransfer transfer;
        if (transfer.transfer(*source_, *bgra))
            bgra_ = std::move(bgra);
    });
    return bgra_;
}

const uint8_t* LazyBgraFrame::planeData(int i) const
{
    const auto& bgra = pixelBuffer();
    return bgra && i == 0 ? bgra->planeData(0) : nullptr;
}

int LazyBgraFrame::planeStride(int i) const
{
    const auto& bgra = pixelBuffer();
    return bgra && i == 0 ? bgra->planeStride(0) : 0;
}

} // namespace parlane
