#pragma once
// The one property through which the own encoders show the latency probe their current
// compression session.

#include "platform/video_compression.h"

#include <memory>

namespace parlane {

class KovraProbeSessionProviding {
public:
    virtual ~KovraProbeSessionProviding() = default;
    // The session the encoder encodes with now, or null.
    virtual std::shared_ptr<kovra::platform::VideoCompressionSession> probeSession() const = 0;
};

} // namespace parlane
