#include "webrtc/rtp_parameters.h"

namespace kovra::webrtc {

std::optional<RtpEncodingParameters> effectiveEncoding(const std::vector<RtpEncodingParameters>& encodings)
{
    std::optional<RtpEncodingParameters> best;
    for (const auto& e : encodings) {
        if (!e.isActive)
            continue;
        if (!best || e.scaleResolutionDownBy.value_or(1.0) < best->scaleResolutionDownBy.value_or(1.0))
            best = e;
    }
    return best;
}

} // namespace kovra::webrtc
