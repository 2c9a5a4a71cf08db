// When a join's picture may be shown: the reveal poll's step over the frame gate's snapshot, with
// its once-per-session first-picture, reveal and quality lines and the "PICTURE BACK" line that
// closes a picture gap. Times are seconds of monotonic uptime. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

/// The frame counts the session reads each tick (fed by the renderer thread, read as one copy).
struct PictureGateSnapshot {
    int frames = 0;
    int w = 0, h = 0;
    int stable = 0;
    std::optional<double> first, changed, last; ///< uptime
    bool operator==(const PictureGateSnapshot&) const = default;
};

/// Where the session's frame counts come from (the picture's frame gate).
class PictureGate {
public:
    virtual ~PictureGate() = default;
    virtual PictureGateSnapshot snapshot() const = 0;
    /// Writes the next shown frame to `to` (one frame uses up the request); false when this
    /// gate cannot grab.
    virtual bool requestGrab(const std::filesystem::path& to)
    {
        (void)to;
        return false;
    }
};

class PictureReveal {
public:
    struct Context {
        double now = 0;
        double viewWidth = 0; ///< pixels
        std::optional<double> connectStartedAt;
        std::string deviceName;
        std::function<void(const std::string&)> log;
        std::function<void(long long ms)> firstFrame; ///< the usage journal's time to first frame
        bool hasTrack = true; ///< the host's screen track is subscribed now
        std::optional<double> trackSubscribedAt; ///< frames before it came on an earlier track
        /// The picture's view holds a frame to show: until it does, frames reveal nothing and
        /// no first-picture line is written (the connect card stays instead of a black window).
        bool pictureOnView = true;
    };
    struct Outcome {
        bool sawFrame = false; ///< raise the stage to 4, clear the manual intent
        bool stop = false; ///< the poll may end
    };

    /// `KOVRA_REVEAL_ON_QUALITY` is exactly "1" (read once per process).
    static bool revealOnQualityFromEnvironment();

    explicit PictureReveal(bool revealOnQuality)
        : revealOnQuality_(revealOnQuality)
    {
    }

    Outcome tick(const PictureGateSnapshot& snapshot, const Context& context);

    /// Opens a gap (no-op while one is open).
    void openGap(double at, std::string openedBy);
    /// Names an open gap's cause once it is known better (the host left, where the seat first saw
    /// its link go): the picture-back line says it. No-op with no gap open.
    void nameGapCause(std::string cause);
    void countRejoin() { ++rejoinsSinceGap; }

    bool revealed = false;
    bool firstPictureLogged = false, revealCapLogged = false, qualityLogged = false;
    std::optional<double> pictureGapStartedAt;
    std::optional<double> backFrameAt; ///< the frame kept toward closing the gap (PictureBackRules)
    std::string gapOpenedBy;
    int rejoinsSinceGap = 0;

private:
    bool revealOnQuality_;
};

} // namespace kovra
