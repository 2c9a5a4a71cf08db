#include "platform/video_decompression.h"

#include "platform/linux/libav_pixel_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace kovra::platform {

bool lengthPrefixedToAnnexB(const uint8_t* data, size_t size, int nalLengthSize, std::vector<uint8_t>& out)
{
    if (!data || size == 0 || (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4))
        return false;
    const size_t n = size_t(nalLengthSize);
    size_t at = 0;
    while (at < size) {
        if (size - at < n)
            return false;
        size_t length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | data[at + i];
        at += n;
        if (length == 0 || length > size - at)
            return false;
        static const uint8_t startCode[4] = { 0, 0, 0, 1 };
        out.insert(out.end(), startCode, startCode + 4);
        out.insert(out.end(), data + at, data + at + length);
        at += length;
    }
    return true;
}

namespace {

// A unit being fed to a decoder on this thread, and whether the decoder stood in for a reference.
struct Feeding {
    const AVCodecContext* context = nullptr;
    bool referenceMissing = false;
};
thread_local Feeding* feeding = nullptr;

// The H.265 decoder draws a picture whose reference it does not hold (frames lost with no gap
// seen) over a grey stand-in, marks neither the picture nor its frame, and says so only in its
// log: that line marks the picture of the unit being fed as concealed.
void watchCodecLog(void* from, int level, const char* format, va_list args);

void watchCodecLogs()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(watchCodecLog); });
}

} // namespace

struct VideoDecompressionSession::Impl {
    DecompressionSpec setup;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    PixelTransfer transfer;
    PixelBufferPool::Ptr pool;
    bool parameterSetsSent = false;
    bool lastConcealed = false;
    Feeding fed;
    std::vector<uint8_t> scratch;

    ~Impl() { close(); }

