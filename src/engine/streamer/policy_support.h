// Small helpers shared by the screen-streaming policies: environment switches, the clock they are
// given, rounding and printf-style text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace kovra {

/// The process environment as the policies read it: name → value.
using Environment = std::map<std::string, std::string>;

/// The clock the policies are handed (never read by them); tests build instants from its epoch.
using PolicyClock = std::chrono::steady_clock;
using PolicyTime = PolicyClock::time_point;

/// Seconds from `from` to `to` (negative when `to` is earlier).
double secondsBetween(PolicyTime from, PolicyTime to);
/// `base` moved on by `seconds`.
PolicyTime addSeconds(PolicyTime base, double seconds);

/// A switch that is on unless `key` is set to exactly "0".
bool switchEnabled(const Environment& env, const char* key);

/// The environment of this process, read now.
Environment processEnvironment();

/// Nearest integer, halves away from zero; nullopt-free: the caller guarantees a finite value
/// within the 64-bit range (see clampToInt64 for values from outside).
int64_t roundHalfAway(double value);

/// A finite double turned into an integer within [lo, hi] (rounded half away from zero);
/// `fallback` for NaN. Infinities clamp to the bounds.
int64_t clampRounded(double value, int64_t lo, int64_t hi, int64_t fallback);

/// printf-style formatting into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kovra
