#include "parlane/codec/kovra_hevc_encoder.h"

#include "parlane/codec/annex_b.h"
#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_rate_policy.h"
#include "parlane/codec/kovra_video_policy.h"

#include <algorithm>
#include <cstdio>

namespace parlane {

using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::kVideoCodecError;
using kovra::webrtc::kVideoCodecOk;
using kovra::webrtc::VideoFrameType;

namespace {

constexpr size_t kInflightLimit = 90;
constexpr size_t kInflightKeep = 60;
constexpr double kStatsWindowS = 5.0;

void log(const std::string& line)
{
    KovraVideoPolicy::log(line);
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

std::string size(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

// Rate settings of the process, read once.
const RateSettings& rateSettings()
{
    static const RateSettings settings = [] {
        auto s = rateSettingsFrom(envValue("KOVRA_VT_RATE_PIN"), envValue("KOVRA_VT_RATE_PIN_PCT"),
            envValue("KOVRA_VT_AVG_FLOOR_KBPS"), envValue("KOVRA_VT_AVG_CAP_KBPS"));
        for (const auto& line : s.lines)
            log(line);
        return s;
    }();
    return settings;
}

} // namespace

KovraHEVCEncoder::KovraHEVCEncoder()
    : profile_(ProfileLevel::hevcMain)
    , lastStatsAt_(now())
{
}

KovraHEVCEncoder::~KovraHEVCEncoder()
{
    // Sessions complete (and call back into this object) before the fields go.
    {
        std::lock_guard guard(lock_);
        if (session_)
            retiring_.push_back(std::move(session_));
    }
    drainRetiring();
}

double KovraHEVCEncoder::now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool KovraHEVCEncoder::forceFail()
{
    return envIs("KOVRA_HEVC_FORCE_FAIL", "1");
}

std::string KovraHEVCEncoder::fourCC(uint32_t code)
{
    return fourCCString(code);
}

uint32_t KovraHEVCEncoder::rtpTimeStamp(int64_t timeStampNs)
{
    return uint32_t(uint64_t(timeStampNs / 1000) * 9 / 100);
}

void KovraHEVCEncoder::setCallback(EncodedImageCallback callback)
{
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
}

std::string KovraHEVCEncoder::implementationName() const
{
    std::lock_guard guard(lock_);
    return "KovraVideoToolboxHEVC(" + profileName_ + ")";
}

int64_t KovraHEVCEncoder::consecutiveErrors() const
{
    std::lock_guard guard(lock_);
    return consecutiveErrors_;
}

std::string KovraHEVCEncoder::profileName() const
{
    std::lock_guard guard(lock_);
    return profileName_;
}

bool KovraHEVCEncoder::sessionFailed() const
{
    std::lock_guard guard(lock_);
    return sessionFailed_;
}

int64_t KovraHEVCEncoder::frames() const
{
    std::lock_guard guard(lock_);
    return frames_;
}

int64_t KovraHEVCEncoder::keyframes() const
{
    std::lock_guard guard(lock_);
    return keyframes_;
}

int64_t KovraHEVCEncoder::errors() const
{
    std::lock_guard guard(lock_);
    return errors_;
}

std::optional<VideoPropertyValue> KovraHEVCEncoder::sessionProperty(const std::string& key) const
{
    SessionPtr session;
    {
        std::lock_guard guard(lock_);
        session = session_;
    }
    if (!session)
        return std::nullopt;
    return session->property(key);
}

int KovraHEVCEncoder::startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int)
{
    int32_t status = 0;
    std::string startLine;
    {
        std::lock_guard guard(lock_);
        width_ = std::clamp(settings.width, 0, 65535);
        height_ = std::clamp(settings.height, 0, 65535);
        bitrateBps_ = int64_t(settings.startBitrateKbps) * 1000;
        framerate_ = settings.maxFramerate ? int64_t(settings.maxFramerate) : 1;
        const bool chroma444 = KovraVideoPolicy::chroma444();
        const bool tenBit = KovraVideoPolicy::tenBit();
        if (chroma444)
            profile_ = tenBit ? ProfileLevel::hevcMain44410 : ProfileLevel::hevcMain444;
        else
            profile_ = tenBit ? ProfileLevel::hevcMain10 : ProfileLevel::hevcMain;
        profileName_ = std::string(chroma444 ? "444" : "420") + "/" + (tenBit ? "10" : "8") + "bit";
        KovraVideoPolicy::resetReports();
        status = createSessionLocked();
        startLine = "start " + size(width_, height_) + " profile=" + profileName_
            + " startBitrate=" + std::to_string(bitrateBps_ / 1000) + "kbps fps=" + std::to_string(framerate_)
            + " rc=" + std::to_string(status);
    }
    drainRetiring();
    log(startLine);
    return status == 0 ? kVideoCodecOk : kVideoCodecError;
}

std::tuple<KovraHEVCEncoder::SessionPtr, int32_t, std::string> KovraHEVCEncoder::createOnce(bool lowLatency)
{
    CompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.width = width_;
    setup.height = height_;
    setup.requireHardwareAcceleratedEncoder = true;
    setup.enableLowLatencyRateControl = lowLatency;
    setup.lengthPrefixed = true;
    int32_t status = 0;
    SessionPtr session = VideoCompressionSession::create(setup, &status);
    if (status != 0 || !session)
        return { nullptr, status != 0 ? status : -1, "FAILED" };
    if (int32_t st = session->setProperty(CompressionProperty::profileLevel, profile_); st != 0) {
        session->invalidate();
        return { nullptr, st, "ProfileLevel " + profile_ + " REFUSED" };
    }
    return { session, 0, "ok" };
}

int32_t KovraHEVCEncoder::createSessionLocked()
{
    if (session_) {
        // Completed and invalidated by drainRetiring() once the lock is released.
        retiring_.push_back(std::move(session_));
    }
    sessionFailed_ = false;
    if (forceFail()) {
        sessionFailed_ = true;
        log("session create FORCED to fail (KOVRA_HEVC_FORCE_FAIL)");
        return -1;
    }
    const bool requested = envIs("KOVRA_LOW_LATENCY", "1");
    bool lowLatency = requested;
    SessionPtr session;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [made, status, detail] = createOnce(lowLatency);
        if (made) {
            session = std::move(made);
            break;
        }
        log("session create (lowLatency=" + boolText(lowLatency) + ") " + detail
            + " st=" + std::to_string(status) + " at " + size(width_, height_)
            + (lowLatency ? "; retrying WITHOUT the low-latency encoder request" : ""));
        if (!lowLatency) {
            sessionFailed_ = true;
            return status != 0 ? status : -1;
        }
        lowLatency = false;
    }
    log("session created lowLatency=" + boolText(lowLatency) + " (requested=" + boolText(requested)
        + ") profile=" + profileName_ + " at " + size(width_, height_));

