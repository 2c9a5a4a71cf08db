// Rules of the check that typed keys land in the focused text field, and the key-code sets that
// make posted keys look like a hardware keyboard's.
#pragma once

#include "platform/accessibility.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace kovra {

struct KeyFidelity {
    static const std::set<int64_t>& arrowKeycodes();
    static const std::set<int64_t>& functionKeyKeycodes();
    static const std::set<int64_t>& functionPlaneKeycodes();
    /// Arrow keys gain the numeric-pad and fn bits, the other function-plane keys the fn bit.
    static uint64_t hardwareFlags(int64_t key, uint64_t flags);
};

struct KeyLandingWatch {
    using FieldReading = platform::FieldReading;
    static constexpr double readAfter = 0.5;
    static constexpr double baselineAfterQuiet = 0.6;
    static constexpr double baselineFreshFor = 20;
    static constexpr double chainWindow = 120;
    static constexpr int missesPerRung = 3;
    static const std::set<int>& characterKeycodes();

    enum class Rung { normal, rebuiltSource, relaunchAsked };
    static std::string describe(Rung rung);

    struct Action {
        enum class Kind { none, rebuildSource, relaunch };
        Kind kind = Kind::none;
        std::string reason;
        bool operator==(const Action&) const = default;
    };

    struct State {
        Rung rung = Rung::normal;
        int misses = 0;
        std::optional<double> lastMissAt;
        std::optional<int64_t> chainField;
        int landed = 0;
        int missedTotal = 0;
        bool operator==(const State&) const = default;
    };

    static bool isCheckable(int code, bool down, uint64_t flags);
    /// true: the key landed; false: it changed nothing; nullopt: cannot tell.
    static std::optional<bool> compare(const std::optional<FieldReading>& before,
        const std::optional<FieldReading>& after, bool sameElement);
    static Action record(
        std::optional<bool> verdict, int64_t field, double now, State& state, const std::string& app);
    static bool stillFailing(int askedAtLanded, int askedAtMissed, const State& state);
    static bool recoveredSince(int askedAtLanded, const State& state);
};

} // namespace kovra
