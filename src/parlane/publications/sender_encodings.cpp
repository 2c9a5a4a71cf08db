#include "parlane/publications/sender_encodings.h"

namespace parlane {

void applyComputedEncodings(std::vector<kovra::webrtc::RtpEncodingParameters>& current,
    const std::vector<kovra::webrtc::RtpEncodingParameters>& computed)
{
    for (auto& encoding : current) {
        const kovra::webrtc::RtpEncodingParameters* match = nullptr;
        for (const auto& candidate : computed) {
            if (candidate.rid == encoding.rid) {
                match = &candidate;
                break;
            }
        }
        if (match) {
            encoding.isActive = match->isActive;
            encoding.scaleResolutionDownBy = match->scaleResolutionDownBy;
            encoding.maxBitrateBps = match->maxBitrateBps;
            encoding.maxFramerate = match->maxFramerate;
        } else {
            encoding.isActive = false;
            encoding.scaleResolutionDownBy.reset();
            encoding.maxBitrateBps.reset();
            encoding.maxFramerate.reset();
        }
    }
}

} // namespace parlane