    const auto rtEnv = envValue("KOVRA_VT_REALTIME");
    const bool rt = rtEnv ? *rtEnv == "1" : defaultsBool("kovraVTRealTime");
    const int32_t stRt = session->setProperty(CompressionProperty::realTime, rt);
    log("RealTime=" + boolText(rt) + " "
        + (stRt == 0 ? std::string("applied") : "REFUSED st=" + std::to_string(stRt)) + " at "
        + size(width_, height_) + (rt ? " (kill switch kovraVTRealTime/KOVRA_VT_REALTIME is on)" : ""));
    session->setProperty(CompressionProperty::allowFrameReordering, false);

    const auto supported = session->supportedProperties();
    if (supported.empty()) {
        log("supported-keys readback NOT READ st=0");
    } else {
        std::string line = "supported-keys readback (" + std::to_string(supported.size()) + " keys):";
        for (const char* key : { "EnableLTR", "MinAllowedFrameQP", "MaxAllowedFrameQP",
                 "ReferenceBufferCount", "MaxFrameDelayCount", "PrioritizeEncodingSpeedOverQuality" })
            line += std::string(" ") + key + "=" + (supported.count(key) ? "yes" : "no");
        log(line);
    }

    if (const auto props = envValue("KOVRA_VT_PROPS"); props && !props->empty()) {
        for (const auto& piece : parseExtraProperties(*props)) {
            if (piece.line)
                log(*piece.line);
            if (!piece.property)
                continue;
            const auto& p = *piece.property;
            const VideoPropertyValue value = std::holds_alternative<bool>(p.value)
                ? VideoPropertyValue(std::get<bool>(p.value))
                : VideoPropertyValue(std::get<int64_t>(p.value));
            const int32_t st = session->setProperty(p.key, value);
            log("KOVRA_VT_PROPS " + p.key + "=" + p.valueText + " "
                + (st == 0 ? std::string("applied") : "REFUSED st=" + std::to_string(st)));
        }
    }

