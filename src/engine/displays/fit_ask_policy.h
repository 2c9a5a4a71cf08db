// Pure decisions around a fit screen (More Space): who is a Mac viewer, who may take over a kept
// screen, the build brake, when a queued build is skipped, departures, and the admission of one
// fit ask from the facts a leg gathers. Every time given here is in uptime seconds.
#pragma once

#include "engine/displays/viewer_display.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// The one fit ask that arrived while another viewer owned a fit screen of that shape.
struct EarlyAskMemory {
    std::optional<std::string> asker;
    std::optional<ViewerDisplay::Plan> plan;
    double at = 0;

    struct Taken {
        std::string asker;
        ViewerDisplay::Plan plan;
        double secondsAgo = 0;
    };
    void note(const std::string& who, const ViewerDisplay::Plan& asked, double now);
    /// Empties the record only when it holds `who`.
    void forget(const std::string& who);
    void clear();
    /// The stored ask, if whole; always leaves the record empty.
    std::optional<Taken> take(double now);
};

struct FitAskPolicy {
    static constexpr double brakeWindow = 60;
    static constexpr int brakeBuilds = 6;
    static constexpr double brakeHold = 120;
    static constexpr double hiddenOwnerRelease = 30;
    static constexpr double seatMoveGrace = 12;
    static constexpr double earlyAskWindow = 8;
    static constexpr int minimumDeviceLongEdge = 1024;
    static constexpr double departingGrace = 15;

    /// The viewing device of an identity (default: the shared seat registry's answer).
    using DeviceKey = std::function<std::string(const std::string&)>;
    using Departing = std::map<std::string, double>;

    static bool isMacViewer(const std::string& identity);
    /// A non-Mac viewer's size whose longer edge is under 1024 is not built.
    static bool tooSmallToBuild(int pixelW, int pixelH, const std::string& asker);
    /// Builds less than 180 s before now, in order.
    static std::vector<double> prune(const std::vector<double>& builds, double now);
    /// Six builds inside 60 s whose last is less than 120 s old.
    static bool braked(std::vector<double> builds, double now);
    /// Whether `asker` may take over the fit screen kept for `owner`'s seat move: both Mac viewers,
    /// and everyone else present (owner aside) a seat of the asker's device.
    static bool mayClaimHeldFit(const std::string& owner, const std::string& asker,
        const std::vector<std::string>& present, const DeviceKey& deviceKey);
    /// An ask at most 8 s old from a viewer still present takes over the display its holder left.
    static bool earlyAskTakesOver(const std::string& owner, const std::optional<std::string>& asker,
        std::optional<double> askedSecondsAgo, const std::vector<std::string>& present,
        const DeviceKey& deviceKey);
    /// The identity (first in string order) under which the leaver's device is still here.
    static std::optional<std::string> sameDeviceSeat(const std::optional<std::string>& leaver,
        std::vector<std::string> others, const DeviceKey& deviceKey);
    static bool macViewerStaying(
        const std::vector<std::string>& identities, const Departing& departing, double now);
    /// A Mac viewer of a device other than the asker's is here and not on its way out.
    static bool otherMacViewerStaying(const std::vector<std::string>& identities, const std::string& asker,
        const Departing& departing, double now, const DeviceKey& deviceKey);
    static bool otherMacViewerPresent(
        const std::vector<std::string>& identities, const std::string& owner, const DeviceKey& deviceKey);
    static bool departuresPending(
        const std::vector<std::string>& identities, const Departing& departing, double now);
    /// Why a queued build is dropped; none when it goes ahead.
    static std::optional<std::string> skipQueuedBuild(
        int64_t askSeq, int64_t latestSeq, bool askerPresent, int devices, bool otherMacViewerPresent);
    /// A fit screen is given up for Screen Sharing's full-size screen.
    static bool releaseForScreenSharing(
        double hiddenFor, std::optional<bool> screenSharingInFront, bool permanent);
    /// The shared seat registry's viewing device of an identity.
    static std::string viewingDevice(const std::string& identity);
};

/// What the leg knows when an ask passed the size and kept-screen steps, in the order checked.
struct FitAskFacts {
    std::string asker;
    std::optional<int> pxW, pxH;
    bool askerHidden = false;
    std::optional<bool> screenSharingInFront; // none: cannot tell
    bool providerPermanent = false;
    bool screenSharingLive = false;
    bool extendActive = false;
    std::optional<double> returnHoldSince; // uptime
    std::optional<std::vector<double>> hardwareIdles;
    bool physicallyActiveWithin300 = false;
    bool physicallyActiveWithin120 = false;
    std::string presenceDetail;
    bool otherMacViewerHere = false;
    bool macViewerClaimHandled = false; // the other Mac's kept screen was claimed or held
    std::vector<double> builds; // pruned
    double now = 0; // uptime
    int devices = 0; // the smaller of the two viewing-device counts
    std::optional<ViewerDisplay::Plan> plan;
    bool alreadyShowing = false;
};

struct FitVerdict {
    enum class Kind { refuse, ignore, handled, queue };
    Kind kind = Kind::queue;
    std::string reason; // refusals
    std::vector<std::string> lines; // log lines, in order
    bool clearReturnHold = false;
    bool recordBuild = false;
    bool operator==(const FitVerdict&) const = default;
};

struct FitAdmission {
    static constexpr double comeBackHold = 300;
    /// Checks from the hidden window on (the size and kept-screen steps come before).
    static FitVerdict decide(const FitAskFacts& facts);
    /// The refusal text of a reason.
    static std::string message(const std::string& reason);
};

} // namespace kovra
