#include "parlane/codec/kovra_probe_encoder.h"

#include "parlane/codec/codec_switches.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <numeric>

namespace parlane {

using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::VideoFrameType;

namespace {

constexpr double kWindowS = 1.0;
constexpr double kAgeOutS = 1.0;
constexpr size_t kMaxPending = 120;
constexpr size_t kMaxShadowOutstanding = 8;

template <typename... Args> std::string format(const char* pattern, Args... args)
{
    char text[1024];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

double mean(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

double maxOrZero(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

std::string figure(const KovraSpanStat& stat, double p)
{
    return probeFigure(stat.pct(p));
}

} // namespace

// ---- shadow session ----

struct KovraShadowTee::State {
    std::mutex lock;
    std::shared_ptr<VideoCompressionSession> sess;
    int width = 0;
    int height = 0;
    double fps = 0;
    int64_t bitrateBps = 0;
    int64_t arrivals = 0;
    int64_t windowArrivals = 0;
    bool propsDumped = false;
    std::map<int64_t, double> outstanding; // ptsNs → submitted at
    KovraSpanStat submitSync, async, bytes, depths;
    int64_t submits = 0, callbacks = 0, submitErrs = 0, cbErrs = 0, zeroBytes = 0, ptsUnknown = 0,
            skipDepth = 0, brMirrors = 0, recreates = 0;
    bool createFailed = false;
};

int KovraShadowTee::strideFrom(const std::optional<std::string>& text)
{
    const auto value = text ? parseDecimal(*text) : std::nullopt;
    if (!value)
        return 4;
    return int(std::clamp<int64_t>(*value, 1, std::numeric_limits<int>::max()));
}

bool KovraShadowTee::noMirror()
{
    static const bool value = envIs("KOVRA_ENC_SHADOW_NOMIRROR", "1");
    return value;
}

KovraShadowTee::KovraShadowTee(double fps, int64_t bitrateBps, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(KovraEncoderProbe::mediaNow))
    , stride_(strideFrom(envValue("KOVRA_ENC_SHADOW_STRIDE")))
    , state_(std::make_shared<State>())
{
    state_->fps = fps;
    state_->bitrateBps = bitrateBps;
}

KovraShadowTee::~KovraShadowTee()
{
    stop();
}

void KovraShadowTee::stop()
{
    std::shared_ptr<VideoCompressionSession> session;
    {
        std::lock_guard guard(state_->lock);
        session = std::move(state_->sess);
    }
    if (session)
        session->invalidate();
}

void KovraShadowTee::createSessionLocked(
    int width, int height, std::shared_ptr<VideoCompressionSession>& retired)
{
    auto& s = *state_;
    if (s.sess) {
        // Invalidated by the caller once the lock is released (its outputs take the lock).
        retired = std::move(s.sess);
        ++s.recreates;
    }
    s.sess.reset();
    s.createFailed = false;
    CompressionSpec setup;
    setup.codec = VideoCodecType::H264;
    setup.width = width;
    setup.height = height;
    setup.requireHardwareAcceleratedEncoder = true;
    setup.lengthPrefixed = true;
    int32_t status = 0;
    std::shared_ptr<VideoCompressionSession> session = VideoCompressionSession::create(setup, &status);
    if (status != 0 || !session) {
        s.width = width;
        s.height = height;
        s.createFailed = true;
        KovraEncoderProbe::emitLine("shadow NOT MEASURED: session create failed st=" + std::to_string(status)
            + " at " + std::to_string(width) + "x" + std::to_string(height));
        return;
    }
    s.sess = session;
    s.width = width;
    s.height = height;
    std::vector<std::string> props;
    auto set = [&](const char* name, const VideoPropertyValue& value) {
        props.push_back(std::string(name) + "=" + std::to_string(session->setProperty(name, value)));
    };
    set(CompressionProperty::expectedFrameRate, s.fps);
    set(CompressionProperty::averageBitRate, s.bitrateBps);
    set(CompressionProperty::realTime, true);
    set(CompressionProperty::allowFrameReordering, false);
    set("MaxAllowedFrameQP", int64_t(39));
    set(CompressionProperty::maxKeyFrameInterval, int64_t(7200));
    set(CompressionProperty::maxKeyFrameIntervalDuration, int64_t(240));
    set(CompressionProperty::profileLevel, std::string(ProfileLevel::h264Baseline));
    session->prepareToEncodeFrames();
    s.propsDumped = false;
    char fpsText[64];
    std::snprintf(fpsText, sizeof fpsText, "%g", s.fps);
    std::string fps = fpsText;
    if (fps.find_first_of(".e") == std::string::npos)
        fps += ".0";
    std::string joined;
    for (const auto& p : props)
        joined += (joined.empty() ? "" : " ") + p;
    KovraEncoderProbe::emitLine("shadow session " + std::to_string(width) + "x" + std::to_string(height)
        + " fps=" + fps + " br=" + std::to_string(s.bitrateBps) + " stride=" + std::to_string(stride_)
        + " props: " + joined);
    KovraEncoderProbe::emitLine("shadow at-create " + KovraSessionPeek::describeSession(session.get()));
}

void KovraShadowTee::submit(const PixelBuffer::Ptr& pixelBuffer, int64_t ptsNs)
{
    if (!pixelBuffer)
        return;
    auto& s = *state_;
    std::shared_ptr<VideoCompressionSession> session;
    std::shared_ptr<VideoCompressionSession> retired;
    struct RetireLater {
        std::shared_ptr<VideoCompressionSession>& session;
        ~RetireLater()
        {
            if (session)
                session->invalidate();
        }
    } retireLater { retired };
    std::unique_lock guard(s.lock);
    ++s.arrivals;
    ++s.windowArrivals;
    if (stride_ >= 2 && (s.arrivals - 1) % stride_ != 0)
        return;
    const int w = pixelBuffer->width(), h = pixelBuffer->height();
    if (!s.sess || s.width != w || s.height != h) {
        if (s.createFailed && s.width == w && s.height == h)
            return; // this size failed already
        createSessionLocked(w, h, retired);
        if (!s.sess)
            return;
    }
    if (s.callbacks > 0 && !s.propsDumped) {
        s.propsDumped = true;
        session = s.sess;
        guard.unlock();
        KovraEncoderProbe::emitLine("shadow post-encode " + KovraSessionPeek::describeSession(session.get()));
        guard.lock();
        if (!s.sess)
            return;
    }
    if (s.outstanding.size() >= kMaxShadowOutstanding) {
        ++s.skipDepth;
        return;
    }
    ++s.submits;
    const double t0 = clock_();
    s.outstanding[ptsNs] = t0;
    s.depths.values.push_back(double(s.outstanding.size()));
    session = s.sess;
    guard.unlock();
    std::weak_ptr<State> weak = state_;
    const Clock clock = clock_;
    const int32_t status = session->encodeFrame(pixelBuffer, ptsNs / 1000, {},
        [weak, clock, ptsNs](int32_t st, uint32_t, const EncodedSample* sample) {
            const auto state = weak.lock();
            if (!state)
                return;
            const double t = clock();
            const int64_t key = sample ? sample->ptsUs * 1000 : ptsNs;
            std::lock_guard lock(state->lock);
            auto it = state->outstanding.find(key);
            if (it == state->outstanding.end())
                it = state->outstanding.find(ptsNs);
            if (it == state->outstanding.end()) {
                ++state->ptsUnknown;
            } else {
                ++state->callbacks;
                state->async.values.push_back((t - it->second) * 1000);
                state->outstanding.erase(it);
            }
            if (st != 0)
                ++state->cbErrs;
            if (sample && !sample->data.empty())
                state->bytes.values.push_back(double(sample->data.size()));
            else
                ++state->zeroBytes;
        });
    const double t1 = clock_();
    guard.lock();
    if (status != 0) {
        ++s.submitErrs;
        s.outstanding.erase(ptsNs);
    } else {
        s.submitSync.values.push_back((t1 - t0) * 1000);
    }
}

void KovraShadowTee::mirrorBitrate(uint32_t kbps)
{
    if (noMirror())
        return;
    std::shared_ptr<VideoCompressionSession> session;
    int64_t bps = 0;
    {
        std::lock_guard guard(state_->lock);
        state_->bitrateBps = int64_t(kbps) * 1000;
        ++state_->brMirrors;
        session = state_->sess;
        bps = state_->bitrateBps;
    }
    if (session)
        session->setProperty(CompressionProperty::averageBitRate, bps);
}

std::string KovraShadowTee::statsLineAndReset()
{
    auto& s = *state_;
    std::lock_guard guard(s.lock);
    const std::string line
        = format("shadow arr=%lld stride=%d sub=%lld cb=%lld | submit p50=%s | async p50=%s p90=%s "
                 "max=%s | inflight mean=%.2f max=%.0f | bytes p50=%s zeroB=%lld | subErr=%lld "
                 "cbErr=%lld ptsUnk=%lld skipDepth=%lld brMirror=%lld recreate=%lld | dims=%dx%d",
            (long long)s.windowArrivals, stride_, (long long)s.submits, (long long)s.callbacks,
            figure(s.submitSync, 0.5).c_str(), figure(s.async, 0.5).c_str(), figure(s.async, 0.9).c_str(),
            probeFigure(s.async.max()).c_str(), mean(s.depths.values), maxOrZero(s.depths.values),
            figure(s.bytes, 0.5).c_str(), (long long)s.zeroBytes, (long long)s.submitErrs,
            (long long)s.cbErrs, (long long)s.ptsUnknown, (long long)s.skipDepth, (long long)s.brMirrors,
            (long long)s.recreates, s.width, s.height);
    s.windowArrivals = 0;
    s.submits = s.callbacks = s.submitErrs = s.cbErrs = s.zeroBytes = s.ptsUnknown = s.skipDepth = s.brMirrors
        = s.recreates = 0;
    s.depths.values.clear();
    s.submitSync.values.clear();
    s.async.values.clear();
    s.bytes.values.clear();
    return line;
}

// ---- measuring wrapper ----

struct KovraProbeEncoder::Measure {
    std::mutex lock;
    std::map<int64_t, double> pending; // key (ms) → encode start
    std::vector<int64_t> pendingOrder;
    KovraSpanStat ptsToCap, capToEnc, encSync, encToCb, vtAsync, tsShift, depths;
    int64_t lastDeliveredCaptureMs = std::numeric_limits<int64_t>::min();
    int64_t outOfOrder = 0, frames = 0, callbacks = 0, keyMisses = 0, unmatched = 0, noCaptureMark = 0,
            agedOut = 0, encodeErrors = 0;
    double windowStart = 0;
    std::string lastShape;

    void removeKey(int64_t key)
    {
        pendingOrder.erase(std::remove(pendingOrder.begin(), pendingOrder.end(), key), pendingOrder.end());
    }

    // Matches one encoded image to the frame it came from.
    void match(int64_t key, double now)
    {
        std::lock_guard guard(lock);
        std::optional<double> start;
        if (auto it = pending.find(key); it != pending.end()) {
            start = it->second;
            pending.erase(it);
            removeKey(key);
        } else if (!pendingOrder.empty()) {
            ++keyMisses;
            const int64_t oldest = pendingOrder.front();
            pendingOrder.erase(pendingOrder.begin());
            if (auto old = pending.find(oldest); old != pending.end()) {
                start = old->second;
                pending.erase(old);
            }
        }
        if (key < lastDeliveredCaptureMs)
            ++outOfOrder;
        lastDeliveredCaptureMs = key;
        if (!start) {
            ++unmatched;
            return;
        }
        ++callbacks;
        const double toCallback = (now - *start) * 1000;
        encToCb.values.push_back(toCallback);
        if (!encSync.values.empty())
            vtAsync.values.push_back(std::max(0.0, toCallback - encSync.values.back()));
    }
};

KovraProbeEncoder::KovraProbeEncoder(std::unique_ptr<kovra::webrtc::VideoEncoder> inner,
    std::string codecName, ProbeSwitches switches, Clock clock)
    : inner_(std::move(inner))
    , codecName_(std::move(codecName))
    , switches_(switches)
    , clock_(clock ? std::move(clock) : Clock(KovraEncoderProbe::mediaNow))
    , measure_(std::make_shared<Measure>())
{
    measure_->windowStart = clock_();
}

KovraProbeEncoder::~KovraProbeEncoder()
{
    // The inner encoder goes first: nothing of it may call back into a half-destroyed wrapper.
    inner_.reset();
    shadow_.reset();
}

std::string KovraProbeEncoder::fourCC(uint32_t code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = uint8_t(code >> shift);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r')
            return std::to_string(code);
        text += c < 128 ? char(c) : '?';
    }
    return text;
}

std::string KovraProbeEncoder::shape(const kovra::webrtc::VideoFrame& frame)
{
    std::string text = std::to_string(frame.width()) + "x" + std::to_string(frame.height());
    const auto& buffer = frame.buffer();
    if (buffer && buffer->pixelBuffer()) {
        const auto& pixels = *buffer->pixelBuffer();
        // Frames of this layer are never cropped, and pixel buffers are plain memory.
        text += " buf=cvpixel fmt=" + fourCC(pixels.formatCode()) + " plane=" + std::to_string(pixels.width())
            + "x" + std::to_string(pixels.height()) + " crop=" + std::to_string(pixels.width()) + "x"
            + std::to_string(pixels.height()) + "@0,0 needsCrop=no iosurface=NO";
    } else if (buffer) {
        text += " buf=" + std::string(typeid(*buffer).name());
    } else {
        text += " buf=none";
    }
    return text;
}

void KovraProbeEncoder::setCallback(EncodedImageCallback callback)
{
    if (!switches_.enabled || !callback) {
        inner_->setCallback(std::move(callback));
        return;
    }
    std::weak_ptr<Measure> weak = measure_;
    const Clock clock = clock_;
    inner_->setCallback([weak, clock, callback = std::move(callback)](const EncodedImage& image) {
        if (const auto measure = weak.lock())
            measure->match(image.captureTimeMs, clock());
        callback(image);
    });
}

int KovraProbeEncoder::startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int numberOfCores)
{
    const int rc = inner_->startEncode(settings, numberOfCores);
    if (!switches_.enabled)
        return rc;
    configLine_ = "codec=" + codecName_ + " impl=" + inner_->implementationName()
        + " session=" + std::to_string(settings.width) + "x" + std::to_string(settings.height)
        + " startBitrate=" + std::to_string(settings.startBitrateKbps) + "kbps maxFramerate="
        + std::to_string(settings.maxFramerate) + " qpMax=" + std::to_string(settings.qpMax)
        + " mode=" + std::to_string(settings.isScreencast ? 1 : 0) + " cores=" + std::to_string(numberOfCores)
        + " alignment=2 nativeHandle=true rc=" + std::to_string(rc);
    KovraEncoderProbe::emitLine("startEncode " + configLine_);
    std::string upper = codecName_;
    std::transform(
        upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (switches_.shadow && upper.find("H264") != std::string::npos) {
        shadow_ = std::make_shared<KovraShadowTee>(
            double(settings.maxFramerate), int64_t(settings.startBitrateKbps) * 1000, clock_);
        KovraEncoderProbe::emitLine(
            "shadow tee ARMED for " + codecName_ + " (session created at first frame's dims)");
    }
    return rc;
}

int KovraProbeEncoder::encode(
    const kovra::webrtc::VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes)
{
    if (!switches_.enabled)
        return inner_->encode(frame, frameTypes);
    auto& m = *measure_;
    const double t0 = clock_();
    const PixelBuffer* pixels = frame.buffer() ? frame.buffer()->pixelBuffer().get() : nullptr;
    const auto mark = pixels ? KovraEncoderProbe::takeMark(pixels) : std::nullopt;
    const int64_t referenceNs = mark ? mark->captureStampNs : frame.timeStampNs();
    {
        std::lock_guard guard(m.lock);
        ++m.frames;
        if (!mark) {
            ++m.noCaptureMark;
        } else {
            m.ptsToCap.values.push_back((mark->enteredAt - double(mark->captureStampNs) / 1e9) * 1000);
            m.capToEnc.values.push_back((t0 - mark->enteredAt) * 1000);
            m.tsShift.values.push_back(double(frame.timeStampNs() - mark->captureStampNs) / 1e6);
        }
        const double cutoff = t0 - kAgeOutS;
        std::vector<int64_t> aged;
        for (int64_t key : m.pendingOrder) {
            auto it = m.pending.find(key);
            if ((it == m.pending.end() ? t0 : it->second) < cutoff
                && std::find(aged.begin(), aged.end(), key) == aged.end())
                aged.push_back(key);
        }
        for (int64_t key : aged) {
            m.pending.erase(key);
            m.removeKey(key);
            ++m.agedOut;
        }
        const int64_t key = frame.timeStampNs() / 1000000;
        m.pending[key] = t0;
        m.pendingOrder.push_back(key);
        m.depths.values.push_back(double(m.pending.size()));
        if (m.pendingOrder.size() > kMaxPending) {
            const int64_t oldest = m.pendingOrder.front();
            m.pendingOrder.erase(m.pendingOrder.begin());
            m.pending.erase(oldest);
        }
    }
    const int rc = inner_->encode(frame, frameTypes);
    const double t1 = clock_();
    if (!sessionDumped_) {
        sessionDumped_ = true;
        KovraEncoderProbe::emitLine(codecName_ + " " + KovraSessionPeek::describe(*inner_));
    }
    std::optional<std::string> shapeLine;
    double windowStart = 0;
    {
        std::lock_guard guard(m.lock);
        m.encSync.values.push_back((t1 - t0) * 1000);
        if (rc != 0)
            ++m.encodeErrors;
        const std::string current = shape(frame);
        if (current != m.lastShape) {
            m.lastShape = current;
            shapeLine = "shape " + codecName_ + " " + current;
        }
        windowStart = m.windowStart;
    }
    if (shapeLine)
        KovraEncoderProbe::emitLine(*shapeLine);
    if (switches_.verbose)
        KovraEncoderProbe::emitLine(format("frame %s ptsAge=%.1f sync=%.1f", codecName_.c_str(),
            (t0 - double(referenceNs) / 1e9) * 1000, (t1 - t0) * 1000));
    if (shadow_ && frame.buffer() && frame.buffer()->pixelBuffer())
        shadow_->submit(frame.buffer()->pixelBuffer(), frame.timeStampNs());
    if (t1 - windowStart >= kWindowS)
        flush(t1);
    return rc;
}

void KovraProbeEncoder::flush(double now)
{
    auto& m = *measure_;
    std::string line;
    {
        std::lock_guard guard(m.lock);
        line = format(
            "%s n=%lld cb=%lld in %.1fs | pts>cap p50=%s p90=%s | cap>enc p50=%s p90=%s | tsShift p50=%s | "
            "encSync p50=%s p90=%s max=%s | enc>cb p50=%s p90=%s | vtAsync p50=%s p90=%s | inflight "
            "mean=%.2f max=%.0f | outOfOrder=%lld | keymiss=%lld unmatched=%lld nomark=%lld aged=%lld "
            "encErr=%lld | %s",
            codecName_.c_str(), (long long)m.frames, (long long)m.callbacks, now - m.windowStart,
            figure(m.ptsToCap, 0.5).c_str(), figure(m.ptsToCap, 0.9).c_str(), figure(m.capToEnc, 0.5).c_str(),
            figure(m.capToEnc, 0.9).c_str(), figure(m.tsShift, 0.5).c_str(), figure(m.encSync, 0.5).c_str(),
            figure(m.encSync, 0.9).c_str(), probeFigure(m.encSync.max()).c_str(),
            figure(m.encToCb, 0.5).c_str(), figure(m.encToCb, 0.9).c_str(), figure(m.vtAsync, 0.5).c_str(),
            figure(m.vtAsync, 0.9).c_str(), mean(m.depths.values), maxOrZero(m.depths.values),
            (long long)m.outOfOrder, (long long)m.keyMisses, (long long)m.unmatched,
            (long long)m.noCaptureMark, (long long)m.agedOut, (long long)m.encodeErrors, m.lastShape.c_str());
        m.frames = m.callbacks = m.keyMisses = m.unmatched = m.noCaptureMark = m.agedOut = m.encodeErrors
            = m.outOfOrder = 0;
        for (auto* stat :
            { &m.depths, &m.ptsToCap, &m.capToEnc, &m.encSync, &m.encToCb, &m.vtAsync, &m.tsShift })
            stat->values.clear();
        m.windowStart = now;
    }
    KovraEncoderProbe::emitLine(line);
    if (shadow_)
        KovraEncoderProbe::emitLine(shadow_->statsLineAndReset());
}

int KovraProbeEncoder::releaseEncoder()
{
    if (switches_.enabled)
        KovraEncoderProbe::emitLine("releaseEncoder " + codecName_);
    if (shadow_) {
        shadow_->stop();
        shadow_.reset();
    }
    return inner_->releaseEncoder();
}

int KovraProbeEncoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate)
{
    if (shadow_)
        shadow_->mirrorBitrate(bitrateKbps);
    return inner_->setBitrate(bitrateKbps, framerate);
}

std::string KovraProbeEncoder::implementationName() const
{
    return inner_->implementationName();
}

} // namespace parlane