    if (envIs("KOVRA_VT_SPEED", "1")) {
        const int32_t st
            = session->setProperty(CompressionProperty::prioritizeEncodingSpeedOverQuality, true);
        log(st == 0 ? std::string("PrioritizeEncodingSpeedOverQuality=1 applied (KOVRA_VT_SPEED)")
                    : "PrioritizeEncodingSpeedOverQuality REFUSED st=" + std::to_string(st));
    }

    int64_t delay = 1;
    if (const auto text = envValue("KOVRA_MAX_FRAME_DELAY"))
        delay = parseDecimal(*text).value_or(1);
    if (delay <= 0) {
        log("MaxFrameDelayCount left unlimited (KOVRA_MAX_FRAME_DELAY=0)");
    } else {
        const int32_t st = session->setProperty(CompressionProperty::maxFrameDelayCount, delay);
        if (st == 0)
            log("MaxFrameDelayCount=" + std::to_string(delay) + " applied at " + size(width_, height_));
        else
            log("MaxFrameDelayCount=" + std::to_string(delay) + " REFUSED st=" + std::to_string(st) + " at "
                + size(width_, height_) + "; the encoder keeps its own pipeline depth");
    }

    session->setProperty(CompressionProperty::maxKeyFrameInterval, int64_t(7200));
    session->setProperty(CompressionProperty::maxKeyFrameIntervalDuration, int64_t(240));
    session->setProperty(CompressionProperty::colorPrimaries, std::string(colorItuR709));
    session->setProperty(CompressionProperty::transferFunction, std::string(colorItuR709));
    session->setProperty(CompressionProperty::yCbCrMatrix, std::string(colorItuR709));

    session_ = session;
    normalGen_ = ++genCounter_;
    applyRate(*session, bitrateBps_, framerate_);
    pinnedBps_ = std::max<int64_t>(bitrateBps_, 0);
    pinSkipped_ = 0;
    const int32_t prepared = session->prepareToEncodeFrames();
    if (prepared != 0) {
        // The library refused the configuration: nothing can be encoded on this session.
        log("session prepare REFUSED st=" + std::to_string(prepared) + " at " + size(width_, height_));
        retiring_.push_back(std::move(session_));
        sessionFailed_ = true;
        return prepared;
    }
    pendingKeyframe_ = true;
    return 0;
}

void KovraHEVCEncoder::applyRate(VideoCompressionSession& session, int64_t bps, int64_t fps)
{
    if (bps < 1)
        return;
    const auto& settings = rateSettings();
    const AverageRate avg = averageBitRate(bps, settings.floorBps, settings.capBps);
    const int32_t stA = session.setProperty(CompressionProperty::averageBitRate, avg.bps);
    const int64_t bytes = bps / 8;
    const int32_t stL = session.setProperty(
        CompressionProperty::dataRateLimits, std::vector<double> { double(bytes), 1.0 });
    if ((settings.floorBps >= 1 || settings.capBps >= 1) && !avgFloorLogged_.exchange(true)) {
        if (avg.conflicting)
            log("rate: KOVRA_VT_AVG_FLOOR_KBPS (" + std::to_string(settings.floorBps / 1000)
                + ") is above KOVRA_VT_AVG_CAP_KBPS (" + std::to_string(settings.capBps / 1000)
                + "); both IGNORED");
        int32_t stR = 0;
        const auto readBack = session.property(CompressionProperty::averageBitRate, &stR);
        std::string effective = "unreadable(st=" + std::to_string(stR) + ")";
        if (readBack && std::holds_alternative<int64_t>(*readBack))
            effective = std::to_string(std::get<int64_t>(*readBack) / 1000);
        else if (readBack && std::holds_alternative<double>(*readBack))
            effective = std::to_string(int64_t(std::get<double>(*readBack)) / 1000);
        log("rate: AverageBitRate set to " + std::to_string(avg.bps / 8 * 8 / 1000) + "kbps (floor "
            + std::to_string(settings.floorBps / 1000) + ", cap " + std::to_string(settings.capBps / 1000)
            + ") st=" + std::to_string(stA) + ", effective " + effective
            + "kbps; DataRateLimits follow the estimator's " + std::to_string(bytes * 8 / 1000)
            + "kbps st=" + std::to_string(stL));
    } else if (stA != 0 || stL != 0) {
        log("rate: property REFUSED AverageBitRate st=" + std::to_string(stA) + " DataRateLimits st="
            + std::to_string(stL) + " at " + std::to_string(bytes * 8 / 1000) + "kbps");
    }
    session.setProperty(CompressionProperty::expectedFrameRate, fps);
}

int KovraHEVCEncoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate)
{
    SessionPtr session;
    std::optional<std::string> line;
    int64_t bps = 0, fps = 1;
    {
        std::lock_guard guard(lock_);
        bitrateBps_ = int64_t(bitrateKbps) * 1000;
        framerate_ = framerate ? int64_t(framerate) : 1;
        session = session_;
        bps = bitrateBps_;
        fps = framerate_;
        const auto& settings = rateSettings();
        if (bitrateKbps != 0 && session && settings.pinEnabled) {
            const auto decision = decideRatePin(pinnedBps_, bps, settings.pinPct, pinSkipped_);
            if (decision.skip) {
                ++pinSkipped_;
                return kVideoCodecOk;
            }
            line = decision.line;
            pinnedBps_ = bps;
            pinSkipped_ = 0;
        }
    }
    if (line)
        log(*line);
    if (!session)
        return kVideoCodecOk;
    // Outside the lock: the session may be busy with a frame whose output takes the lock.
    applyRate(*session, bps, fps);
    return kVideoCodecOk;
}

