#pragma once

// One snapshot of a track's sender or receiver statistics: the typed records of one report grouped by kind,
// with each RTP stream record linked to the same stream's record in the previous snapshot.

#include "parlane/types/statistics.h"

#include <memory>
#include <string>
#include <vector>

namespace parlane {

class TrackStatistics {
public:
    // Converts every entry in order, drops the ones not understood, and warns once each when more than one
    // transport, local candidate or remote candidate record appears (the first one is kept).
    TrackStatistics(const std::vector<kovra::webrtc::Statistics>& entries,
        const std::shared_ptr<const TrackStatistics>& prevStatistics);

    std::vector<std::shared_ptr<const CodecStatistics>> codec;
    std::shared_ptr<const TransportStatistics> transportStats;
    std::vector<std::shared_ptr<const VideoSourceStatistics>> videoSource;
    std::vector<std::shared_ptr<const CertificateStatistics>> certificate;
    std::vector<std::shared_ptr<const IceCandidatePairStatistics>> iceCandidatePair;
    std::shared_ptr<const LocalIceCandidateStatistics> localIceCandidate;
    std::shared_ptr<const RemoteIceCandidateStatistics> remoteIceCandidate;
    std::vector<std::shared_ptr<const InboundRtpStreamStatistics>> inboundRtpStream;
    std::vector<std::shared_ptr<const OutboundRtpStreamStatistics>> outboundRtpStream;
    std::vector<std::shared_ptr<const RemoteInboundRtpStreamStatistics>> remoteInboundRtpStream;
    std::vector<std::shared_ptr<const RemoteOutboundRtpStreamStatistics>> remoteOutboundRtpStream;

    // "TrackStatistics(inboundRtpStream: [...])".
    std::string description() const;
};

// The typed record of one entry, or null for an entry type the client does not use (and for a media source
// whose kind is neither "audio" nor "video"). RTP stream records are linked to the record with the same id in
// `prevStatistics`.
std::shared_ptr<const Statistics> toParlaneType(
    const kovra::webrtc::Statistics& entry, const std::shared_ptr<const TrackStatistics>& prevStatistics);

// Highest simulcast layer first ("f", "h", "q", then records without a known layer).
std::vector<std::shared_ptr<const OutboundRtpStreamStatistics>> sortedByRidIndex(
    std::vector<std::shared_ptr<const OutboundRtpStreamStatistics>> records);

} // namespace parlane
