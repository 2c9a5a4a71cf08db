#include "parlane/codec/kovra_hevc_decoder.h"

#include "parlane/codec/bgra_conversion.h"
#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_video_policy.h"
#include "parlane/codec/lazy_bgra_frame.h"
#include "parlane/codec/pixel_buffer_frame.h"

namespace parlane {

using namespace kovra::platform;
using kovra::webrtc::kVideoCodecError;
using kovra::webrtc::kVideoCodecOk;

namespace {
void logDecoder(const std::string& text)
{
    KovraVideoPolicy::log("kovradec: " + text);
}

// The four bytes of a pixel format code as ASCII, or the code in decimal.
std::string formatText(uint32_t code)
{
    std::string text;
    for (int shift : { 24, 16, 8, 0 }) {
        const uint8_t byte = uint8_t(code >> shift);
        if (byte > 0x7f)
            return std::to_string(code);
        text.push_back(char(byte));
    }
    return text;
}
} // namespace

KovraHEVCDecoder::KovraHEVCDecoder() = default;
KovraHEVCDecoder::~KovraHEVCDecoder() = default;

void KovraHEVCDecoder::setCallback(DecodedFrameCallback callback)
{
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
}

int KovraHEVCDecoder::startDecode(int)
{
    return kVideoCodecOk;
}

int KovraHEVCDecoder::releaseDecoder()
{
    std::lock_guard guard(lock_);
    if (session_)
        session_->invalidate();
    session_.reset();
    format_.reset();
    vps_.reset();
    sps_.reset();
    pps_.reset();
    consecutiveErrors_ = 0;
    loggedSize_ = { 0, 0 };
    damaged_ = false;
    return kVideoCodecOk;
}

std::string KovraHEVCDecoder::implementationName() const
{
    return "KovraHEVCDecoder(BGRA)";
}

int64_t KovraHEVCDecoder::consecutiveErrors() const
{
    std::lock_guard guard(lock_);
    return consecutiveErrors_;
}

int64_t KovraHEVCDecoder::timeStampNs(uint32_t rtpTimeStamp)
{
    return int64_t(uint64_t(rtpTimeStamp) * 1000000000ull / 90000ull);
}

int KovraHEVCDecoder::fail(const std::string& message)
{
    int64_t n = 0;
    {
        std::lock_guard guard(lock_);
        n = ++consecutiveErrors_;
    }
    if (n <= 3 || n % 50 == 0)
        logDecoder("decode error " + std::to_string(n) + ": " + message);
    return kVideoCodecError;
}

bool KovraHEVCDecoder::rebuildFormatLocked()
{
    if (!vps_ || !sps_ || !pps_)
        return false;
    // The format description: the three sets, checked as the platform would (types and a readable SPS).
    const std::vector<NalBytes> sets { *vps_, *sps_, *pps_ };
    auto sps = readHevcSps(*sps_);
    if (!sps || nal::unitType(VideoCodecType::Hevc, *vps_) != 32
        || nal::unitType(VideoCodecType::Hevc, *sps_) != 33
        || nal::unitType(VideoCodecType::Hevc, *pps_) != 34) {
        logDecoder("format description refused (" + std::to_string(VideoStatus::parameter) + ")");
        return false;
    }
    if (session_ && session_->canAcceptParameterSets(sets)) {
        session_->replaceParameterSets(sets);
        format_ = sets;
        return true;
    }
    if (session_)
        session_->invalidate();
    session_.reset();
    DecompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    // Pictures come out in the decoder's own format and are turned into BGRA here, on the fast path.
    setup.parameterSets = sets;
    int32_t status = 0;
    auto session = VideoDecompressionSession::create(setup, &status);
    if (!session) {
        logDecoder("decompression session refused (" + std::to_string(status) + ")");
        return false;
    }
    session_ = std::move(session);
    format_ = sets;
    const std::string chroma = chromaFormatLabel(sps->chromaFormatIdc);
    KovraDecoderPolicy::setLastStreamChroma(chroma);
    logDecoder("session ready " + std::to_string(int32_t(sps->width)) + "x"
        + std::to_string(int32_t(sps->height)) + " " + chroma + " " + std::to_string(sps->depth)
        + "-bit, output BGRA (full chroma kept)");
    return true;
}

PixelBuffer::Ptr KovraHEVCDecoder::toBgra(PixelBuffer::Ptr picture)
{
    if (picture->format() == PixelFormat::Bgra)
        return picture;
    if (!bgraPool_ || bgraPool_->width() != picture->width() || bgraPool_->height() != picture->height())
        bgraPool_ = PixelBufferPool::create(picture->width(), picture->height(), PixelFormat::Bgra, 0, 3);
    auto bgra = bgraPool_ ? bgraPool_->createBuffer() : nullptr;
    if (!bgra)
        return nullptr;
    if (convertToBgra(*picture, *bgra))
        return bgra;
    return transfer_.transfer(*picture, *bgra) ? bgra : nullptr;
}

int KovraHEVCDecoder::decode(const kovra::webrtc::EncodedImage& image, bool missingFrames)
{
    // After a loss, a reference the decoder did not hold or a unit it refused, pictures are grey
    // or smeared until the next key frame: they are decoded (the decoder keeps its state) but not
    // handed on, and every one asks the caller for a key frame.
    const bool key = image.frameType == kovra::webrtc::VideoFrameType::videoFrameKey;
    if (key)
        damaged_ = false;
    else if (missingFrames)
        damaged_ = true;
    const auto units = AnnexB::nalUnits(image.buffer);
    if (units.empty())
        return fail("an access unit with no NAL units");
    std::optional<NalBytes> vps, sps, pps;
    std::vector<const NalBytes*> picture;
    size_t total = 0;
    for (const auto& unit : units) {
        switch (nal::unitType(VideoCodecType::Hevc, unit)) {
        case 32:
            vps = unit;
            break;
        case 33:
            sps = unit;
            break;
        case 34:
            pps = unit;
            break;
        case 35:
            break;
        default:
            picture.push_back(&unit);
            total += unit.size() + 4;
        }
    }

    std::shared_ptr<VideoDecompressionSession> session;
    {
        std::unique_lock guard(lock_);
        const bool changed = (vps && (!vps_ || *vps_ != *vps)) || (sps && (!sps_ || *sps_ != *sps))
            || (pps && (!pps_ || *pps_ != *pps));
        if (vps)
            vps_ = std::move(vps);
        if (sps)
            sps_ = std::move(sps);
        if (pps)
            pps_ = std::move(pps);
        if (changed || !format_ || !session_) {
            if (!rebuildFormatLocked()) {
                guard.unlock();
                return fail("no usable VPS/SPS/PPS yet");
            }
        }
        if (!session_ || !format_) {
            guard.unlock();
            return fail("no decompression session");
        }
        session = session_;
    }
    if (picture.empty())
        return kVideoCodecOk;

    NalBytes sample;
    sample.reserve(total);
    for (const NalBytes* unit : picture) {
        const uint32_t n = uint32_t(unit->size());
        const uint8_t prefix[4] = { uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n) };
        sample.insert(sample.end(), prefix, prefix + 4);
        sample.insert(sample.end(), unit->begin(), unit->end());
    }
    int32_t handlerStatus = 0;
    PixelBuffer::Ptr decoded;
    const int32_t status = session->decodeFrame(
        sample.data(), sample.size(), int64_t(image.timeStamp),
        [&](int32_t s, PixelBuffer::Ptr picture, int64_t) {
            handlerStatus = s;
            decoded = std::move(picture);
        },
        4);
    if (status != 0 || handlerStatus != 0) {
        {
            std::lock_guard guard(lock_);
            if (session_ == session) {
                session_->invalidate();
                session_.reset();
            }
        }
        damaged_ = true;
        return fail("the decoder (libavcodec) refused the frame (" + std::to_string(status) + "/"
            + std::to_string(handlerStatus) + ")");
    }
    if (!decoded)
        return fail("the decoder (libavcodec) returned no picture");
    if (session->lastPictureConcealed() && !damaged_) {
        damaged_ = true;
        logDecoder("a reference picture is missing (frames lost on the way): pictures are withheld "
                   "until a key frame");
    }
    if (damaged_) {
        std::lock_guard guard(lock_);
        consecutiveErrors_ = 0;
        return kovra::webrtc::kVideoCodecOkRequestKeyFrame;
    }
    // 8-bit 4:2:0 pictures go on as they are: views take their planes, and a BGRA copy is made only
    // by one that asks for it. Other formats become BGRA on the first read of their pixels, once.
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> output;
    uint32_t outputCode = decoded->formatCode();
    if (decoded->format() == PixelFormat::I420Video || decoded->format() == PixelFormat::Bgra) {
        output = PixelBufferFrame::make(decoded);
    } else if (convertsToBgra(decoded->format())) {
        if (!bgraPool_ || bgraPool_->width() != decoded->width() || bgraPool_->height() != decoded->height())
            bgraPool_ = PixelBufferPool::create(decoded->width(), decoded->height(), PixelFormat::Bgra, 0, 3);
        output = std::make_shared<LazyBgraFrame>(decoded, bgraPool_);
        outputCode = uint32_t(PixelFormat::Bgra);
    } else {
        decoded = toBgra(std::move(decoded));
        if (!decoded)
            return fail("the picture could not be turned into BGRA");
        output = PixelBufferFrame::make(decoded);
        outputCode = decoded->formatCode();
    }

    DecodedFrameCallback callback;
    bool wasLogged = false;
    {
        std::lock_guard guard(lock_);
        consecutiveErrors_ = 0;
        callback = callback_;
        // The first frame of each size: a stream that changes size in place says so too.
        const std::pair<int, int> size { decoded->width(), decoded->height() };
        wasLogged = loggedSize_ == size;
        loggedSize_ = size;
    }
    const std::string text = formatText(outputCode);
    KovraDecoderPolicy::setLastFormat(text);
    if (!wasLogged)
        logDecoder("first frame " + std::to_string(decoded->width()) + "x" + std::to_string(decoded->height())
            + " out as " + text);
    if (callback) {
        kovra::webrtc::VideoFrame frame(output, image.rotation, timeStampNs(image.timeStamp));
        callback(frame);
    }
    return kVideoCodecOk;
}

} // namespace parlane
