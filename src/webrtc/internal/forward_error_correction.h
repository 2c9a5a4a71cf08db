// Internal: forward error correction of video on a connection. Video transceivers negotiate RED
// with ULPFEC (webrtcbin's "fec-type"), as browsers offer it; a sender adds `parityPercent`
// parity packets per hundred video packets (webrtcbin's encoder: one parity packet over a
// picture's packets, or more over parts of a large one), and every video jitter buffer gets a
// rebuilding step in front of it (parity_recovery.h), so that a picture that lost one packet is
// whole again when its parity arrives, a round trip before a resend could come. What the parity
// cannot rebuild is asked for again as before (loss_repair.h).
#pragma once

#include "webrtc/configuration.h"

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra::webrtc::detail {

/// Whether connections made with `config` negotiate forward error correction: KOVRA_WEBRTC_FEC
/// when set (0 turns it off, as a benchmark's comparison run does; any other value on), else
/// its `forwardErrorCorrection` switch.
bool forwardErrorCorrectionWanted(const Configuration& config);

/// Sets "fec-type" (RED with ULPFEC) and "fec-percentage" on every video transceiver of `webrtc`
/// (before an offer or answer is made, so that its video sections carry "red" and "ulpfec").
void askForParityOnVideoTransceivers(GstElement* webrtc, int parityPercent);

/// The parity payload type of each received stream, from the remote description (jitter buffers
/// are made on streaming threads, where the description cannot be read from the media stack).
class ParityStreams {
public:
    /// Main thread, before the remote description `sdp` is applied.
    void setRemoteDescription(const std::string& sdp);
    /// Any thread: the parity payload type of `ssrc`'s section; a stream the description does not
    /// name takes that of the first video section with one. Nothing for audio, or without parity.
    std::optional<int> parityPayloadType(uint32_t ssrc) const;

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, int> bySsrc_;
    std::set<uint32_t> without_;
    std::optional<int> fallback_;
};

/// Puts a rebuilding step in front of every video jitter buffer inside `webrtc` whose stream has
/// parity, now and as they are made; the video transceivers an answer makes ask for parity as
/// askForParityOnVideoTransceivers does. A gap is still asked for again as soon as it shows (the
/// jitter buffer's request comes before the picture's parity can): a packet rebuilt here arrives
/// first, and its resend is dropped as a duplicate.
void installParityRecovery(
    GstElement* webrtc, const std::shared_ptr<ParityStreams>& streams, int parityPercent);

} // namespace kovra::webrtc::detail
