// Internal: a process-unique SCTP association number for every peer connection. GStreamer draws
// each connection's number at random from 16 bits and keys its associations by it across the
// process, so two connections drawing the same number break each other's data channels.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace kovra::webrtc::detail {

/// Association numbers held by live connections; hands out the next free one after the last.
class SctpAssociationIds {
public:
    static constexpr uint32_t kCount = 65535; ///< numbers 0..65534, as GStreamer draws them

    /// The next number not held, or none when all are.
    std::optional<uint32_t> acquire();
    void release(uint32_t id);

private:
    std::mutex mutex_;
    std::set<uint32_t> held_;
    uint32_t next_ = 0;
};

/// Gives the SCTP elements `webrtc` makes (now or later) one number of their own, shared by its
/// encoder and decoder and released when `webrtc` is finalised; each decoder's source pads are
/// guarded as below, and a stream the peer resets hands on what was received for it first.
void keepSctpAssociationUnique(GstElement* webrtc);

/// Keeps a decoder source pad whose task is stopped from restarting it: GStreamer's SCTP decoder
/// restarts the task on a reconfigure or flush-stop sent up to the pad, also while it takes the
/// pad of a closed channel away, and that task then crashes on the pad's missing element.
void guardDecoderSourcePad(GstPad* pad);

/// Wakes every data-channel sender of `webrtc` that waits inside the SCTP encoder for room in the
/// association's send buffer, so that taking the connection down does not wait for it. Once the
/// peer has gone it never acknowledges again, and the sender would hold its pad until the
/// association gives up (minutes).
void releaseBlockedSctpSenders(GstElement* webrtc);

} // namespace kovra::webrtc::detail
