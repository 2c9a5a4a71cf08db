// Decisions of the constant-frame-rate timer and the still repeats that re-send the last picture
// of a still screen, and of the refinement run that repeats a still picture the sharpening road
// does not take, so the encoder brings what it sent in a hurry up to full quality. Pure: the
// streamer keeps the state under its frame-rate lock, reads the host clock (seconds) and acts on
// the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace ConstantRate {
inline constexpr double holdAfterInvalidateSeconds = 0.5;
inline constexpr double summaryWindowSeconds = 10.0;
inline constexpr double timerLeewaySeconds = 0.002;
/// Seconds between slots at a capture rate (rates below 1 count as 1).
double intervalFor(int maxFPS);
/// The slot a tick fills `stillSeconds` after the source frame arrived, or nullopt when that
/// slot is 0 or was already filled (at most one repeat per slot).
std::optional<int64_t> slotToFill(double stillSeconds, double interval, int64_t synthSlot);
/// Presentation time of the repeat for `slot`: the source's time plus slot × interval.
int64_t repeatPtsNs(int64_t lastRealPtsNs, int64_t slot, double interval);
/// Whether the 10-second summary window has closed.
bool windowClosed(double windowStart, double now);
/// "constant-fps: re-submitted N still frames in Ss at R fps" with the failure suffix.
std::string summaryLine(int64_t synth, double seconds, int rate, int64_t copyFailures, int32_t lastCopyRC);
} // namespace ConstantRate

namespace StillRepeat {
inline constexpr int64_t minPixels = 3'600'000;
inline constexpr double firstDelaySeconds = 0.5;
inline constexpr double stillThresholdSeconds = 0.495;
inline constexpr double repeatEverySeconds = 1.0;
inline constexpr double armSlackSeconds = 0.02;
inline constexpr double echoWaitSeconds = 0.5;
inline constexpr int64_t episodesAlwaysLogged = 20;
inline constexpr double episodeLogEverySeconds = 10.0;
/// The refinement run: repeats for this long, once per still picture, at the capture rate but
/// no faster than `refineMaxFPS` (each repeat may use the encoder's rate buffer of a frame or two,
/// so a faster run only sends the same refinement in a denser burst).
inline constexpr double refineRunSeconds = 1.0;
inline constexpr int refineMaxFPS = 15;
/// Repeats per second of a refinement run at a capture rate (rates below 1 count as 1).
int refineRate(int maxFPS);
/// Repeats in one refinement run.
int refineFrames(int maxFPS);

/// Only pictures of at least 3,600,000 pixels are repeated.
bool qualifies(int width, int height);
/// Arming after a real frame at `now`: keep the scheduled tick when it is due no later than
/// the new one would be (plus 20 ms).
bool keepScheduled(bool armed, double dueAt, double now);

struct TickInputs {
    bool currentGeneration = true;
    bool stillWanted = false;
    bool captureActive = false;
    bool constantFPS = false;
    bool hasFrame = false;
    double lastFrameAt = 0; // host seconds; 0 when none
    double now = 0;
    bool echoPending = false;
    bool intentionalIdle = false;
    /// Pictures the still repeats leave alone get a refinement run.
    bool refineWanted = false;
    int width = 0;
    int height = 0;
};
struct TickDecision {
    enum class Kind {
        stale, // a newer tick exists: do nothing
        disarm, // stop ticking (the timer is no longer armed)
        reschedule, // run again after `after` seconds
        repeat, // send a repeat now, then tick again after 1 s
        refine, // send the refinement run, then stop ticking until the next real frame
    };
    Kind kind = Kind::disarm;
    double after = 0;
    double stillSeconds = 0;
    bool operator==(const TickDecision&) const = default;
};
/// What one still tick does (before the copy and its re-check).
TickDecision decideTick(const TickInputs& in);
/// Presentation time of a repeat: the host clock when later than the frame's time (else the
/// frame's time + 1 ms), and always after the previous time handed on.
int64_t repeatPtsNs(int64_t hostNowNs, int64_t framePtsNs, std::optional<int64_t> lastEmitNs);
/// Episodes are logged for the first 20, then at most once per 10 s.
bool logEpisode(int64_t episodes, std::optional<double> lastLogAt, double now);
std::string episodeLine(double stillSeconds, uint64_t seq, int64_t repeats, int width, int height);
} // namespace StillRepeat

} // namespace kovra
