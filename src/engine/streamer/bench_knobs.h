// The one log line that lists the benchmark and tuning variables set in this process, from a fixed
// allow-list, with values shown only when short and plain so no credential reaches the log.
#pragma once

#include "engine/streamer/policy_support.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra::BenchKnobs {

/// The knob names, in the order of the line.
const std::vector<std::string>& watched();
/// "bench knobs: none (stock behavior)" or "bench knobs ACTIVE (n): NAME=value …".
std::string banner(const Environment& env);
/// A knob's value as logs may show it: itself when short and plain, "<set>" otherwise,
/// "(empty)" when empty.
std::string shownValue(const std::string& value);
/// banner() of the process environment read now.
std::string currentBanner();
/// The process banner on the first call in the process; nullopt on every later call.
std::optional<std::string> bannerOnce();
/// Runs the built-in cases, printing one line each and a summary; 0 when all pass.
int selftest();

} // namespace kovra::BenchKnobs
