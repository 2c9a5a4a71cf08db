// The cable picture's ten-second reading, pure: receive and on-screen latencies, rates, data,
// passed-over frames, pixel checks and pacing as a map of named values and one log line; the
// give-up rule for frames that arrive but never reach the screen; the trace file's title.
#pragma once

#include "app/viewer/cable/cable_presenter.h"
#include "cable/cable_pacing.h"
#include "cable/cable_viewer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kovra::viewer::cablestats {

inline constexpr double kWindowSeconds = 10;

/// The value at min(n − 1, floor(p × n)) of the sorted list; NaN for an empty one.
double pct(std::vector<double> values, double p);

struct Window {
    double seconds = 0;
    std::vector<cable::CableViewer::FrameTiming> timings;
    std::vector<CablePresenter::PresentSample> samples;
    uint64_t skipped = 0;
    double offset = 0; ///< host clock minus this computer's
    uint64_t hashChecks = 0, hashMismatches = 0, resyncs = 0;
    std::pair<double, double> size;
    cable::CablePacing::Surface surface;
    cable::CablePacing::Asks asks;
    double linkLatency = 0;
};
struct Result {
    nlohmann::json reading;
    std::string line;
};
Result measure(const Window& w);

struct Undrawn {
    int count = 0;
    bool giveUp = false;
};
/// Windows in a row with frames (30 or more) and none on screen while the window is visible.
Undrawn undrawn(int before, bool windowVisible, size_t frames, size_t onscreen);

std::string traceTitle(std::pair<double, double> size, const cable::CablePacing::Surface& surface);

} // namespace kovra::viewer::cablestats
