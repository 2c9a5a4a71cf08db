// The floor for glass-to-glass latency on this machine: a bare GStreamer pipeline doing X11 capture
// → encode → RTP over loopback UDP → decode, with the encoder settings our sessions use.
#pragma once

#include "glass_figures.h"

#include <string>

namespace kovra::bench {

struct GlassCase {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    bool hevc = false; // H.265 when true, H.264 otherwise
    int bitrateKbps = 8000;
};

struct GlassResult {
    glass::GlassFigures figures; // counted after the warm-up
    std::string error; // empty on success
};

/// Runs the reference pipeline against X display `display` for `warmupSeconds`, then measures for
/// `seconds`.
GlassResult runReferencePipeline(
    const std::string& display, const GlassCase& c, int seconds, int warmupSeconds = 1);

} // namespace kovra::bench
