#pragma once
// Measuring wrapper around any video encoder while the latency probe is on: forwards every call
// unchanged and writes a statistics line about once a second (capture to encode, time inside the
// encoder, encode to callback, ordering). For H.264 with the shadow switch it also feeds every Nth
// frame to a second compression session of its own, whose output is measured and thrown away.

#include "parlane/codec/kovra_encoder_probe.h"
#include "webrtc/video_codec.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlane {

class KovraShadowTee {
public:
    using Clock = std::function<double()>;
    KovraShadowTee(double fps, int64_t bitrateBps, Clock clock = {});
    ~KovraShadowTee();

    // Offers one frame; every `stride`-th is encoded (frames 1, 1 + stride, …).
    void submit(const kovra::platform::PixelBuffer::Ptr& pixelBuffer, int64_t ptsNs);
    // Follows the real encoder's target (unless KOVRA_ENC_SHADOW_NOMIRROR is "1").
    void mirrorBitrate(uint32_t kbps);
    // The shadow line of the window; starts a new window.
    std::string statsLineAndReset();
    // Invalidates the session.
    void stop();

    int stride() const { return stride_; }
    // KOVRA_ENC_SHADOW_STRIDE: 4 when unset or not an integer, at least 1.
    static int strideFrom(const std::optional<std::string>& text);
    static bool noMirror();

private:
    struct State;
    void createSessionLocked(
        int width, int height, std::shared_ptr<kovra::platform::VideoCompressionSession>& retired);

    const Clock clock_;
    const int stride_;
    std::shared_ptr<State> state_; // the output handlers hold it weakly
};

class KovraProbeEncoder : public kovra::webrtc::VideoEncoder {
public:
    using Clock = std::function<double()>;
    KovraProbeEncoder(std::unique_ptr<kovra::webrtc::VideoEncoder> inner, std::string codecName,
        ProbeSwitches switches = KovraEncoderProbe::switches(), Clock clock = {});
    ~KovraProbeEncoder() override;

    void setCallback(EncodedImageCallback callback) override;
    int startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int numberOfCores) override;
    int releaseEncoder() override;
    int encode(const kovra::webrtc::VideoFrame& frame,
        const std::vector<kovra::webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
    std::string implementationName() const override;

    kovra::webrtc::VideoEncoder& inner() { return *inner_; }
    bool hasShadow() const { return shadow_ != nullptr; }

    // The frame's shape as the shape line writes it.
    static std::string shape(const kovra::webrtc::VideoFrame& frame);
    // Four bytes as ASCII ("?" outside it), or the decimal code when one is a line break.
    static std::string fourCC(uint32_t code);

private:
    struct Measure;
    void flush(double now);

    std::unique_ptr<kovra::webrtc::VideoEncoder> inner_;
    const std::string codecName_;
    const ProbeSwitches switches_;
    const Clock clock_;
    std::shared_ptr<Measure> measure_; // the wrapping callback holds it weakly
    bool sessionDumped_ = false;
    std::string configLine_;
    std::shared_ptr<KovraShadowTee> shadow_;
};

} // namespace parlane
