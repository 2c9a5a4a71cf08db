// The host's screens shaped for viewers (fit, extra and own screens) on the VirtualDisplays
// facility, process-wide: the one serial display-operation chain every leg queues on (each
// operation cut after 60 s so a hung one never blocks the next), the leg holding the screen and
// for whom, the seat-move holds, and the fit policy's shared values under one lock. The running
// host installs the RandR monitors where the X server allows them; the facility is the simulated
// one otherwise.
#pragma once

#include "engine/displays/fit_ask_policy.h"
#include "engine/displays/viewer_display.h"
#include "engine/displays/window_layout.h"
#include "parlane/support/task_helpers.h"
#include "platform/virtual_displays.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class MacSeatRegistry;

class FitState {
public:
    /// The fit screen (More Space), an extra screen, or a headless machine's own screen.
    enum class Kind { fit, extra, own };
    /// The verb a kind of screen is asked by and logged under ("fitScreen", "extendScreen", "clientScreen").
    static const char* verbOf(Kind kind);
    /// The words the log names a kind of screen with ("fit screen", "extra screen", "own screen").
    static const char* wordsOf(Kind kind);
    struct Holding {
        const void* leg = nullptr; // the holder leg's identity, never dereferenced
        std::string legName;
        std::string owner; // the viewer it was built for
        ViewerDisplay::Plan plan;
        uint32_t displayId = 0;
        Kind kind = Kind::fit;
    };
    using Log = std::function<void(const std::string&)>;
    /// Seconds between removing a virtual display and judging the other screens' modes.
    static constexpr double kRemovalSettleSeconds = 1.5;

    /// What a release of a leg's screen tells that leg.
    struct Released {
        Kind kind = Kind::fit;
        std::string owner;
        uint32_t displayId = 0;
        std::string reason;
        /// The display stayed: it is this machine's permanent screen, and whether it went back
        /// to this machine's own size (a fit keeps the viewer's shape).
        bool permanent = false;
        ViewerDisplay::HomeRestore home = ViewerDisplay::HomeRestore::unchanged;
        /// The display joined this machine's screens (the capture showed it); one made on the
        /// simulated display layer alone never did.
        bool onScreens = false;
    };
    /// A leg's own steps around its screen's release (the panels, the curtain, the capture and
    /// the viewers), run on the chain: `unwinding` before the display goes, `released` after it
    /// and its windows are back.
    class LegSide {
    public:
        virtual ~LegSide() = default;
        virtual QCoro::Task<void> unwinding(Released released) = 0;
        virtual QCoro::Task<void> released(Released released) = 0;
    };

    static FitState& shared();

    /// The fit policy's process-wide values; read and written only under `fitPolicyLock`.
    struct Policy {
        std::mutex fitPolicyLock;
        int64_t askSeq = 0; // the newest fit ask
        std::vector<double> builds; // uptimes of fit builds
        std::optional<double> returnHoldSince; // the person came back (uptime)
        EarlyAskMemory earlyAsk;
        bool returnKept = false; // the person at this machine chose to keep the fit screen
        /// Per leg (by its key): the viewer wants an extra screen, and who asked for it.
        std::map<const void*, bool> extendWanted;
        std::map<const void*, std::string> extendOwner;
    };
    Policy policy;

    /// The person at this machine came back while a fit screen was up: asked first (a pointer move)
    /// or given the screen back by hand (a key or click). The host controller shows the prompt.
    struct ReturnCallbacks {
        std::function<void(const std::string& owner)> onPhysicalReturn;
        std::function<void(const std::string& owner, const std::string& how)> onReturnedByHand;
    };
    void setReturnCallbacks(ReturnCallbacks callbacks);
    ReturnCallbacks returnCallbacks() const;
    /// The running fit return watch; the previous one and a released screen's are cancelled.
    void setReturnWatch(parlane::TaskHandle<void> watch);
    /// Queues putting back whatever screen is held ("Put my screen back", or the watch by itself);
    /// `done` hears the release record once it is back (nothing when no screen was held).
    void putScreenBack(
        const std::string& reason, const Log& log, std::function<void(const Released&)> done = {});
    /// Whether a release gave this machine's displays back: only where a display went, so false
    /// for a fit on its permanent screen (it keeps the viewer's shape) and for one that never
    /// joined the screens.
    static bool displaysCameBack(const Released& released);
    /// The screen `leg` holds joined this machine's screens (the capture shows it).
    void noteOnScreens(const void* leg);
    /// The person chose to keep the fit screen: the watch neither offers again nor puts it back.
    void keepFitScreen(const Log& log);

    /// Where the chain's own lines go (default: the engine log).
    void setLog(Log log);
    /// Replaces the display facility (default: a SimVirtualDisplays made on first use) and installs
    /// the adopted display's provider over it.
    void useDisplays(std::shared_ptr<platform::VirtualDisplays> displays);
    std::shared_ptr<platform::VirtualDisplays> displays();
    /// The windows a fit screen saves and puts back (none: they are left alone).
    void useWorkspace(std::shared_ptr<platform::Workspace> workspace);
    std::shared_ptr<platform::Workspace> workspace() const;

