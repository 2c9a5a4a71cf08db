// Pure policies of the system key tap: its health and place among the display's key grabs
// (TapOrder) and the time budget of its decision per keystroke (TapBudget). The web seat's text
// insertion gate is app/viewer/web/seat_rules.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::viewer {

struct TapOrder {
    /// One row of the tap list, in list order (earlier rows see keys first).
    struct Entry {
        int32_t pid = 0;
        bool atHID = false; ///< takes every key (keyboard grab) rather than chords
        bool active = true; ///< filters (false: listens only)
        bool enabled = true;
        bool watchesKeys = false;
        bool cooperating = false;
        bool watchesFlags = false;
    };

    struct ReceivesKeys {
        bool atHID = false;
        bool operator==(const ReceivesKeys&) const = default;
    };
    struct ModifiersOnly {
        bool atHID = false;
        bool operator==(const ModifiersOnly&) const = default;
    };
    struct NotMeasured {
        std::string reason;
        bool operator==(const NotMeasured&) const = default;
    };
    using HookHealth = std::variant<ReceivesKeys, ModifiersOnly, NotMeasured>;
    static std::string words(const HookHealth& health);

    enum class WithheldStep { rebuild, waitForQuiet, giveUp };

    struct Reseat {
        int32_t rivalPid = 0;
        bool operator==(const Reseat&) const = default;
    };
    struct WaitForQuiet {
        int32_t rivalPid = 0;
        bool operator==(const WaitForQuiet&) const = default;
    };
    struct HoldOff {
        int32_t rivalPid = 0;
        int reseatsAgainstIt = 0;
        bool operator==(const HoldOff&) const = default;
    };
    struct InFront {
        bool operator==(const InFront&) const = default;
    };
    using Verdict = std::variant<Reseat, WaitForQuiet, HoldOff, NotMeasured, InFront>;

    static constexpr int maxWithheldRebuilds = 1;
    static constexpr int maxReseatsPerRival = 3;
    static constexpr int maxReseatsPerSession = 9;
    static const std::vector<std::string>& cooperatingExecutableDirs();

    static HookHealth hookHealth(const std::vector<Entry>& list, int32_t myPid);
    static Verdict decide(const std::vector<Entry>& list, int32_t myPid, bool keyboardQuiet,
        const std::map<int32_t, int>& reseatsByRival, bool atHID);
    static WithheldStep withheldStep(int rebuildsSpent, bool keyboardQuiet);
    static bool isCooperating(const std::optional<std::string>& executablePath);
};

/// Time budget of the tap's decision per keystroke. Times are seconds on one steady clock.
class TapBudget {
public:
    struct Limits {
        double slowMs = 50;
        double criticalMs = 750;
        double window = 10;
        int slowCount = 5;
        double baseCoolOff = 30;
        double maxCoolOff = 300;
        double forgiveAfter = 600;
    };
    struct Verdict {
        bool trip = false;
        std::string reason;
        bool operator==(const Verdict&) const = default;
    };

    TapBudget();
    explicit TapBudget(Limits limits);
    Verdict record(double elapsedMs, double now);
    /// Forgets the slow keystrokes (at the end of a stand-down).
    void rearmed() { slowAt_.clear(); }
    double coolOffSeconds() const { return coolOff_; }
    const Limits& limits() const { return limits_; }

private:
    Verdict trip(double now, std::string reason);
    Limits limits_;
    std::vector<double> slowAt_;
    std::optional<double> lastTripAt_;
    double coolOff_;
};

} // namespace kovra::viewer
