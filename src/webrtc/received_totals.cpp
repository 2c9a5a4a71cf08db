#include "webrtc/internal/received_totals.h"

#include "webrtc/internal/gst_glue.h"

#include <algorithm>

namespace kovra::webrtc::detail {

std::optional<ReceivedTotals::Counts> ReceivedTotals::countsOf(const GstStructure* sourceStats)
{
    gboolean internal = FALSE;
    if (!sourceStats || (gst_structure_get_boolean(sourceStats, "internal", &internal) && internal))
        return std::nullopt;
    Counts c;
    guint64 packets = 0, bytes = 0;
    gint lost = 0;
    guint nacks = 0;
    if (gst_structure_get_uint64(sourceStats, "packets-received", &packets))
        c.packets = packets;
    if (gst_structure_get_uint64(sourceStats, "octets-received", &bytes))
        c.bytes = bytes;
    if (gst_structure_get_int(sourceStats, "packets-lost", &lost))
        c.lost = std::max(lost, 0);
    if (gst_structure_get_uint(sourceStats, "sent-nack-count", &nacks))
        c.nacks = nacks;
    return c;
}

void ReceivedTotals::set(const Counts& counts, Statistics& st)
{
    st.values["packetsReceived"] = counts.packets;
    st.values["bytesReceived"] = counts.bytes;
    st.values["packetsLost"] = counts.lost;
    st.values["nackCount"] = counts.nacks;
}

void ReceivedTotals::add(const Counts& counts, Statistics& st)
{
    Counts sum = counts;
    sum.packets += uint64_t(st.number("packetsReceived").value_or(0));
    sum.bytes += uint64_t(st.number("bytesReceived").value_or(0));
    sum.lost += int64_t(st.number("packetsLost").value_or(0));
    sum.nacks += uint64_t(st.number("nackCount").value_or(0));
    set(sum, st);
}

void ReceivedTotals::forgotten(uint32_t ssrc, const Counts& counts)
{
    std::lock_guard lock(mutex_);
    auto [it, added] = carried_.try_emplace(ssrc);
    it->second.packets += counts.packets;
    it->second.bytes += counts.bytes;
    it->second.lost += counts.lost;
    it->second.nacks += counts.nacks;
    if (!added)
        return;
    order_.push_back(ssrc);
    if (order_.size() > kKept) {
        carried_.erase(order_.front());
        order_.pop_front();
    }
}

std::map<uint32_t, ReceivedTotals::Counts> ReceivedTotals::carried() const
{
    std::lock_guard lock(mutex_);
    return carried_;
}

namespace {

using TotalsRef = SignalData<std::shared_ptr<ReceivedTotals>>;

// The session emits these while the source it drops is still whole.
void onSourceDropped(GObject*, GObject* source, gpointer data)
{
    const platform::HandoverScope handover;
    guint ssrc = 0;
    GstStructure* stats = nullptr;
    g_object_get(source, "ssrc", &ssrc, "stats", &stats, nullptr);
    if (!stats)
        return;
    if (const auto counts = ReceivedTotals::countsOf(stats))
        (*static_cast<TotalsRef*>(data))->forgotten(ssrc, *counts);
    gst_structure_free(stats);
}

} // namespace

void watchReceivedTotals(GstElement* webrtc, const std::shared_ptr<ReceivedTotals>& totals)
{
    const TotalsRef ref(totals);
    watchRtpSessions(webrtc, "kovra-received-totals", [ref](GObject* session) {
        // A quiet stream times out; one that said goodbye goes a little after its goodbye.
        connectWithData(session, "on-timeout", G_CALLBACK(&onSourceDropped), ref);
        connectWithData(session, "on-bye-timeout", G_CALLBACK(&onSourceDropped), ref);
    });
}

} // namespace kovra::webrtc::detail
