// The floor for glass-to-glass latency on this machine: a bare GStreamer pipeline doing X11 capture
// → encode → RTP over loopback UDP → decode, with the encoder settings our sessions use.
#pragma once

#include <string>
#include <vector>

namespace kovra::bench {

struct GlassCase {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    bool hevc = false; // H.265 when true, H.264 otherwise
    int bitrateKbps = 8000;
};

struct GlassResult {
    std::vector<double> latenciesMs; // capture stamp → decoded, one per matched frame
    int framesDecoded = 0;
    double seconds = 0;
    std::string error; // empty on success
};

/// Runs the reference pipeline against X display `display` for `seconds`.
GlassResult runReferencePipeline(const std::string& display, const GlassCase& c, int seconds);

} // namespace kovra::bench
