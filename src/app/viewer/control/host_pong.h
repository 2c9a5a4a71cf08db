// The facts of one pong the host sent, as the viewer received them: what the control channel
// hands its session and what the frozen-picture watch weighs.
#pragma once

#include <cstdint>
#include <optional>

namespace kovra::viewer::control {

/// One pong: the uptime of its arrival, then the host's own fields.
struct HostPong {
    double at = 0;
    bool standby = false;
    double capFps = 0;
    bool stalled = false;
    std::optional<std::int64_t> viewers;
};

} // namespace kovra::viewer::control