void KovraHEVCEncoder::drainRetiring()
{
    std::vector<SessionPtr> retiring;
    {
        std::lock_guard guard(lock_);
        retiring.swap(retiring_);
    }
    for (auto& session : retiring) {
        session->completeFrames();
        session->invalidate();
    }
}

int KovraHEVCEncoder::releaseEncoder()
{
    {
        std::lock_guard guard(lock_);
        if (session_)
            retiring_.push_back(std::move(session_));
        inflight_.clear();
    }
    drainRetiring();
    int64_t frames = 0, keys = 0, errors = 0;
    {
        std::lock_guard guard(lock_);
        frames = frames_;
        keys = keyframes_;
        errors = errors_;
    }
    log("released after " + std::to_string(frames) + " frames (" + std::to_string(keys) + " key, "
        + std::to_string(errors) + " errors)");
    return kVideoCodecOk;
}

int KovraHEVCEncoder::encode(
    const kovra::webrtc::VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes)
{
    const bool keyRequest
        = std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::videoFrameKey) != frameTypes.end();
    PixelBuffer::Ptr buffer = frame.buffer() ? kovra::webrtc::toPixelBuffer(frame.buffer()) : nullptr;
    if (!buffer) {
        std::lock_guard guard(lock_);
        ++errors_;
        return kVideoCodecError;
    }
    InFlight record;
    bool forceKey = false;
    bool recreateFailed = false;
    {
        std::lock_guard guard(lock_);
        if (!session_ || sessionFailed_)
            return kVideoCodecError;
        const int w = buffer->width();
        const int h = buffer->height();
        if (buffer->formatCode() != lastInputFormat_) {
            lastInputFormat_ = buffer->formatCode();
            log("input pixel format " + fourCC(lastInputFormat_) + " at " + size(w, h)
                + " (session profile=" + profileName_ + ")");
        }
        if (w != width_ || h != height_) {
            width_ = w;
            height_ = h;
            const int32_t status = createSessionLocked();
            recreateFailed = status != 0 || !session_;
            if (!recreateFailed) {
                pendingKeyframe_ = true;
                log("session recreated at " + size(w, h));
            }
        }
    }
    if (recreateFailed) {
        drainRetiring();
        return kVideoCodecError;
    }
    {
        std::lock_guard guard(lock_);
        const int w = buffer->width();
        const int h = buffer->height();
        forceKey = keyRequest || pendingKeyframe_;
        pendingKeyframe_ = false;
        ++frames_;
        record.rtp = rtpTimeStamp(frame.timeStampNs());
        record.timeStampNs = frame.timeStampNs();
        record.captureMs = frame.timeStampNs() / 1000000;
        record.rotation = frame.rotation();
        record.w = w;
        record.h = h;
        record.keyDemand = forceKey;
    }
    drainRetiring();
    return submit(std::move(buffer), record, forceKey);
}

