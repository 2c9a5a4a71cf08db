// "fitScreen" (More Space): a viewer asks for the host's desktop reshaped to its window. The
// admission checks are a pure function of the facts the leg gathers; accepted asks build on the
// display-operation chain, newest ask only, with a brake against sizes that keep changing.
// Remembered sizes of named viewer displays live in the fit-profile file (owner-only, replaced
// atomically, one writer at a time).
#pragma once

#include "engine/control/responder_link.h"
#include "engine/displays/viewer_display.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// A viewer display's remembered ask.
struct FitDisplayAsk {
    std::string device;
    std::string display;
    std::optional<std::string> name;
    int pxW = 0;
    int pxH = 0;
    double scale = 2.0;
    std::optional<int> hz;
    bool operator==(const FitDisplayAsk&) const = default;
};

struct FitProfile {
    FitDisplayAsk ask;
    double lastUsed = 0; // seconds since 1970
};

struct FitProfiles {
    static constexpr double retireAfter = 30 * 86'400.0;
    /// Trimmed; nullopt when empty.
    static std::optional<std::string> cleanDisplay(const std::optional<std::string>& display);
    /// The declared device name when given, else the seat identity.
    static std::string deviceKey(const std::string& seat, const std::optional<std::string>& declared);
    /// "Library/Application Support/KovraDesktop/fit-profiles.json" under the application support folder.
    static std::filesystem::path defaultFile();
    static std::vector<FitProfile> load(double now, const std::filesystem::path& file);
    /// The profile of that device and display, unless unused for 30 days.
    static std::optional<FitProfile> saved(const std::vector<FitProfile>& profiles, const std::string& device,
        const std::string& display, double now);
    /// Records the ask as used now (replaces the same device and display, drops retired ones).
    static bool seen(const FitDisplayAsk& ask, double now, const std::filesystem::path& file);
    /// "5 minutes ago" and the like.
    static std::string ago(double seconds);
};

struct FitAskPolicy {
    /// Builds less than 180 s before now.
    static std::vector<double> prune(const std::vector<double>& builds, double now);
    /// Six builds inside 60 s whose last is less than 120 s old.
    static bool braked(std::vector<double> builds, double now);
    static bool macFamily(const std::string& identity);
    /// Whether `asker` may take over the fit screen kept for `owner`'s seat move: both Mac viewers,
    /// and everyone else present (owner aside) a seat of the asker's device.
    static bool mayClaimHeldFit(const std::string& owner, const std::string& asker,
        const std::vector<std::string>& present,
        const std::function<std::string(const std::string&)>& deviceKey);
    /// A Mac viewer other than the asker is among `present` and not marked as leaving: this host
    /// then keeps its own screen.
    static bool otherMacViewerStaying(const std::string& asker, const std::vector<std::string>& present,
        const std::set<std::string>& departing);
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

/// Process-wide fit state behind one lock.
struct FitSharedState {
    std::mutex lock;
    int64_t askSeq = 0;
    std::vector<double> builds;
    std::optional<double> returnHoldSince;
    /// Per leg (by its key): the viewer wants an extra screen, and who asked for it.
    std::map<const void*, bool> extendWanted;
    std::map<const void*, std::string> extendOwner;
    static FitSharedState& shared();
};

/// The verb on one leg: gathers the facts through its hooks, answers refusals through the
/// outbox and queues the build or release on the display-operation chain.
class FitScreenVerb : public std::enable_shared_from_this<FitScreenVerb> {
public:
    struct Message {
        std::optional<bool> on;
        std::optional<int> pxW, pxH;
        std::optional<double> scale;
        std::optional<int> hz;
        std::optional<std::string> disp, dispName, dev;
    };
    struct Hooks {
        ResponderLink link;
        FitSharedState* shared = nullptr; // default: the process's
        std::function<double()> uptime;
        std::function<double()> wallClock; // seconds since 1970
        std::filesystem::path profilesFile;
        std::function<void(const std::string& asker)> forgetEarlyAsk;
        /// The kept-screen claim for a seat move; the identity it was kept for when claimed.
        std::function<std::optional<std::string>(
            const std::string& asker, int pxW, int pxH, std::optional<double> scale, std::optional<int> hz)>
            claimKeptScreen;
        /// Fills the facts the leg knows (everything but builds, now and hold); asker, size and plan
        /// are set when it runs.
        std::function<void(FitAskFacts&)> gatherFacts;
        std::function<std::optional<ViewerDisplay::Plan>(
            int pxW, int pxH, std::optional<double> scale, std::optional<int> hz, const std::string& asker)>
            fitPlan;
        /// Queues work on the display-operation chain (after departing viewers left).
        std::function<void(std::function<QCoro::Task<void>()>)> displayOp;
        // The bodies:
        std::function<std::optional<std::string>(int64_t askSeq, const std::string& asker)> skipReason;
        /// The leg holding a fit screen for the asker (this or another), released with a reason;
        /// false when none holds one.
        std::function<bool(const std::string& asker)> hasHolder;
        std::function<bool(const ViewerDisplay::Plan&)> holderSatisfies;
        std::function<QCoro::Task<void>(std::string asker, std::string reason)> releaseHolder;
        std::function<QCoro::Task<void>(
            ViewerDisplay::Plan plan, std::string asker, double askedAt, std::optional<FitDisplayAsk> ask)>
            adopt;
    };

    static std::shared_ptr<FitScreenVerb> create(Hooks hooks);
    /// One message from `asker`, the identity the server stamped on the packet.
    void handle(const Message& message, const std::string& asker);
    /// One message as it arrived: a packet the server named no sender for reshapes nothing.
    void handle(const Message& message, const std::optional<std::string>& sender,
        const std::optional<std::string>& who);

    /// The asker of a screen-shaping verb: the sender's identity. A packet without one (or with an
    /// empty one) gets nothing: its own "who" names no one and is only shown, cleaned and
    /// throttled, in the log.
    static std::optional<std::string> namedAsker(const std::string& verb,
        const std::optional<std::string>& sender, const std::optional<std::string>& who,
        const ResponderLink& link);

private:
    explicit FitScreenVerb(Hooks hooks);
    static QCoro::Task<void> offBody(std::weak_ptr<FitScreenVerb> weak, std::string asker);
    static QCoro::Task<void> queuedFitBody(std::weak_ptr<FitScreenVerb> weak, int64_t seq, std::string asker,
        int pxW, int pxH, ViewerDisplay::Plan plan, std::optional<FitDisplayAsk> ask, double askedAt);
    QCoro::Task<void> fitBody(int64_t seq, std::string asker, int pxW, int pxH, ViewerDisplay::Plan plan,
        std::optional<FitDisplayAsk> ask, double askedAt);
    FitSharedState& shared() const;
    void refuse(const std::string& asker, const std::string& reason) const;
    void recordSeen(const std::optional<FitDisplayAsk>& ask) const;

    Hooks hooks_;
};

} // namespace kovra
