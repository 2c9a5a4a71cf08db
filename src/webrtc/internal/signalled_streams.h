// Internal: keeps RTP streams the remote description does not announce out of a connection's RTP
// sessions. A sender may start a new stream before the description that announces it has been
// applied here (an answerer sends as soon as it has answered, and loopback media outruns the
// signalling); the media stack cannot place such a stream, and may hand its packets to another
// section's receiver or take the process down. Its packets are dropped until the description that
// announces it is applied; the receiver then asks for the key frame it missed.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kovra::webrtc::detail {

class SignalledStreams {
public:
    /// The streams the remote description `sdp` announces: the ssrcs of its sending sections, or
    /// none to check when one of them announces none (the stack places such streams by other
    /// means).
    struct Announced {
        bool checked = false;
        std::set<uint32_t> ssrcs;
    };
    static Announced announcedBy(const std::string& sdp);

    /// Main thread, after a remote description is applied.
    void setRemoteDescription(const std::string& sdp);
    /// Any thread: whether RTP of `ssrc` goes on into the session.
    bool passes(uint32_t ssrc) const;
    uint64_t dropped() const { return dropped_.load(); }

    /// Puts the check on the RTP each transport of `webrtc` receives, now and for transports made
    /// later.
    static void install(GstElement* webrtc, const std::shared_ptr<SignalledStreams>& streams);

private:
    mutable std::mutex mutex_;
    Announced announced_;
    mutable std::atomic<uint64_t> dropped_ { 0 };
};

} // namespace kovra::webrtc::detail
