// The fit-screen asks' facts and rules: what the window and picture look like, the per-seat
// bookkeeping, the record handed to the picture's decision, and the per-host memory of the sizes
// the viewed Mac carried out for each screen of this Mac.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kovra::viewer::control {

struct FitSize {
    int w = 0;
    int h = 0;
    double scale = 2.0;
    int hz = 60;
    bool operator==(const FitSize&) const = default;
};

/// Sizes the viewed Mac carried out, per host and screen key, kept 30 days ("fitsize_" + host).
class FitSizeMemory {
public:
    static constexpr double keepFor = 2'592'000; // 30 days
    static constexpr double refreshAfter = 3'600; // an unchanged size's time is rewritten hourly
    static constexpr std::size_t maxScreens = 12;
    /// Stored in the settings file at `file`.
    explicit FitSizeMemory(std::filesystem::path file);
    /// The remembered size for `screen` (scale 2 and 60 Hz when not stored); with a time, none
    /// once 30 days old.
    std::optional<FitSize> size(
        const std::string& host, const std::string& screen, std::optional<double> nowEpoch) const;
    /// Remembers `size` for the screen (the 12 most recent screens of a host are kept); true when
    /// a new or different size was stored.
    bool remember(const std::string& host, const std::string& screen, const std::string& name,
        const FitSize& size, double nowEpoch) const;

private:
    std::filesystem::path file_;
};

struct ScreenKey {
    std::string uuid;
    std::string name;
};

enum class FitFloor { unknown, free, mine, other };

/// What the seat knows of the viewed Mac's floor, for the fit ask.
struct FitFloorFacts {
    bool hostHasFloorCap = false;
    bool floorKnown = false;
    std::optional<std::string> floorHolder;
    std::string myIdentity;
    std::optional<double> floorUnknownSince, connectedAt, hostHeardAt; ///< uptime
};

/// The window and picture as the owner sees them now (kept up to date by the picture surface).
struct FitView {
    double viewW = 0, viewH = 0; // pixels
    double viewScale = 2.0;
    int viewScreenHz = 60;
    std::optional<ScreenKey> screen;
    bool fullScreen = false;
    bool inLiveResize = false;
    bool liveResizeSeen = false;
    bool hidden = false; // the watching report says hidden
    bool screenSharingInFront = false;
    bool revealed = false;
    bool opensFullScreen = false;
    std::optional<double> connectedAt; // uptime of the current connection
    /// The picture shown: size and seconds it has held it.
    int shownW = 0, shownH = 0;
    double shownHeldFor = 0;
    /// The opening size before the first ask of the seat, with why.
    std::optional<std::pair<FitSize, std::string>> opening;
};

/// The latest move of the window to a screen (set by the owner's screen events).
struct ScreenChangeRecord {
    double at = 0; // uptime
    std::string screen;
    bool leftFullScreen = false;
    bool sameScreen = false;
    bool askedRemembered = false;
};

/// The per-seat fit bookkeeping.
struct FitState {
    int asks = 0;
    std::optional<double> askedConnection;
    std::optional<std::pair<int, int>> lastAsk;
    std::optional<double> lastAskAt;
    std::optional<std::pair<double, int>> lastAskParams;
    std::optional<std::string> lastAskScreen;
    std::optional<std::string> eventScreen;
    std::optional<double> heldSince;
    std::optional<FitSize> carry;
    std::optional<std::pair<std::string, FitSize>> savedSize;
    std::optional<std::pair<std::string, double>> savedAsk;
    std::optional<std::string> savedUnknown;
    struct Refusal {
        std::string reason;
        double at = 0;
    };
    std::optional<Refusal> refusal;
    std::optional<double> floorMineSince;
    std::optional<double> openingAskedAt;
    bool isUp = false;
    double prevViewW = 0, prevViewH = 0;
    int viewPxHeld = 0;
    double viewPxChangedAt = 0;
    std::string lastWhy;
    std::optional<ScreenChangeRecord> screenChange;
    std::optional<double> displaysChangedAt;
};

/// The screen-change facts of one tick.
struct FitScreenChange {
    double secondsAgo = 0;
    std::optional<std::pair<int, int>> remembered;
    bool fullScreen = false;
    bool fullScreenOwed = false;
    bool hostAnswersSaved = false;
    bool askedRemembered = false;
    std::optional<double> savedAskedSecondsAgo;
    bool hostHasNoShape = false;
    bool hidden = false;
};

/// The record the decision reads.
struct FitInput {
    bool enabled = true;
    bool hostSupports = false;
    bool canDrive = true;
    double viewW = 0, viewH = 0;
    bool viewPxSettled = false;
    double streamW = 0, streamH = 0;
    bool streamStable = false;
    int asks = 0;
    std::optional<std::pair<int, int>> lastAsk;
    std::optional<double> lastAskSecondsAgo;
    std::optional<std::pair<std::string, double>> refusal;
    std::optional<std::pair<int, int>> opening;
    bool arriving = false;
    std::optional<FitScreenChange> screenChange;
    FitFloor floor = FitFloor::unknown;
};

struct FitDecision {
    enum class Kind { ask, wait, askSaved };
    Kind kind = Kind::wait;
    int w = 0, h = 0;
    std::string reason;
};

/// The picture's decision and its one helper for hidden windows.
struct FitDecide {
    std::function<FitDecision(const FitInput&)> decide;
    std::function<bool(const std::optional<FitScreenChange>&, bool screenSharingInFront)> hiddenMayAsk;
};

/// What the first half of the tick hands the second.
struct FitTickFacts {
    FitInput input;
    std::optional<ScreenKey> key;
    bool settled = false;
    std::optional<FitScreenChange> change;
};

/// Small rules of the tick.
struct FitRules {
    /// The window size has held: 2 counted ticks, or 0.4 s within 8 s of landing on a screen.
    static bool settled(
        int heldTicks, double heldSeconds, std::optional<double> screenChangedSecondsAgo, bool liveResize);
    /// Within 8 % of the last ask in both dimensions, on a stable picture.
    static bool holds(int w, int h, const std::optional<std::pair<int, int>>& lastAsk, bool stable);
    static bool sizeDiffers(double aw, double ah, double bw, double bh);
    static bool budgetResets(double heldFor) { return heldFor >= 60.0; }
    /// Free for a host without the floor; before floor news, free 3 s after the latest of losing
    /// it, connecting and hearing the host (else unknown); then free for no or an empty holder,
    /// mine for this seat, else other.
    static FitFloor floorState(const FitFloorFacts& facts, double now);
    static bool refusalLifted(
        const std::string& reason, FitFloor floor, double refusedAgo, std::optional<double> mineFor);
    /// The window's pixel size truncated and rounded down to even numbers.
    static std::pair<int, int> target(double w, double h);
};

} // namespace kovra::viewer::control
