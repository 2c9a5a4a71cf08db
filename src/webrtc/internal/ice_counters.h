// Internal: packets received at the ICE level of a peer connection (everything its ICE sources
// hand on: RTP, RTCP and DTLS with the SCTP data channels inside), and the transport and
// candidate-pair figures webrtcbin 1.22 leaves out of its statistics.
#pragma once

#include "webrtc/peer_connection.h"
#include "webrtc/statistics_report.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kovra::webrtc::detail {

struct IcePacketCounters {
    std::atomic<uint64_t> packetsReceived { 0 };
    std::atomic<uint64_t> bytesReceived { 0 };
    std::atomic<int> sources { 0 }; ///< ICE sources being counted
};

/// Counts what every ICE source inside `webrtc` receives, from now on and for sources made later.
void countIcePackets(GstElement* webrtc, const std::shared_ptr<IcePacketCounters>& counters);

/// Adds to `report`: packet and byte counts on each transport and on its selected candidate
/// pair (only once a source is counted), and the selected pair's `state` "succeeded" and
/// `nominated` while ICE is connected or completed. Figures already present are kept.
void addIceFigures(StatisticsReport& report, const IcePacketCounters& counters, IceConnectionState ice);

} // namespace kovra::webrtc::detail
