// Whether to ask the viewed Mac to take the session window's pixel shape now, to ask for the shape
// it keeps on file for this display, or to wait, and why. Pure: the session gathers the facts,
// acts on the answer and keeps the ask bookkeeping.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace kovra::viewer {

namespace MacFitAsk {

struct SizeD {
    double w = 0, h = 0;
    bool operator==(const SizeD&) const = default;
};
struct SizeI {
    int w = 0, h = 0;
    bool operator==(const SizeI&) const = default;
};
inline constexpr double aspectSlack = 0.03;
inline constexpr int maxAsks = 8;
inline constexpr SizeI minPx { 1200, 760 };
inline constexpr double refusalCooldown = 120;
inline constexpr double screenChangeWindow = 8;
inline constexpr double fullScreenWait = 4;
inline constexpr double savedAnswerWait = 1.6;
inline constexpr double sizeSlack = 0.08;
inline constexpr double starvedFactor = 1.5;
inline constexpr double sizeReleaseWait = 10;
/// Refusals that hold for the rest of the connection.
bool isFinalRefusal(const std::string& reason);
/// How long a refusal holds.
double refusalHold(const std::string& reason);

enum class FloorState { unknown, free, mine, other };

struct ScreenChange {
    double secondsAgo = 0;
    std::optional<SizeI> remembered;
    bool fullScreen = false;
    bool fullScreenOwed = false;
    bool hostAnswersSaved = false;
    bool askedRemembered = false;
    std::optional<double> savedAskedSecondsAgo;
    bool hostHasNoShape = false;
    bool hidden = false;
    bool operator==(const ScreenChange&) const = default;
};

struct Refusal {
    std::string reason;
    double secondsAgo = 0;
    bool operator==(const Refusal&) const = default;
};

struct Input {
    bool enabled = false;
    bool hostSupports = false;
    bool canDrive = false;
    SizeD viewPx;
    bool viewPxSettled = false;
    SizeD streamPx;
    bool streamStable = false;
    int asks = 0;
    std::optional<SizeI> lastAsk;
    std::optional<double> lastAskSecondsAgo;
    std::optional<Refusal> refusal;
    std::optional<SizeI> opening;
    bool arriving = false;
    std::optional<ScreenChange> screenChange;
    FloorState floor = FloorState::unknown;
    bool operator==(const Input&) const = default;
};

struct Ask {
    int pxW = 0, pxH = 0;
    bool operator==(const Ask&) const = default;
};
struct Wait {
    std::string reason;
    bool operator==(const Wait&) const = default;
};
struct AskSaved {
    bool operator==(const AskSaved&) const = default;
};
using Decision = std::variant<Ask, Wait, AskSaved>;

/// The ask, from the facts the fit tick gathers (its small rules are control::FitRules).
Decision decide(const Input& input);
/// The shapes' aspect ratios differ by more than 3 % (never for an empty size).
bool aspectDiffers(SizeD a, SizeD b);
/// A hidden window may still ask: just moved to a display, going full screen, with a shape to ask.
bool hiddenMayAsk(const std::optional<ScreenChange>& change, bool screenSharingInFront);

} // namespace MacFitAsk

} // namespace kovra::viewer
