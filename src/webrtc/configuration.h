// Configuration of a peer connection: ICE servers and gathering policies.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::webrtc {

struct IceServer {
    std::vector<std::string> urls; ///< "stun:host:port", "turn:host:port?transport=udp", "turns:…"
    std::optional<std::string> username;
    std::optional<std::string> credential;
    bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy { none, relay, noHost, all };
enum class BundlePolicy { balanced, maxCompat, maxBundle };
/// Kept for the client's configuration; webrtcbin honours only gathering once: libnice gathers each
/// stream once and webrtcbin 1.22 cannot start a new ICE generation, so a connection's candidates
/// are gathered once whichever policy is set. A new network is reached by a new connection.
enum class ContinualGatheringPolicy { gatherOnce, gatherContinually };

struct Configuration {
    std::vector<IceServer> iceServers;
    IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
    BundlePolicy bundlePolicy = BundlePolicy::maxBundle;
    ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::gatherContinually;
    bool tcpCandidates = true;
    /// Gather host candidates on 127.0.0.1 only, with no UPnP and no TCP: for tests and for a
    /// server that only serves this machine.
    bool loopbackOnly = false;
    /// Receive jitter-buffer depth; 0 gives the lowest latency (loopback and LAN).
    int jitterBufferLatencyMs = 0;
    /// Decode received media and hand it to the receivers' tracks; a forwarding server turns
    /// this off and only relays (see PeerConnection::addForwardedTrack).
    bool decodeReceivedMedia = true;
    /// Shortest spacing of this side's RTCP reports; unset keeps the media stack's 5 s. A
    /// forwarding server shortens it so that publishers get receiver reports about every second.
    std::optional<int> rtcpIntervalMs;
    /// Repair of lost video packets: receivers ask for them again (NACK) and senders resend them
    /// from a short history (RTX). A packet still missing after `lossRepairWindowMs` is given up
    /// and a key frame asked for (PLI); off, every loss waits for a key frame. On, RTCP reports go
    /// about 50 ms apart whatever `rtcpIntervalMs` says (feedback waits on their slots).
    bool retransmission = true;
    int lossRepairWindowMs = 200;
    /// Forward error correction of video: video sections offer and accept RED with ULPFEC parity,
    /// and a received picture that lost one packet is rebuilt from its parity when that arrives,
    /// with no round trip; what parity cannot rebuild is left to `retransmission`. On unless
    /// turned off here or with KOVRA_WEBRTC_FEC=0.
    bool forwardErrorCorrection = true;
    /// Parity packets sent per hundred video packets (0: none, only RED around the media). A
    /// forwarder sends parity on the hop to its viewers; a publisher leaves it at 0, since the
    /// forwarder drops a publisher's parity packets and their gaps would reach the viewers.
    int parityPercent = 0;
};

} // namespace kovra::webrtc
