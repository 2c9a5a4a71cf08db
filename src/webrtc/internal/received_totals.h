// Internal: the counts of received streams that an RTP session has forgotten. A session drops a
// stream some seconds after its last packet or its goodbye, and its counts with it; the stream's
// receiver and its decoded frames stay, and so must what was counted of it. The counts a dropped
// stream had are kept here and carried into every later report of that stream (added to what a
// session counts of it anew, should it come back).
#pragma once

#include "webrtc/statistics_report.h"

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kovra::webrtc::detail {

class ReceivedTotals {
public:
    struct Counts {
        uint64_t packets = 0, bytes = 0, nacks = 0;
        int64_t lost = 0;
    };
    /// Streams kept at most: a peer naming ever new streams cannot grow it past this (the one
    /// forgotten longest ago goes first).
    static constexpr size_t kKept = 256;

    /// What an RTP source's "stats" structure counted of a received stream; none for a stream this
    /// side sends.
    static std::optional<Counts> countsOf(const GstStructure* sourceStats);
    /// Puts `counts` into `st`'s packet, byte, loss and request figures.
    static void set(const Counts& counts, Statistics& st);
    /// Adds `counts` to `st`'s figures; a figure `st` lacks is taken as 0.
    static void add(const Counts& counts, Statistics& st);

    /// A session dropped the stream `ssrc`, which had `counts` (any thread).
    void forgotten(uint32_t ssrc, const Counts& counts);
    /// Every forgotten stream's counts (any thread).
    std::map<uint32_t, Counts> carried() const;

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, Counts> carried_;
    std::deque<uint32_t> order_; // oldest first
};

/// Keeps the counts of every received stream `webrtc`'s RTP sessions drop in `totals`.
void watchReceivedTotals(GstElement* webrtc, const std::shared_ptr<ReceivedTotals>& totals);

} // namespace kovra::webrtc::detail
