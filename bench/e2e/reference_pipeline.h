// The floor for glass-to-glass latency on this machine: a bare GStreamer pipeline doing X11 capture
// → encode → RTP over loopback UDP → decode, with the encoder settings our sessions use.
#pragma once

#include "glass_figures.h"
#include "stamp_painter.h"

#include <memory>
#include <string>

namespace kovra::bench {

struct GlassCase {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    bool hevc = false; // H.265 when true, H.264 otherwise
    bool chroma444 = false; // H.265 fed full chroma (Y444), as the own encoder is for 4:4:4
    int bitrateKbps = 8000;
};

struct GlassResult {
    glass::GlassFigures figures; // counted after the warm-up (latency, frame rate, wire rate)
    std::string error; // empty on success
};

/// Runs the reference pipeline against X display `display` for `warmupSeconds`, then measures for
/// `seconds`; latency runs from the stamps `painter` puts on the screen.
GlassResult runReferencePipeline(const std::string& display, const GlassCase& c, glass::StampPainter& painter,
    int seconds, int warmupSeconds = 1);

} // namespace kovra::bench
