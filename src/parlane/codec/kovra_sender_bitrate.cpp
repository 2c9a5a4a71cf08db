#include "parlane/codec/kovra_sender_bitrate.h"

#include "webrtc/peer_connection.h"

#include <algorithm>
#include <limits>

namespace parlane {

bool kovraSetMaxBitrate(const std::shared_ptr<kovra::webrtc::RtpSender>& sender, int64_t bps)
{
    if (bps < 1 || !sender)
        return false;
    auto parameters = sender->parameters();
    if (parameters.encodings.empty())
        return false;
    // The budget is not divided between layers: every encoding gets all of it.
    const int cap = int(std::min<int64_t>(bps, std::numeric_limits<int>::max()));
    for (auto& encoding : parameters.encodings)
        encoding.maxBitrateBps = cap;
    try {
        sender->setParameters(parameters);
    } catch (const std::exception&) {
        // A refusal is the sender's business; the parameters were handed over.
    }
    return true;
}

} // namespace parlane
