#include "webrtc/internal/report_blocks.h"

#include "webrtc/internal/gst_glue.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>
#include <string>

namespace kovra::webrtc::detail {

std::vector<ReportBlock> reportBlocksIn(GstBuffer* buffer)
{
    std::vector<ReportBlock> blocks;
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!buffer || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return blocks;
    GstRTCPPacket packet;
    for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type != GST_RTCP_TYPE_SR && type != GST_RTCP_TYPE_RR)
            continue;
        const guint count = gst_rtcp_packet_get_rb_count(&packet);
        for (guint i = 0; i < count; ++i) {
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
            blocks.push_back({ ssrc, fraction, lost, highest });
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return blocks;
}

std::optional<double> lossShareBetween(const ReportBlock& earlier, const ReportBlock& later)
{
    if (later.extendedHighestSequence <= earlier.extendedHighestSequence)
        return std::nullopt;
    const double expected = double(later.extendedHighestSequence - earlier.extendedHighestSequence);
    const double lost = double(int64_t(later.cumulativeLost) - int64_t(earlier.cumulativeLost));
    return std::clamp(lost / expected, 0.0, 1.0);
}

void ReportBlockBook::record(const std::vector<ReportBlock>& blocks)
{
    std::lock_guard lock(mutex_);
    for (const auto& block : blocks) {
        if (!latest_.contains(block.ssrc) && latest_.size() >= kMaxStreams) {
            auto oldest = std::min_element(latest_.begin(), latest_.end(),
                [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
            latest_.erase(oldest);
        }
        latest_[block.ssrc] = { block, next_++ };
    }
}

std::optional<ReportBlock> ReportBlockBook::latest(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    const auto it = latest_.find(ssrc);
    return it == latest_.end() ? std::nullopt : std::optional(it->second.block);
}

void ReportBlockBook::amend(StatisticsReport& report) const
{
    std::map<std::string, double> rttByTransport;
    for (const auto* s : report.ofType("remote-inbound-rtp"))
        if (auto rtt = s->number("roundTripTime"); rtt && s->text("transportId"))
            rttByTransport[*s->text("transportId")] = std::max(rttByTransport[*s->text("transportId")], *rtt);
    std::vector<Statistics> added;
    for (auto& [id, out] : report.statistics) {
        if (out.type != "outbound-rtp" || !out.number("ssrc"))
            continue;
        const auto ssrc = uint32_t(*out.number("ssrc"));
        const auto block = latest(ssrc);
        if (!block)
            continue;
        const std::string remoteId = "rtp-remote-inbound-stream-stats_" + std::to_string(ssrc);
        const auto existing = report.statistics.find(remoteId);
        Statistics remote;
        if (existing != report.statistics.end())
            remote = existing->second;
        remote.id = remoteId;
        remote.type = "remote-inbound-rtp";
        remote.timestamp_us = out.timestamp_us;
        remote.values["ssrc"] = uint64_t(ssrc);
        remote.values["localId"] = id;
        for (const char* key : { "codecId", "transportId", "kind" })
            if (auto it = out.values.find(key); it != out.values.end())
                remote.values[key] = it->second;
        remote.values["packetsLost"] = int64_t(block->cumulativeLost);
        remote.values["fractionLost"] = block->fractionLost / 256.0;
        if (!remote.number("roundTripTime"))
            if (auto transport = out.text("transportId"))
                if (auto it = rttByTransport.find(*transport); it != rttByTransport.end())
                    remote.values["roundTripTime"] = it->second;
        out.values["remoteId"] = remoteId;
        added.push_back(std::move(remote));
    }
    for (auto& remote : added)
        report.statistics[remote.id] = std::move(remote);
}

namespace {

using BookRef = SignalData<std::shared_ptr<ReportBlockBook>>;

void onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data)
{
    const platform::HandoverScope handover;
    (*static_cast<BookRef*>(data))->record(reportBlocksIn(buffer));
}

} // namespace

void watchReportBlocks(GstElement* webrtc, const std::shared_ptr<ReportBlockBook>& book)
{
    const BookRef ref(book);
    watchRtpSessions(webrtc, "kovra-report-blocks", [ref](GObject* session) {
        connectWithData(session, "on-receiving-rtcp", G_CALLBACK(&onReceivingRtcp), ref);
    });
}

} // namespace kovra::webrtc::detail