    void close()
    {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    // The decoded picture as a pixel buffer: shared without a copy in the decoder's own format,
    // or converted to the requested one.
    PixelBuffer::Ptr toPixelBuffer(const AVFrame* decoded)
    {
        AVPixelFormat format = AVPixelFormat(decoded->format);
        bool fullRange = decoded->color_range == AVCOL_RANGE_JPEG;
        if (format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ444P) {
            format = format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
            fullRange = true;
        }
        auto ownFormat = fromAvPixelFormat(format, fullRange);
        if (!ownFormat)
            return nullptr;
        auto info = pixelFormatInfo(*ownFormat);
        std::vector<PixelPlane> planes;
        for (int p = 0; p < info->planes; ++p)
            planes.push_back(PixelPlane { decoded->data[p], decoded->linesize[p], 0, 0 });
        AVFrame* held = av_frame_clone(decoded);
        if (!held)
            return nullptr;
        auto own = PixelBuffer::wrap(
            decoded->width, decoded->height, *ownFormat, planes, [held]() mutable { av_frame_free(&held); });
        if (!own)
            return nullptr;
        if (!setup.outputFormat || *setup.outputFormat == *ownFormat)
            return own;
        if (!pool || pool->width() != decoded->width || pool->height() != decoded->height)
            pool = PixelBufferPool::create(decoded->width, decoded->height, *setup.outputFormat, 0, 3);
        auto converted = pool ? pool->createBuffer() : nullptr;
        if (!converted || !transfer.transfer(*own, *converted))
            return nullptr;
        return converted;
    }

    void receive(const DecompressionOutputHandler& handler)
    {
        for (int guard = 0; guard < 64; ++guard) {
            const int rc = avcodec_receive_frame(context, frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0) {
                if (handler)
                    handler(VideoStatus::videoDecoderMalfunction, nullptr, 0);
                return;
            }
            auto image = toPixelBuffer(frame);
            const int64_t pts = frame->pts;
            lastConcealed = (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0
                || fed.referenceMissing;
            av_frame_unref(frame);
            if (handler)
                handler(image ? VideoStatus::ok : VideoStatus::pixelTransferNotSupported, image, pts);
        }
    }

    int32_t send(const uint8_t* data, size_t size, int64_t ptsUs, const DecompressionOutputHandler& handler)
    {
        av_packet_unref(packet);
        if (av_new_packet(packet, int(size)) < 0)
            return VideoStatus::allocationFailed;
        std::copy(data, data + size, packet->data);
        packet->pts = ptsUs;
        packet->dts = ptsUs;
        fed = { context, false };
        feeding = &fed;
        const int rc = avcodec_send_packet(context, packet);
        feeding = nullptr;
        receive(handler);
        if (rc == AVERROR_INVALIDDATA)
            return VideoStatus::videoDecoderBadData;
        if (rc < 0 && rc != AVERROR(EAGAIN))
            return VideoStatus::videoDecoderMalfunction;
        return VideoStatus::ok;
    }
};

namespace {
void watchCodecLog(void* from, int level, const char* format, va_list args)
{
    if (feeding && from == feeding->context && format && std::strstr(format, "Could not find ref"))
        feeding->referenceMissing = true;
    av_log_default_callback(from, level, format, args);
}
} // namespace

VideoDecompressionSession::VideoDecompressionSession(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

VideoDecompressionSession::~VideoDecompressionSession() = default;

std::unique_ptr<VideoDecompressionSession> VideoDecompressionSession::create(
    const DecompressionSpec& setup, int32_t* status)
{
    quietCodecLogs();
    watchCodecLogs();
    auto fail = [&](int32_t code) {
        if (status)
            *status = code;
        return nullptr;
    };
    if (setup.outputFormat && !isKnownPixelFormat(uint32_t(*setup.outputFormat)))
        return fail(VideoStatus::pixelTransferNotSupported);
    const AVCodec* codec
        = avcodec_find_decoder(setup.codec == VideoCodecType::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec)
        return fail(VideoStatus::couldNotFindDecoder);
    auto impl = std::make_unique<Impl>();
    impl->setup = setup;
    impl->context = avcodec_alloc_context3(codec);
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->context || !impl->packet || !impl->frame)
        return fail(VideoStatus::allocationFailed);
    // Pictures come out as soon as they are decoded: no frame threads, no reordering delay.
    impl->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    impl->context->thread_type = FF_THREAD_SLICE;
    impl->context->thread_count = 0;
    // An H.265 unit whose slice was cut short (a lost packet inside it) is refused: decoded, its
    // picture comes out with no mark of the damage, and later pictures carry it on.
    if (setup.codec == VideoCodecType::Hevc)
        impl->context->err_recognition |= AV_EF_EXPLODE;
    if (avcodec_open2(impl->context, codec, nullptr) < 0)
        return fail(VideoStatus::couldNotFindDecoder);
    if (status)
        *status = VideoStatus::ok;
    return std::unique_ptr<VideoDecompressionSession>(new VideoDecompressionSession(std::move(impl)));
}

int32_t VideoDecompressionSession::decodeFrame(const uint8_t* data, size_t size, int64_t ptsUs,
    const DecompressionOutputHandler& handler, int nalLengthSize)
{
    if (!impl_->context)
        return VideoStatus::invalidSession;
    if (!data || size == 0)
        return VideoStatus::parameter;
    auto& unit = impl_->scratch;
    unit.clear();
    if (!impl_->parameterSetsSent) {
        for (const auto& set : impl_->setup.parameterSets) {
            static const uint8_t startCode[4] = { 0, 0, 0, 1 };
            unit.insert(unit.end(), startCode, startCode + 4);
            unit.insert(unit.end(), set.begin(), set.end());
        }
    }
    if (nalLengthSize == 0) {
        unit.insert(unit.end(), data, data + size);
    } else if (!lengthPrefixedToAnnexB(data, size, nalLengthSize, unit)) {
        return VideoStatus::videoDecoderBadData;
    }
    const int32_t status = impl_->send(unit.data(), unit.size(), ptsUs, handler);
    if (status == VideoStatus::ok)
        impl_->parameterSetsSent = true;
    return status;
}

bool VideoDecompressionSession::canAcceptParameterSets(
    const std::vector<std::vector<uint8_t>>& parameterSets) const
{
    if (!impl_->context || parameterSets.empty())
        return false;
    for (const auto& set : parameterSets) {
        if (!nal::isParameterSet(impl_->setup.codec, set))
            return false;
    }
    return true;
}

void VideoDecompressionSession::replaceParameterSets(std::vector<std::vector<uint8_t>> parameterSets)
{
    impl_->setup.parameterSets = std::move(parameterSets);
    impl_->parameterSetsSent = false;
}

bool VideoDecompressionSession::lastPictureConcealed() const
{
    return impl_->lastConcealed;
}

void VideoDecompressionSession::finishDelayedFrames(const DecompressionOutputHandler& handler)
{
    if (!impl_->context)
        return;
    avcodec_send_packet(impl_->context, nullptr);
    impl_->receive(handler);
    avcodec_flush_buffers(impl_->context);
}

void VideoDecompressionSession::invalidate()
{
    impl_->close();
}

} // namespace kovra::platform