    /// Queues `body` behind every display operation queued before, across all legs. One that
    /// runs past the bound is logged and left behind; the chain goes on with the next.
    void displayOp(std::function<QCoro::Task<void>()> body, std::string label = "display operation");
    /// The bound of one operation (60 s; tests shorten it).
    std::chrono::milliseconds operationBound() const;
    void setOperationBound(std::chrono::milliseconds bound);
    /// Queues `body` once no viewer this host is removing is still listed (`pending` answers),
    /// waiting at most 15 s; nothing is logged when nothing is pending.
    void displayOpAfterDepartures(
        std::function<bool()> pending, std::function<QCoro::Task<void>()> body, const Log& log);
    /// The wait itself: every 250 ms up to 15 s, with a line before and after.
    static QCoro::Task<void> awaitDepartures(std::function<bool()> pending, Log log);
    /// Waits until the chain is empty (bounded).
    QCoro::Task<void> idle();

    std::optional<Holding> holder() const;
    /// The holding, when its owner is a seat of the same viewing device as `identity` (a device
    /// back on another leg or in another seat is recognised as the holder of its own screen).
    std::optional<Holding> holderForDeviceOf(const std::string& identity, MacSeatRegistry& seats) const;
    /// Whether `leg` holds the screen (of that kind).
    bool holds(const void* leg, Kind kind) const;
    /// Builds the screen for `owner` on `leg` (putting back one another leg holds first); false
    /// when the facility could not make it.
    bool adopt(const void* leg, const std::string& legName, const ViewerDisplay::Plan& plan,
        const std::string& owner, const Log& log, Kind kind = Kind::fit, std::weak_ptr<LegSide> side = {});
    /// Puts back the screen when `leg` holds it; false when it does not. A seat move in transit
    /// ends with it. The windows are put back in the background and the leg's own steps are not
    /// run: display operations use `releaseScreen`.
    bool release(const void* leg, const std::string& reason, const Log& log);
    /// The release a display operation awaits: the leg's steps, the display, its windows and the
    /// capture back, in that order. False when `leg` holds no screen.
    QCoro::Task<bool> releaseScreen(const void* leg, std::string reason, Log log);
    /// `releaseScreen` of whichever leg holds the screen; false when none does.
    QCoro::Task<bool> releaseHeld(std::string reason, Log log);
    /// `releaseHeld` with the release record; none when no screen was held.
    QCoro::Task<std::optional<Released>> releaseHeldRecord(std::string reason, Log log);

    // Seat moves: a fit screen whose owner left is kept for a grace so the same machine, back
    // under a new seat, takes it over without a rebuild. Each hold has a generation; a claim, an
    // expiry or a release ends it, and only the first of them succeeds.
    struct Transit {
        std::string owner;
        uint64_t generation = 0;
    };
    /// Starts a hold for `leaver`: only for a fit screen that `leaver` owns and no hold running.
    std::optional<uint64_t> holdForSeatMove(const std::string& leaver);
    std::optional<Transit> transit() const;
    /// Hands the held screen to `joiner` when the hold is still `generation`; the previous owner.
    std::optional<std::string> claimTransit(const std::string& joiner, uint64_t generation);
    /// Ends the hold `generation` unclaimed; false when it was claimed, released or held again.
    bool expireTransit(uint64_t generation);
    /// How long a hold waits (12 s; tests shorten it).
    std::chrono::milliseconds seatMoveGrace() const;
    void setSeatMoveGrace(std::chrono::milliseconds grace);

private:
    QCoro::Task<void> drain();
    QCoro::Task<std::optional<Released>> releaseScreenRecord(const void* leg, std::string reason, Log log);

    mutable std::mutex lock_;
    std::shared_ptr<platform::VirtualDisplays> displays_;
    void installProvider();
    // Which leg holds the adopted display, for whom, and the own screens' modes before it was
    // made (the display and its plan are ViewerDisplay's).
    struct Held {
        const void* leg = nullptr;
        std::string legName;
        std::string owner;
        Kind kind = Kind::fit;
        ViewerDisplay::ModeSnapshot modes;
        std::vector<WindowLayout::Saved> frames; // a fit screen's windows, put back at release
        std::weak_ptr<LegSide> side;
        bool onScreens = false;
    };
    /// Takes the holding of `leg` (ending a seat move and the return watch with it).
    std::optional<Held> take(const void* leg);
    /// Lets the adopted display go and guards the modes; the released record.
    /// Lets the display go and logs it; the other screens' modes are guarded at once when
    /// `guardModes`, else by the caller (after the removal has settled).
    Released putBack(const Held& was, const std::string& reason, const Log& log, bool guardModes = true);
    static void guardModesAfterRemoval(const Held& was, const Log& log);
    std::shared_ptr<platform::Workspace> workspace_;
    std::optional<Held> holder_;
    bool inTransit_ = false;
    uint64_t transitGeneration_ = 0;
    std::chrono::milliseconds seatMoveGrace_ { 12000 };
    struct Op {
        std::function<QCoro::Task<void>()> body;
        std::string label;
    };
    std::deque<Op> ops_;
    std::chrono::milliseconds operationBound_ { 60000 };
    Log log_;
    ReturnCallbacks returnCallbacks_;
    parlane::TaskHandle<void> returnWatch_;
    bool draining_ = false;
};

} // namespace kovra
