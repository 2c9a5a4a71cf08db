// Internal: delay, loss and a rate limit imposed on what a peer connection's ICE elements send and
// receive (RTP, RTCP and DTLS with the data channels inside), inside the process, so congestion
// can be tested without network privileges. Each ICE source and sink gets its own lane: packets a
// lane holds are handed on, in order, by the lane's thread when they are due.
#pragma once

#include "webrtc/peer_connection.h"

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kovra::webrtc::detail {

/// The fate of one packet under a lane's conditions; pure, with the clock and the random draw
/// passed in.
struct ImpairmentVerdict {
    bool drop = false;
    std::chrono::steady_clock::time_point release; // when it may go on (only when not dropped)
};

/// The bottleneck state of one lane: when its link is free again.
struct BottleneckState {
    std::chrono::steady_clock::time_point freeAt {};
};

/// Loss first (a draw below `lossFraction` drops, DTLS handshake records are spared so that
/// connections still come up); then the rate limit (the packet waits for the link, and is dropped
/// when it would wait longer than `maxQueueing`); then the delay, added to when it leaves the link.
ImpairmentVerdict judgePacket(const LinkImpairment& conditions, BottleneckState& link, size_t bytes,
    bool dtlsHandshake, double draw, std::chrono::steady_clock::time_point now,
    std::chrono::milliseconds maxQueueing = std::chrono::milliseconds(250));

/// True when `data` starts a DTLS handshake, alert or cipher-change record (content types 20-22).
bool isDtlsControlRecord(const uint8_t* data, size_t size);
/// True when `data` starts an RTP packet (version 2, not an RTCP packet type 192-223), encrypted
/// or not: SRTP leaves the header in the clear.
bool isRtpPacket(const uint8_t* data, size_t size);

/// Spaces the RTCP reports of every RTP session inside `webrtc`, present and made later, at
/// least `interval` apart (the sessions randomise around it).
void setRtcpInterval(GstElement* webrtc, std::chrono::milliseconds interval);

class LinkImpairer {
public:
    LinkImpairer() = default;
    ~LinkImpairer();
    LinkImpairer(const LinkImpairer&) = delete;
    LinkImpairer& operator=(const LinkImpairer&) = delete;

    /// Impairs every ICE source and sink inside `webrtc`, present and made later.
    void attach(GstElement* webrtc);
    /// New conditions for every lane; all zero lets packets through untouched once the held
    /// ones are gone.
    void set(const LinkImpairment& conditions);
    /// Drops held packets and ends the lanes' threads; everything passes afterwards.
    void stop();
    /// The RTP packets the conditions have dropped so far, every lane and direction together.
    uint64_t droppedRtpPackets();

    struct Lane;

private:
    void addElement(GstElement* element);
    static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self);

    std::mutex mutex_;
    GstElement* webrtc_ = nullptr; // not owned: stop() runs before the element goes
    gulong handler_ = 0;
    LinkImpairment conditions_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<Lane>> lanes_;
};

} // namespace kovra::webrtc::detail
