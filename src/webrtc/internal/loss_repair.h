// Internal: repair of lost video packets on a connection. Video sections are negotiated with NACK
// and RTX (webrtcbin's transceiver "do-nack"); every video jitter buffer asks for a missing packet
// again and holds the packets behind it for at most the repair window, and the RTX sender keeps a
// short history of what went out to answer from. A gap that is not repaired within the window
// reaches the depayloader as a loss, and the receiver asks for a key frame (PLI) as before.
#pragma once

#include "webrtc/configuration.h"

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kovra::webrtc::detail {

/// How long the RTX sender keeps what it sent, to answer retransmission requests from.
inline constexpr std::chrono::milliseconds kRetransmissionHistory { 500 };

/// Whether connections made with `config` repair video loss: its `retransmission` switch, unless
/// KOVRA_WEBRTC_NO_RETRANSMISSION is set in the environment (a benchmark's comparison run).
bool lossRepairWanted(const Configuration& config);

/// Sets "do-nack" on every video transceiver of `webrtc` (before an offer or answer is made, so
/// that its video sections carry "nack" feedback and an RTX payload type).
void askForRepairOnVideoTransceivers(GstElement* webrtc);

/// What the repair needs to know of a connection's streams: the kinds of the received ones, from
/// the remote description (jitter buffers are made on streaming threads, where reading the
/// description from the media stack could deadlock), and the RTX stream of each sent one.
class RepairStreams {
public:
    /// Main thread, before the remote description `sdp` is applied.
    void setRemoteDescription(const std::string& sdp);
    /// Any thread: whether `ssrc` is a video stream; one the description does not name counts as
    /// video when the description sends video at all.
    bool isVideo(uint32_t ssrc) const;

    /// Main thread: each sent stream's RTX stream (sent ssrc → RTX ssrc, as the local description
    /// announces them); an RTX sender takes a stream's RTX ssrc at the stream's first packet.
    void setRetransmissionStreams(std::map<uint32_t, uint32_t> rtxBySsrc);
    /// Any thread: the RTX streams as the RTX sender's "ssrc-map" (the caller frees it).
    GstStructure* ssrcMap() const;

private:
    mutable std::mutex mutex_;
    std::set<uint32_t> audio_, video_;
    bool sendsVideo_ = false;
    std::map<uint32_t, uint32_t> rtxBySsrc_;
};

/// Sets up the jitter buffers and RTX senders inside `webrtc`, now and as they are made: video
/// jitter buffers retransmit and wait up to `window` for a missing packet; audio ones are left as
/// they are (their playout waits on no retransmission).
void installLossRepair(
    GstElement* webrtc, const std::shared_ptr<RepairStreams>& streams, std::chrono::milliseconds window);

} // namespace kovra::webrtc::detail
