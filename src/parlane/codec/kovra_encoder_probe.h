#pragma once
// Opt-in latency probe of the host's video sending path: its switches, its line output, the
// capture marks (a note when a frame enters the capturer's processing step, taken back by the
// encoder wrapper), the session description of an encoder, and the percentile rule of its lines.
// Everything here is thread-safe and alters no video.

#include "platform/pixel_buffer.h"
#include "platform/video_compression.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {
class VideoEncoder;
}

namespace parlane {

struct ProbeSwitches {
    bool enabled = false; // KOVRA_ENC_PROBE is "1" or "verbose"
    bool verbose = false; // KOVRA_ENC_PROBE is "verbose"
    bool shadow = false; // enabled and KOVRA_ENC_SHADOW is "1"
    bool operator==(const ProbeSwitches&) const = default;
};
ProbeSwitches probeSwitchesFrom(
    const std::optional<std::string>& mode, const std::optional<std::string>& shadow);

class KovraEncoderProbe {
public:
    struct CaptureMark {
        double enteredAt = 0; // media clock, seconds
        int64_t captureStampNs = 0; // the capturer's stamp
    };
    using Sink = std::function<void(const std::string&)>;

    // The process's switches, read from the environment once.
    static const ProbeSwitches& switches();
    static bool isEnabled() { return switches().enabled; }
    static bool isVerbose() { return switches().verbose; }
    static bool isShadow() { return switches().shadow; }

    static void setSink(Sink sink);
    // "encprobe: " + line to the sink, or to standard output without one.
    static void emitLine(const std::string& line); // (Qt reserves "emit")

    // The frame held by `buffer` entered the capturer's processing step (only while enabled).
    static void noteCaptureEntry(const kovra::platform::PixelBuffer* buffer, int64_t captureStampNs);
    // Records a mark at `now` whatever the switches say; beyond 300 marks, those 2 s old go.
    static void noteCaptureEntryAt(
        const kovra::platform::PixelBuffer* buffer, int64_t captureStampNs, double now);
    // Removes and returns the mark of `buffer`.
    static std::optional<CaptureMark> takeMark(const kovra::platform::PixelBuffer* buffer);
    static size_t markCount();

    // Self-test of the marks; prints to standard output. The first form runs it only when the
    // probe is on.
    static bool selfTest();
    static bool selfTest(bool enabled);

    static double mediaNow();
};

namespace KovraSessionPeek {
// The session an encoder works with (own encoders show theirs), or null.
std::shared_ptr<kovra::platform::VideoCompressionSession> session(const kovra::webrtc::VideoEncoder& encoder);
// One line: every supported property of the session with its value.
std::string describeSession(const kovra::platform::VideoCompressionSession* session);
std::string describe(const kovra::webrtc::VideoEncoder& encoder);
} // namespace KovraSessionPeek

struct KovraSpanStat {
    std::vector<double> values;
    // The p-th percentile (index p × (n − 1) rounded half away from zero), or nullopt when empty.
    std::optional<double> pct(double p) const;
    std::optional<double> max() const;
};

// "%.1f" of a value, or "-" when there is none.
std::string probeFigure(const std::optional<double>& value);

} // namespace parlane
