#include "platform/linux/x265_encoder.h"

#include "platform/cpu_cores.h"
#include "platform/linux/frame_rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <x265.h>

namespace kovra::platform::detail {

namespace {

bool isKeyUnit(const x265_nal& nal)
{
    return nal.type == NAL_UNIT_CODED_SLICE_IDR_W_RADL || nal.type == NAL_UNIT_CODED_SLICE_IDR_N_LP
        || nal.type == NAL_UNIT_CODED_SLICE_CRA;
}

struct FreeAligned {
    void operator()(uint8_t* p) const { std::free(p); }
};

} // namespace

X265InputLayout x265InputLayout(int width, int height, int blockSize, bool chroma444, int bytesPerSample)
{
    X265InputLayout out;
    const int columns = (width + blockSize - 1) / blockSize;
    const int rows = (height + blockSize - 1) / blockSize;
    // Search range and the 8-tap filter's half beside each row, the filter's reach above and below.
    const int marginX = blockSize + 32;
    const int marginY = blockSize + 16;
    for (int p = 0; p < 3; ++p) {
        const int shiftX = p > 0 && !chroma444 ? 1 : 0;
        const int shiftY = shiftX;
        const size_t stride = size_t((columns * blockSize) >> shiftX) + size_t(marginX) * 2;
        const size_t planeMarginY = size_t(marginY >> shiftY);
        const size_t planeRows = size_t((rows * blockSize) >> shiftY) + planeMarginY * 2;
        out.strides[p] = int(stride) * bytesPerSample;
        out.offsets[p] = (planeMarginY * stride + size_t(marginX)) * size_t(bytesPerSample);
        out.sizes[p] = stride * planeRows * size_t(bytesPerSample);
    }
    return out;
}

bool readsInputInPlace(const X265Config& config)
{
    return !config.reorder && config.maxDelay == 1;
}

struct X265Encoder::Impl {
    const x265_api* api = nullptr;
    x265_param* param = nullptr;
    x265_encoder* encoder = nullptr;
    x265_picture* picture = nullptr;
    x265_picture* output = nullptr;
    std::string pools; // the pool size string the parameters point at
    int bitDepth = 8;
    int checks = 0; // pool threads set their affinity and priority as they start: checked on the first frames
    bool ownRate = false; // an average rate: each frame's QP comes from the rate rule
    RateTargets targets;
    RateState rate;
    std::optional<int64_t> lastOutputPts;
    // The picture the library reads in place (readsInputInPlace), in its own layout.
    std::unique_ptr<uint8_t, FreeAligned> inputStorage;
    X265InputLayout inputLayout;
    X265Planes input;
    int width = 0;
    int height = 0;
    bool chroma444 = false;

    ~Impl()
    {
        if (encoder)
            api->encoder_close(encoder);
        if (picture)
            api->picture_free(picture);
        if (output)
            api->picture_free(output);
        if (param)
            api->param_free(param);
    }

    void noteOutputs(const std::vector<X265Packet>& out, size_t from)
    {
        if (!ownRate)
            return;
        for (size_t i = from; i < out.size(); ++i) {
            // The time since the frame before (pts in 90 kHz): frames the session dropped because
            // the encoder was behind leave their time, and their bits, to this one.
            const double interval = lastOutputPts && out[i].pts > *lastOutputPts
                ? double(out[i].pts - *lastOutputPts) / 90000.0
                : 0;
            lastOutputPts = out[i].pts;
            rate = afterFrame(rate, targets, int64_t(out[i].data.size()) * 8, out[i].keyframe, interval);
        }
    }