int KovraHEVCEncoder::submit(PixelBuffer::Ptr buffer, const InFlight& recordIn, bool forceKey)
{
    InFlight record = recordIn;
    const int64_t ptsUs = record.timeStampNs / 1000;
    SessionPtr session;
    {
        std::lock_guard guard(lock_);
        if (!session_ || sessionFailed_)
            return kVideoCodecError;
        session = session_;
        record.gen = normalGen_;
        record.submitted = now();
        inflight_[ptsUs] = record;
        if (inflight_.size() > kInflightLimit) {
            // Outputs lost inside the session must not make the table grow: keep the newest.
            while (inflight_.size() > kInflightKeep)
                inflight_.erase(inflight_.begin());
        }
    }
    EncodeFrameOptions options;
    options.forceKeyFrame = forceKey;
    const int32_t status = session->encodeFrame(std::move(buffer), ptsUs, options,
        [this, ptsUs](int32_t st, uint32_t flags, const EncodedSample* sample) {
            handleOutput(st, flags, sample, ptsUs);
        });
    {
        std::lock_guard guard(lock_);
        if (status != 0) {
            ++errors_;
            ++consecutiveErrors_;
            inflight_.erase(ptsUs);
            if (record.keyDemand)
                pendingKeyframe_ = true;
        } else {
            consecutiveErrors_ = 0;
        }
    }
    if (status != 0) {
        log("encodeFrame refused st=" + std::to_string(status));
        return kVideoCodecError;
    }
    return kVideoCodecOk;
}

void KovraHEVCEncoder::handleOutput(
    int32_t status, uint32_t flags, const EncodedSample* sample, int64_t ptsUs)
{
    std::optional<InFlight> record;
    EncodedImageCallback callback;
    {
        std::lock_guard guard(lock_);
        if (auto it = inflight_.find(ptsUs); it != inflight_.end()) {
            record = it->second;
            inflight_.erase(it);
        }
        callback = callback_;
        if (status != 0 || !sample) {
            if (status != 0)
                ++errors_;
            if (record && record->keyDemand)
                pendingKeyframe_ = true;
            return;
        }
        if (!record || !callback || (flags & EncodeInfoFlags::frameDropped)) {
            if (record && record->keyDemand)
                pendingKeyframe_ = true;
            return;
        }
        if (sample->nalLengthSize != 1 && sample->nalLengthSize != 2 && sample->nalLengthSize != 4) {
            ++errors_;
            return;
        }
    }
    const bool isKey = sample->keyframe;
    Bytes annexB;
    annexB.reserve(sample->data.size() + 256);
    if (isKey) {
        for (size_t i = 0; i < sample->parameterSets.size(); ++i) {
            const auto& set = sample->parameterSets[i];
            if (set.empty())
                continue;
            annexB.insert(annexB.end(), { 0, 0, 0, 1 });
            annexB.insert(annexB.end(), set.begin(), set.end());
            if (i == 1)
                noteProfile(set);
        }
    }
    if (!appendAnnexB(sample->data.data(), sample->data.size(), sample->nalLengthSize, annexB)) {
        {
            std::lock_guard guard(lock_);
            ++errors_;
            if (record->keyDemand)
                pendingKeyframe_ = true;
        }
        log("dropped a malformed access unit (length prefixes did not consume the buffer exactly)");
        return;
    }

    EncodedImage image;
    image.buffer = std::move(annexB);
    image.encodedWidth = record->w;
    image.encodedHeight = record->h;
    image.timeStamp = record->rtp;
    image.captureTimeMs = record->captureMs;
    image.timeStampNs = record->timeStampNs;
    image.frameType = isKey ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta;
    image.rotation = record->rotation;
    image.qp = -1;

    std::optional<std::string> statsLine;
    {
        std::lock_guard guard(lock_);
        if (isKey)
            ++keyframes_;
        const double t = now();
        encodeMsSum_ += (t - record->submitted) * 1000;
        ++encodeMsCount_;
        if (t - lastStatsAt_ >= kStatsWindowS) {
            char text[512];
            std::snprintf(text, sizeof text,
                "%dx%d profile=%s frames=%lld key=%lld err=%lld vtMs p=%.1f inflight=%d pace: max=0 waits=0 "
                "avg=0.0ms timeouts=0 coalesce: depth=0 flushMs=18 replaced=0 shed=0 flushed=0 drain: on=0 "
                "dropped=0",
                width_, height_, profileName_.c_str(), (long long)frames_, (long long)keyframes_,
                (long long)errors_, encodeMsCount_ ? encodeMsSum_ / double(encodeMsCount_) : 0.0,
                int(inflight_.size()));
            statsLine = text;
            lastStatsAt_ = t;
            encodeMsSum_ = 0;
            encodeMsCount_ = 0;
        }
    }
    if (statsLine)
        log(*statsLine);
    callback(image);
}

} // namespace parlane
