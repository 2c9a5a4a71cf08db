// Figures of a glass-to-glass run: latency percentiles and frame rate, and the lines both the demo
// and the benchmark print.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace kovra::glass {

/// What one run measured: every decoded picture counts; latencies only for pictures whose stamp
/// was read and matched a capture.
struct GlassFigures {
    int framesCaptured = 0; // stamped and handed to the capturer
    int publicationsSeen = 0; // tracks the viewer learned the host published
    int subscriptions = 0; // video tracks the viewer subscribed to
    int subscribeFailures = 0;
    int framesDecoded = 0;
    int framesUnreadable = 0; // decoded, but the stamp could not be read or matched
    std::vector<double> latenciesMs; // painted (or captured) → decoded at the viewer
    double seconds = 0; // the measured time: from the restart (or the first picture) to now
    int width = 0; // of the last decoded picture
    int height = 0;
    // Rates over the measured time (bits per second), the host's encoder target at its end, and
    // each frame's encode() → output time.
    double encodedBps = 0;
    double receivedBps = 0;
    double targetBps = 0;
    std::vector<double> encodeMs;
    // Seconds from the first decoded picture until the encoder target, and the received rate,
    // first reached 90 % of the configured rate (negative: not yet).
    double targetAt90 = -1;
    double receivedAt90 = -1;
    // Per painted stamp whose whole road was seen, the milliseconds of each stage (kStageNames).
    std::array<std::vector<double>, 5> stageMs;
    // Spans longer than 200 ms between two pictures that showed a new painting (freezes), and the
    // longest span.
    int freezes = 0;
    double longestGapMs = 0;

    double fps() const { return seconds > 0 ? framesDecoded / seconds : 0; }
};

/// What the stages of GlassFigures::stageMs cover, in order.
inline constexpr std::array<const char*, 5> kStageNames { "painted->captured", "->encoder", "encode",
    "->viewer's decoder", "decode+hand-on" };

/// "N captured, N publications seen, N video subscriptions, N subscribe failures": where a run
/// without pictures stopped.
std::string describeProgress(const GlassFigures& figures);

/// The `p`-quantile (0..1) of `values` by the nearest rank; 0 for no values.
double percentile(std::vector<double> values, double p);

/// The rate and glass-to-glass lines of a window read by its stamps for `seconds`: `read` stamp
/// changes seen, of which the host painted those with a latency (`latencies`, ms). Only matched
/// stamps count as pictures; none matched is a failed reading, said so, never a rate. `label`
/// starts both lines ("frame rate", "web seat"); `source` names where the pictures showed.
std::string stampedPictureLines(const std::string& label, const std::string& source, int read,
    const std::vector<double>& latencies, double seconds, int hostFps);

} // namespace kovra::glass