    bool collect(int rc, x265_nal* nals, uint32_t count, std::vector<X265Packet>& out) const
    {
        if (rc < 0)
            return false;
        if (rc == 0 || count == 0)
            return true;
        X265Packet packet;
        packet.pts = output->pts;
        size_t size = 0;
        for (uint32_t i = 0; i < count; ++i)
            size += nals[i].sizeBytes;
        packet.data.reserve(size);
        for (uint32_t i = 0; i < count; ++i) {
            packet.data.insert(packet.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
            packet.keyframe = packet.keyframe || isKeyUnit(nals[i]);
        }
        out.push_back(std::move(packet));
        return true;
    }
};

X265Encoder::X265Encoder(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

X265Encoder::~X265Encoder() = default;

std::unique_ptr<X265Encoder> X265Encoder::open(const X265Config& config)
{
    auto impl = std::make_unique<Impl>();
    impl->api = x265_api_get(config.bitDepth);
    if (!impl->api && config.bitDepth == 8)
        impl->api = x265_api_get(0);
    if (!impl->api)
        return nullptr;
    const x265_api* api = impl->api;
    impl->bitDepth = config.bitDepth;
    x265_param* p = impl->param = api->param_alloc();
    if (!p || api->param_default_preset(p, "ultrafast", config.reorder ? nullptr : "zerolatency") < 0)
        return nullptr;
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = config.width;
    p->sourceHeight = config.height;
    p->internalCsp = config.chroma444 ? X265_CSP_I444 : X265_CSP_I420;
    p->fpsNum = uint32_t(config.fps);
    p->fpsDenom = 1;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;
    p->scenecutThreshold = 0;
    p->keyframeMax = config.gop;
    p->keyframeMin = 1;
    p->bOpenGOP = 0;
    p->bframes = config.reorder ? 2 : 0;
    // Screen pictures are mostly large flat or rigidly moving areas: 64-pixel blocks take them in
    // fewer, cheaper decisions (about 15 % less encoder time and a quarter fewer bits at the same
    // QP on a scrolling full-screen pattern at 1080p 4:4:4). Small pictures keep 32 so that the
    // wavefront still has rows to spread over the pool.
    if (config.height >= 720)
        p->maxCUSize = 64;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5; // unspecified
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = 1; // BT.709
    p->vui.transferCharacteristics = 1;
    p->vui.matrixCoeffs = 1;
    if (config.bitRate > 0) {
        // Constant QP as the library sees it; the rate rule forces each frame's QP, so a new rate
        // applies from the next frame on the running stream.
        impl->ownRate = true;
        impl->targets = { config.bitRate, config.maxRate, config.bufferBits, config.fps };
        // A first guess from the bits a pixel gets: about 0.05 bits at QP 30, 6 QP steps a halving.
        const double bitsPerPixel
            = double(config.bitRate) / (double(config.fps) * double(config.width) * double(config.height));
        impl->rate.qp = std::clamp(30.0 - 6.0 * std::log2(bitsPerPixel / 0.05), 20.0, 45.0);
        p->rc.rateControlMode = X265_RC_CQP;
        p->rc.qp = nextQp(impl->rate);
    } else {
        p->rc.rateControlMode = X265_RC_CRF;
        p->rc.rfConstant = config.crf;
    }
    // Each frame thread holds one more picture before output: the delay limit is the thread count.
    if (config.maxDelay > 0) {
        p->frameNumThreads = config.reorder ? 1 : config.maxDelay;
        if (!config.reorder)
            p->lookaheadDepth = 0;
    }
    // Wavefront rows run on a pool sized to the cores this process may use, not the machine's.
    p->bEnableWavefront = 1;
    impl->pools = std::to_string(std::max(1, config.poolThreads));
    p->numaPools = impl->pools.c_str();
    // Where every picture is encoded before encode() returns, the library reads it where the
    // caller converted it: otherwise each frame it holds (four at a time) keeps a copy of its own,
    // 8 MB at 1080p 4:4:4 and 16 MB at 10 bits.
    const bool inPlace = readsInputInPlace(config);
    p->bCopyPicToFrame = inPlace ? 0 : 1;
    if (api->param_apply_profile(p, config.profile) < 0)
        return nullptr;
    impl->encoder = api->encoder_open(p);
    if (!impl->encoder)
        return nullptr;
    impl->width = config.width;
    impl->height = config.height;
    impl->chroma444 = config.chroma444;
    if (inPlace) {
        // The block size as the library settled it.
        x265_param* used = api->param_alloc();
        if (!used)
            return nullptr;
        api->encoder_parameters(impl->encoder, used);
        const int blockSize = int(used->maxCUSize);
        api->param_free(used);
        impl->inputLayout = x265InputLayout(
            config.width, config.height, blockSize, config.chroma444, config.bitDepth > 8 ? 2 : 1);
        size_t total = 0;
        for (const size_t size : impl->inputLayout.sizes)
            total += (size + 63) / 64 * 64;
        impl->inputStorage.reset(static_cast<uint8_t*>(std::aligned_alloc(64, total)));
        if (!impl->inputStorage)
            return nullptr;
        // Margins the library reads past the picture's padded edges start out defined.
        std::memset(impl->inputStorage.get(), 0, total);
        uint8_t* plane = impl->inputStorage.get();
        for (int i = 0; i < 3; ++i) {
            impl->input.planes[i] = plane + impl->inputLayout.offsets[i];
            impl->input.strides[i] = impl->inputLayout.strides[i];
            plane += (impl->inputLayout.sizes[i] + 63) / 64 * 64;
        }
    }
    // Its pool threads pin themselves to a whole NUMA node and lower their own priority; the
    // process's cores and priority are what they get.
    keepThreadsWithinProcessCores();
    keepThreadsAtProcessPriority();
    impl->picture = api->picture_alloc();
    impl->output = api->picture_alloc();
    if (!impl->picture || !impl->output)
        return nullptr;
    api->picture_init(p, impl->picture);
    api->picture_init(p, impl->output);
    return std::unique_ptr<X265Encoder>(new X265Encoder(std::move(impl)));
}

bool X265Encoder::retune(int64_t bitRate, int64_t maxRate, int64_t bufferBits)
{
    if (impl_->ownRate && bitRate > 0) {
        impl_->targets.bitRate = bitRate;
        impl_->targets.maxRate = maxRate;
        impl_->targets.bufferBits = bufferBits;
        return true;
    }
    return false;
}

X265Planes X265Encoder::inputPicture() const
{
    return impl_->input;
}

bool X265Encoder::encode(const uint8_t* const planes[3], const int strides[3], int64_t pts, bool forceIdr,
    std::vector<X265Packet>& out)
{
    x265_picture* pic = impl_->picture;
    X265Planes& own = impl_->input;
    if (own.planes[0] && planes[0] != own.planes[0]) {
        // Read in place: a picture elsewhere goes into the library's layout first.
        const int bytes = impl_->bitDepth > 8 ? 2 : 1;
        for (int i = 0; i < 3; ++i) {
            const int shift = i > 0 && !impl_->chroma444 ? 1 : 0;
            const size_t rowBytes = size_t((impl_->width + shift) >> shift) * size_t(bytes);
            for (int y = 0; y < (impl_->height + shift) >> shift; ++y)
                std::memcpy(own.planes[i] + size_t(y) * size_t(own.strides[i]),
                    planes[i] + size_t(y) * size_t(strides[i]), rowBytes);
        }
    }
    for (int i = 0; i < 3; ++i) {
        pic->planes[i] = own.planes[0] ? own.planes[i] : const_cast<uint8_t*>(planes[i]);
        pic->stride[i] = own.planes[0] ? own.strides[i] : strides[i];
    }
    pic->bitDepth = impl_->bitDepth;
    pic->pts = pts;
    pic->sliceType = forceIdr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pic->forceqp = impl_->ownRate ? nextQp(impl_->rate) + 1 : 0; // the library takes QP + 1
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int rc = impl_->api->encoder_encode(impl_->encoder, &nals, &count, pic, impl_->output);
    if (impl_->checks < 10) {
        ++impl_->checks;
        keepThreadsWithinProcessCores();
        keepThreadsAtProcessPriority();
    }
    const size_t before = out.size();
    const bool ok = impl_->collect(rc, nals, count, out);
    impl_->noteOutputs(out, before);
    return ok;
}

bool X265Encoder::flush(std::vector<X265Packet>& out)
{
    for (int guard = 0; guard < 64; ++guard) {
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        const int rc = impl_->api->encoder_encode(impl_->encoder, &nals, &count, nullptr, impl_->output);
        if (rc <= 0)
            return rc == 0;
        const size_t before = out.size();
        if (!impl_->collect(rc, nals, count, out))
            return false;
        impl_->noteOutputs(out, before);
    }
    return true;
}

} // namespace kovra::platform::detail
