// Giving the person at the host their screen back while a fit screen is up: the rules on their
// hardware input (a key or click puts the screen back at once, a pointer move asks first), and
// the watch that looks once a second for another Mac viewer, a hidden owner under Screen Sharing
// or the person's return. A pass is a pure step over the facts the leg reads; the leg acts on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ReturnByHand {
    static constexpr double viewerIdleForMove = 30;
    static constexpr int steadyTicks = 3;
    static constexpr int moveWindow = 4;

    struct Verdict {
        enum class Kind { putBack, ask, nothing };
        Kind kind = Kind::nothing;
        std::string how; // putBack: "key 2s ago", "click 1s ago"
        bool operator==(const Verdict&) const = default;
        std::string printed() const;
    };
    /// `idles`: seconds since mouse moved, left down, right down, key down and scroll wheel.
    static Verdict decide(
        const std::vector<double>& idles, bool hardwareClock, bool screenSharingLive, double within);
    /// At least 3 of the last 4 one-second samples moved, with no remote input for 30 s.
    static bool steadyMove(const std::vector<bool>& ticks, double sinceRemoteInput);
};

class FitReturnWatch {
public:
    /// What the leg reads each pass.
    struct Facts {
        bool fitActive = false;
        std::string owner;
        bool inTransit = false;
        bool kept = false; // the person chose to keep the fit screen
        std::vector<std::string> fitViewers; // viewer identities on every leg
        int fitDevices = 0;
        std::optional<double> hiddenFor; // the owner's window
        std::optional<bool> screenSharingInFront;
        bool permanent = false; // this machine's own screen is a permanent virtual one
        bool screenSharingLive = false;
        bool hardwareClock = false;
        std::vector<double> idles;
        double sinceRemoteInput = 1e9;
        bool physicallyActiveWithin3 = false;
        std::string presenceDetail;
        bool returnedByHandCallback = true;
    };
    struct Step {
        enum class Act { watch, end, releaseOtherViewer, releaseHiddenOwner, putBack, offer };
        Act act = Act::watch;
        std::vector<std::string> lines;
        std::string reason; // putBack
        std::string how; // putBack
        bool operator==(const Step&) const = default;
    };
    using DeviceKey = std::string (*)(const std::string&);

    explicit FitReturnWatch(double start, DeviceKey deviceKey = nullptr);
    /// One pass at uptime `now`. After an act other than watch and offer the watch is over.
    Step pass(const Facts& facts, double now);
    bool offered() const { return offered_; }

    /// Whether the queued hidden-owner release still applies when it runs.
    static bool hiddenOwnerStillReleases(const Facts& facts, const std::string& owner);

private:
    double start_;
    DeviceKey deviceKey_;
    bool screenSharingNoted_ = false;
    bool offered_ = false;
    std::vector<bool> ticks_;
};

} // namespace kovra
