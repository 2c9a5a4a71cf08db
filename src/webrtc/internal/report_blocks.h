// Internal: the receiver-report blocks about the streams a connection sends, one record per
// stream. The media stack keeps only the last block of each report (its statistics then lose the
// picture's block to the one about its resends, or about the audio), so the blocks are read from
// each session's incoming RTCP before the stack handles it.
#pragma once

#include "webrtc/statistics_report.h"

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kovra::webrtc::detail {

/// One report block (RFC 3550 section 6.4.1) about a stream this side sends.
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0; ///< of 256, since the reporter's previous report
    int32_t cumulativeLost = 0; ///< may go negative with duplicates
    uint32_t extendedHighestSequence = 0;
    bool operator==(const ReportBlock&) const = default;
};

/// The blocks of the sender and receiver reports in a compound RTCP packet.
std::vector<ReportBlock> reportBlocksIn(GstBuffer* rtcp);

/// The share of packets lost between two blocks about one stream (lost over expected, 0..1); none
/// when no packet was expected between them or the counts went back (a new reporter).
std::optional<double> lossShareBetween(const ReportBlock& earlier, const ReportBlock& later);

/// The newest block per stream. Recorded on streaming threads, read on the main thread.
class ReportBlockBook {
public:
    /// Streams kept at most: a peer naming ever new streams cannot grow the book past it (the
    /// least recently reported goes first).
    static constexpr size_t kMaxStreams = 64;

    void record(const std::vector<ReportBlock>& blocks);
    std::optional<ReportBlock> latest(uint32_t ssrc) const;

    /// Gives each sent stream of `report` (an "outbound-rtp" entry) with a recorded block its own
    /// "remote-inbound-rtp" entry: lost count and fraction from the block, the round-trip time
    /// from the stack's entry about the same stream or, failing that, about another stream on the
    /// same transport (one reporter, one path).
    void amend(StatisticsReport& report) const;

private:
    struct Entry {
        ReportBlock block;
        uint64_t order = 0;
    };
    mutable std::mutex mutex_;
    std::map<uint32_t, Entry> latest_;
    uint64_t next_ = 0;
};

/// Records into `book` the blocks of the RTCP every RTP session of `webrtc` receives, for the
/// sessions there now and those made later.
void watchReportBlocks(GstElement* webrtc, const std::shared_ptr<ReportBlockBook>& book);

} // namespace kovra::webrtc::detail
