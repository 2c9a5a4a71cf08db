#include "parlane/codec/kovra_hevc_encoder.h"

#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_hevc_encoder_p.h"
#include "parlane/codec/kovra_rate_policy.h"
#include "parlane/codec/kovra_sharp_ladder.h"
#include "parlane/codec/kovra_video_policy.h"

#include <algorithm>
#include <cstdio>

namespace parlane {

using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::kVideoCodecError;
using kovra::webrtc::kVideoCodecOk;
using kovra::webrtc::VideoFrameType;

using namespace hevc_encoder_detail;

KovraHEVCEncoder::KovraHEVCEncoder()
    : KovraHEVCEncoder(Options {})
{
}

KovraHEVCEncoder::KovraHEVCEncoder(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(steadySeconds))
    , pacing_(options.pacing ? std::move(*options.pacing) : processPacingSettings())
    , sharp_(options.sharp ? std::move(*options.sharp) : processSharpSettings())
    , profile_(ProfileLevel::hevcMain)
    , lastStatsAt_(clock_())
{
}

KovraHEVCEncoder::~KovraHEVCEncoder()
{
    stopFlushThread();
    // Sessions complete (and call back into this object) before the fields go.
    {
        std::lock_guard guard(lock_);
        if (session_)
            retiring_.push_back(std::move(session_));
        if (sharpSession_)
            retiringSharp_.push_back(std::move(sharpSession_));
    }
    drainRetiring();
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

const char* KovraHEVCEncoder::sharpModeName(SharpMode mode)
{
    switch (mode) {
    case SharpMode::pending:
        return "pending";
    case SharpMode::live:
        return "live";
    case SharpMode::normal:
        break;
    }
    return "normal";
}

void KovraHEVCEncoder::setCallback(EncodedImageCallback callback)
{
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
}

std::string KovraHEVCEncoder::implementationName() const
{
    std::lock_guard guard(lock_);
    return "KovraHEVC(" + profileName_ + ")";
}

std::shared_ptr<VideoCompressionSession> KovraHEVCEncoder::probeSession() const
{
    std::lock_guard guard(lock_);
    return session_;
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

bool KovraHEVCEncoder::stillSharpenOn() const
{
    std::lock_guard guard(lock_);
    return stillSharpenOn_;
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

size_t KovraHEVCEncoder::inflightCount() const
{
    std::lock_guard guard(lock_);
    return inflight_.size();
}

KovraHEVCEncoder::SharpCounters KovraHEVCEncoder::sharpCounters() const
{
    std::lock_guard guard(lock_);
    SharpCounters c;
    c.mode = sharpMode_;
    c.enters = sharpEnters_;
    c.exits = sharpExits_;
    c.rejects = sharpRejects_;
    c.late = sharpLate_;
    c.frames = sharpFrames_;
    c.stepDowns = sharpStepDowns_;
    c.lastKeyBytes = sharpLastKeyBytes_;
    c.lastKeyQ = sharpLastKeyQ_;
    c.rung = sharpRung_;
    c.hold = std::max(reentryHold_, sharp_.reentryHoldS);
    c.sessionExists = sharpSession_ != nullptr;
    c.failed = sharpFailed_;
    c.deliveredBackward = deliveredBackward_;
    return c;
}

KovraHEVCEncoder::PacingCounters KovraHEVCEncoder::pacingCounters() const
{
    PacingCounters c;
    {
        std::lock_guard guard(pace_);
        c.outstanding = outstanding_;
        c.parked = deferred_.has_value();
    }
    std::lock_guard guard(lock_);
    c.coalesced = coalesced_;
    c.shedStale = shedStale_;
    c.deferredSubmits = deferredSubmits_;
    c.drained = drained_;
    c.paceWaits = paceWaits_;
    c.paceTimeouts = paceTimeouts_;
    return c;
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
    bool wanted = false;
    bool sharpenOn = false;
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
        wanted = KovraStillSignal::wanted();
        stillSharpenOn_ = sharpenOn = wanted && !pacing_.anyOn();
        status = createSessionLocked();
        startLine = "start " + size(width_, height_) + " profile=" + profileName_
            + " startBitrate=" + std::to_string(bitrateBps_ / 1000) + "kbps fps=" + std::to_string(framerate_)
            + " rc=" + std::to_string(status);
    }
    drainRetiring();
    if (wanted) {
        if (sharpenOn) {
            std::string ladder;
            for (double q : sharp_.ladder)
                ladder += (ladder.empty() ? "" : ",") + format("%.2f", q);
            log("still sharpen ON (kovraStillSharpen): streams of "
                + format("%.1f", double(KovraStillSignal::minPixels) / 1e6)
                + " M+ pixels get a sharp keyframe (Quality ladder " + ladder + ") once still "
                + format("%.1f", kStillBeforeSharpS) + " s; budget " + std::to_string(sharp_.budgetMs)
                + " ms of the target, re-entry hold " + format("%.1f", sharp_.reentryHoldS) + " s");
        } else {
            log("still sharpen REQUESTED but OFF: an experimental pacing mode (KOVRA_ENC_COALESCE / DRAIN / "
                "MAX_INFLIGHT) is on");
        }
    }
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
    // Replaced sessions are completed and invalidated by drainRetiring() once the lock is released.
    if (session_)
        retiring_.push_back(std::move(session_));
    sessionFailed_ = false;
    if (sharpSession_)
        retiringSharp_.push_back(std::move(sharpSession_));
    sharpMode_ = SharpMode::normal;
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
        for (auto& session : retiringSharp_)
            retiring.push_back(std::move(session));
        retiringSharp_.clear();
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
        if (sharpSession_)
            retiringSharp_.push_back(std::move(sharpSession_));
        sharpMode_ = SharpMode::normal;
        // Outputs still inside the sessions find no record and are not delivered: nothing reaches
        // the callback after a release.
        inflight_.clear();
    }
    drainRetiring();
    {
        std::lock_guard guard(pace_);
        outstanding_ = 0;
        deferred_.reset();
    }
    paceWake_.notify_all();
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
    const int w = buffer->width();
    const int h = buffer->height();
    Job job;
    job.pixelBuffer = buffer;
    job.ptsNs = frame.timeStampNs();
    job.rtp = rtpTimeStamp(frame.timeStampNs());
    job.captureMs = frame.timeStampNs() / 1000000;
    job.rotation = frame.rotation();
    job.w = w;
    job.h = h;
    bool wantKey = false;
    Episode episode;
    SessionPtr normal;
    {
        std::unique_lock guard(lock_);
        if (!session_ || sessionFailed_)
            return kVideoCodecError;
        if (buffer->formatCode() != lastInputFormat_) {
            lastInputFormat_ = buffer->formatCode();
            log("input pixel format " + fourCC(lastInputFormat_) + " at " + size(w, h)
                + " (session profile=" + profileName_ + ")");
        }
        if (w != width_ || h != height_) {
            width_ = w;
            height_ = h;
            const int32_t status = createSessionLocked();
            if (status != 0 || !session_) {
                guard.unlock();
                drainRetiring();
                return kVideoCodecError;
            }
            pendingKeyframe_ = true;
            log("session recreated at " + size(w, h));
        }
        wantKey = keyRequest || pendingKeyframe_;
        pendingKeyframe_ = false;
        ++frames_;
        job.forceKey = wantKey;
        if (stillSharpenOn_)
            episode = episodeStepLocked(buffer, clock_(), w, h, wantKey, job);
        normal = session_;
    }
    drainRetiring();
    if (episode.entered && normal && !normal->completeFrames()) {
        // The normal session's outputs must all be out before the sharp keyframe.
        const int32_t status = -1;
        {
            std::lock_guard guard(lock_);
            if (sharpMode_ == SharpMode::pending && sharpSeq_ == job.seq) {
                if (keyRequest)
                    entryKeyDemand_ = false;
                rejectEpisodeLocked(false);
            }
        }
        log("still sharpen: finishing NORMAL before the SHARP keyframe returned st=" + std::to_string(status)
            + "; entry aborted, staying NORMAL");
        job.sharp = false;
        job.seq = 0;
        job.switchKey = false;
        job.forceKey = wantKey;
        episode.line.reset();
    }
    if (episode.line)
        log(*episode.line);
    job.keyDemand = job.forceKey;

    if (pacing_.coalesceDepth > 0) {
        bool parked = false;
        bool replaced = false;
        {
            std::lock_guard pace(pace_);
            if (outstanding_ < pacing_.coalesceDepth) {
                if (deferred_) {
                    deferred_.reset();
                    std::lock_guard guard(lock_);
                    ++shedStale_;
                }
            } else {
                if (deferred_) {
                    replaced = true;
                    job.forceKey = job.forceKey || deferred_->forceKey;
                }
                job.sharp = false;
                job.seq = 0;
                job.switchKey = false;
                job.keyDemand = false;
                deferred_ = std::move(job);
                parked = true;
            }
        }
        if (parked) {
            if (replaced) {
                std::lock_guard guard(lock_);
                ++coalesced_;
            }
            return kVideoCodecOk;
        }
    }

    if (pacing_.drainEnabled) {
        const double now = clock_();
        int depth = 0;
        bool drop = false;
        {
            std::lock_guard pace(pace_);
            depth = outstanding_;
            const auto verdict = KovraDrainPolicy::decide(depth, now, deepSince_, lastDrainAt_, job.forceKey,
                pacing_.drainAfterS, pacing_.drainMinGapS);
            deepSince_ = verdict.deepSince;
            lastDrainAt_ = verdict.lastDrainAt;
            drop = verdict.drop;
        }
        if (drop) {
            int64_t drained = 0;
            {
                std::lock_guard guard(lock_);
                drained = ++drained_;
            }
            if (drained < 4 || drained % 20 == 0)
                log("drain: dropped one capture frame at depth " + std::to_string(depth) + " after "
                    + std::to_string(int64_t(pacing_.drainAfterS * 1000)) + " ms deep (drain #"
                    + std::to_string(drained) + ")");
            return kVideoCodecOk;
        }
    }

    if (pacing_.maxInflight > 0) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto deadline = t0 + kPaceWait;
        bool hit = false;
        bool timedOut = false;
        {
            std::unique_lock pace(pace_);
            hit = outstanding_ >= pacing_.maxInflight;
            while (outstanding_ >= pacing_.maxInflight) {
                if (paceWake_.wait_until(pace, deadline) == std::cv_status::timeout) {
                    timedOut = outstanding_ >= pacing_.maxInflight;
                    break;
                }
            }
        }
        if (hit) {
            std::lock_guard guard(lock_);
            ++paceWaits_;
            paceWaitMs_
                += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (timedOut)
                ++paceTimeouts_;
        }
    }
    return submit(std::move(job));
}

} // namespace parlane
