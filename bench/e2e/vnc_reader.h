// A minimal VNC viewer for the benchmark: RFB 3.8 over loopback TCP, no authentication, raw
// encoding only, 32-bit BGRX pixels. It asks for incremental updates one after another, keeps the
// framebuffer and reads the painted stamp after each update, so the VNC road is measured the way
// our own is (painted stamp -> picture at the viewer).
#pragma once

#include "glass_figures.h"
#include "stamp_painter.h"

#include <cstdint>
#include <string>

namespace kovra::bench {

struct VncResult {
    glass::GlassFigures figures; // new pictures, latency, wire rate over the measured span
    std::string error; // empty on success
};

/// Reads the VNC server on 127.0.0.1:`port` for `warmupSeconds`, then measures for `seconds`.
VncResult readVncServer(uint16_t port, glass::StampPainter& painter, int seconds, int warmupSeconds = 1);

} // namespace kovra::bench
