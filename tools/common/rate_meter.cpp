#include "rate_meter.h"

#include "frame_stamp.h"
#include "platform/video_compression.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace kovra::glass {

namespace {

constexpr size_t kMaxPoints = 200000;
constexpr size_t kMaxMatches = 600; // frames and access units waiting to be matched to a stamp

// An access unit's NAL bytes without start codes and delimiters: the same at the encoder and at
// the viewer's decoder, where the depayloader wrote every start code in its long form and the
// parser added a delimiter (2 bytes in H.264, 3 in H.265; no slice is that short).
size_t unitBytes(const std::vector<uint8_t>& accessUnit)
{
    size_t total = 0;
    for (const auto& unit : platform::nal::splitAnnexB(accessUnit.data(), accessUnit.size()))
        if (unit.size() > 3)
            total += unit.size();
    return total;
}

void push(std::vector<RatePoint>& points, RatePoint point)
{
    if (points.size() < kMaxPoints)
        points.push_back(point);
}

class MeteredEncoder : public webrtc::VideoEncoder {
public:
    MeteredEncoder(std::unique_ptr<webrtc::VideoEncoder> inner, std::shared_ptr<RateMeter> meter)
        : inner_(std::move(inner))
        , meter_(std::move(meter))
    {
    }
    void setCallback(EncodedImageCallback callback) override
    {
        inner_->setCallback(
            [meter = meter_, callback = std::move(callback)](const webrtc::EncodedImage& image) {
                meter->encoded(image.timeStampNs, image.buffer.size(), unitBytes(image.buffer));
                if (callback)
                    callback(image);
            });
    }
    int startEncode(const webrtc::VideoEncoderSettings& settings, int cores) override
    {
        meter_->targetSet(int64_t(settings.startBitrateKbps) * 1000);
        return inner_->startEncode(settings, cores);
    }
    int releaseEncoder() override { return inner_->releaseEncoder(); }
    int encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>& types) override
    {
        // The stamp of a painted screen, read where the encoder gets the picture.
        const auto pixels = webrtc::toPixelBuffer(frame.buffer());
        const auto stamp = pixels ? readStamp(*pixels, pixels->width(), pixels->height()) : std::nullopt;
        meter_->encodeStarted(frame.timeStampNs(), stamp.value_or(0));
        return inner_->encode(frame, types);
    }
    int setBitrate(uint32_t kbps, uint32_t framerate) override
    {
        meter_->targetSet(int64_t(kbps) * 1000);
        return inner_->setBitrate(kbps, framerate);
    }
    std::string implementationName() const override { return inner_->implementationName(); }

private:
    std::unique_ptr<webrtc::VideoEncoder> inner_;
    std::shared_ptr<RateMeter> meter_;
};

class MeteredDecoder : public webrtc::VideoDecoder {
public:
    MeteredDecoder(std::unique_ptr<webrtc::VideoDecoder> inner, std::shared_ptr<RateMeter> meter)
        : inner_(std::move(inner))
        , meter_(std::move(meter))
    {
    }
    void setCallback(DecodedFrameCallback callback) override { inner_->setCallback(std::move(callback)); }
    int startDecode(int cores) override { return inner_->startDecode(cores); }
    int decode(const webrtc::EncodedImage& image, bool missingFrames) override
    {
        meter_->received(image.buffer.size(), unitBytes(image.buffer));
        return inner_->decode(image, missingFrames);
    }
    int releaseDecoder() override { return inner_->releaseDecoder(); }
    std::string implementationName() const override { return inner_->implementationName(); }

private:
    std::unique_ptr<webrtc::VideoDecoder> inner_;
    std::shared_ptr<RateMeter> meter_;
};

class MeteredEncoderFactory : public webrtc::VideoEncoderFactory {
public:
    MeteredEncoderFactory(
        std::shared_ptr<webrtc::VideoEncoderFactory> inner, std::shared_ptr<RateMeter> meter)
        : inner_(std::move(inner))
        , meter_(std::move(meter))
    {
    }
    std::vector<webrtc::VideoCodecInfo> supportedCodecs() const override { return inner_->supportedCodecs(); }
    std::unique_ptr<webrtc::VideoEncoder> createEncoder(const webrtc::VideoCodecInfo& info) override
    {
        auto encoder = inner_->createEncoder(info);
        return encoder ? std::make_unique<MeteredEncoder>(std::move(encoder), meter_) : nullptr;
    }

private:
    std::shared_ptr<webrtc::VideoEncoderFactory> inner_;
    std::shared_ptr<RateMeter> meter_;
};

class MeteredDecoderFactory : public webrtc::VideoDecoderFactory {
public:
    MeteredDecoderFactory(
        std::shared_ptr<webrtc::VideoDecoderFactory> inner, std::shared_ptr<RateMeter> meter)
        : inner_(std::move(inner))
        , meter_(std::move(meter))
    {
    }
    std::vector<webrtc::VideoCodecInfo> supportedCodecs() const override { return inner_->supportedCodecs(); }
    std::unique_ptr<webrtc::VideoDecoder> createDecoder(const webrtc::VideoCodecInfo& info) override
    {
        auto decoder = inner_->createDecoder(info);
        return decoder ? std::make_unique<MeteredDecoder>(std::move(decoder), meter_) : nullptr;
    }

private:
    std::shared_ptr<webrtc::VideoDecoderFactory> inner_;
    std::shared_ptr<RateMeter> meter_;
};

} // namespace

