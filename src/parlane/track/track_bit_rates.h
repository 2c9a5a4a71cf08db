// Bit rates between two consecutive statistics snapshots of one RTP stream, and their display texts.
// Pure functions of the linked records.
#pragma once

#include "parlane/types/statistics.h"

#include <cstdint>
#include <string>

namespace parlane {

/// Bits per second sent since the record's previous one: 0 without a previous record or byte counts,
/// for equal timestamps, a counter that went back, or a rate that is not finite or needs more than 64
/// bits. The time difference counts by its absolute value.
std::uint64_t bps(const OutboundRtpStreamStatistics& statistics);
/// The same for bytes received, except that a time difference that is not positive gives 0.
std::uint64_t bps(const InboundRtpStreamStatistics& statistics);

/// format(bps) of the record's rate ("16.0Kbps").
std::string formattedBps(const OutboundRtpStreamStatistics& statistics);
std::string formattedBps(const InboundRtpStreamStatistics& statistics);

} // namespace parlane