int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<webrtc::VideoEncoderFactory> RateMeter::wrap(
    std::shared_ptr<webrtc::VideoEncoderFactory> inner)
{
    return std::make_shared<MeteredEncoderFactory>(std::move(inner), shared_from_this());
}

std::shared_ptr<webrtc::VideoDecoderFactory> RateMeter::wrap(
    std::shared_ptr<webrtc::VideoDecoderFactory> inner)
{
    return std::make_shared<MeteredDecoderFactory>(std::move(inner), shared_from_this());
}

void RateMeter::targetSet(int64_t bps)
{
    std::lock_guard lock(mutex_);
    push(targets_, { steadyNowNs(), bps });
}

void RateMeter::encodeStarted(int64_t frameNs, uint16_t stamp)
{
    const int64_t now = steadyNowNs();
    std::lock_guard lock(mutex_);
    started_[frameNs] = now;
    while (started_.size() > kMaxMatches)
        started_.erase(started_.begin());
    if (stamp == 0)
        return;
    stagesOf(stamp).encodeIn = now;
    stampOfFrame_[frameNs] = stamp;
    while (stampOfFrame_.size() > kMaxMatches)
        stampOfFrame_.erase(stampOfFrame_.begin());
}

void RateMeter::stampCaptured(uint16_t stamp)
{
    std::lock_guard lock(mutex_);
    stagesOf(stamp) = StampStages { steadyNowNs(), 0, 0, 0 };
}

StampStages& RateMeter::stagesOf(uint16_t stamp)
{
    const size_t slot = stamp % stages_.size();
    if (stageStamps_[slot] != stamp) {
        stageStamps_[slot] = stamp;
        stages_[slot] = {};
    }
    return stages_[slot];
}

StampStages RateMeter::takeStages(uint16_t stamp)
{
    std::lock_guard lock(mutex_);
    if (stageStamps_[stamp % stages_.size()] != stamp)
        return {};
    return std::exchange(stages_[stamp % stages_.size()], StampStages {});
}

void RateMeter::encoded(int64_t frameNs, size_t bytes, size_t unitBytes)
{
    const int64_t now = steadyNowNs();
    std::lock_guard lock(mutex_);
    push(encoded_, { now, int64_t(bytes) });
    if (auto it = stampOfFrame_.find(frameNs); it != stampOfFrame_.end()) {
        stagesOf(it->second).encodeOut = now;
        // Access units of one size are rare enough in a few hundred: the newest one wins.
        stampOfSize_[unitBytes] = it->second;
        while (stampOfSize_.size() > kMaxMatches)
            stampOfSize_.erase(stampOfSize_.begin());
        stampOfFrame_.erase(it);
    }
    if (auto it = started_.find(frameNs); it != started_.end()) {
        push(encodeMs_, { now, (now - it->second) / 1000 });
        started_.erase(started_.begin(), std::next(it));
    }
}

void RateMeter::received(size_t bytes, size_t unitBytes)
{
    const int64_t now = steadyNowNs();
    std::lock_guard lock(mutex_);
    push(received_, { now, int64_t(bytes) });
    if (auto it = unitBytes ? stampOfSize_.find(unitBytes) : stampOfSize_.end(); it != stampOfSize_.end()) {
        stagesOf(it->second).decodeIn = now;
        stampOfSize_.erase(it);
    }
}

std::vector<RatePoint> RateMeter::targets() const
{
    std::lock_guard lock(mutex_);
    return targets_;
}

std::vector<RatePoint> RateMeter::encodedBytes() const
{
    std::lock_guard lock(mutex_);
    return encoded_;
}

std::vector<RatePoint> RateMeter::receivedBytes() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<double> RateMeter::encodeMs(int64_t fromNs) const
{
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& p : encodeMs_)
        if (p.ns >= fromNs)
            out.push_back(double(p.value) / 1000.0);
    return out;
}

double bitsPerSecond(const std::vector<RatePoint>& bytes, int64_t fromNs, int64_t toNs)
{
    if (toNs <= fromNs)
        return 0;
    int64_t total = 0;
    for (const auto& p : bytes)
        if (p.ns >= fromNs && p.ns < toNs)
            total += p.value;
    return double(total) * 8.0 / (double(toNs - fromNs) / 1e9);
}

std::optional<double> secondsToRate(
    const std::vector<RatePoint>& bytes, int64_t startNs, double targetBps, double fraction)
{
    constexpr int64_t second = 1'000'000'000;
    size_t from = 0;
    int64_t window = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i].ns < startNs)
            continue;
        window += bytes[i].value;
        while (from < i && (bytes[from].ns < startNs || bytes[from].ns <= bytes[i].ns - second)) {
            if (bytes[from].ns >= startNs)
                window -= bytes[from].value;
            ++from;
        }
        if (bytes[i].ns - startNs >= second && double(window) * 8.0 >= fraction * targetBps)
            return double(bytes[i].ns - startNs) / 1e9;
    }
    return std::nullopt;
}

std::optional<double> secondsToTarget(
    const std::vector<RatePoint>& targets, int64_t startNs, double targetBps, double fraction)
{
    for (const auto& p : targets)
        if (double(p.value) >= fraction * targetBps)
            return std::max(0.0, double(p.ns - startNs) / 1e9);
    return std::nullopt;
}

} // namespace kovra::glass
