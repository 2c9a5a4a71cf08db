// Statistics: webrtcbin's stats structures as reports, rates, and the per-stream filters.
#include "webrtc/internal/peer_connection_impl.h"

#include <set>

namespace kovra::webrtc {

namespace {

std::string camel(const char* dashed)
{
    std::string out;
    bool up = false;
    for (const char* p = dashed; *p; ++p) {
        if (*p == '-') {
            up = true;
            continue;
        }
        out += up ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
        up = false;
    }
    return out;
}

const char* statsTypeName(int t)
{
    static const char* names[] = { "", "codec", "inbound-rtp", "outbound-rtp", "remote-inbound-rtp",
        "remote-outbound-rtp", "csrc", "peer-connection", "data-channel", "stream", "transport",
        "candidate-pair", "local-candidate", "remote-candidate", "certificate" };
    return t >= 0 && t < int(std::size(names)) ? names[t] : "";
}

std::optional<StatisticsValue> valueOf(const GValue* v)
{
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_BOOLEAN)
        return StatisticsValue(bool(g_value_get_boolean(v)));
    if (t == G_TYPE_INT)
        return StatisticsValue(int64_t(g_value_get_int(v)));
    if (t == G_TYPE_INT64)
        return StatisticsValue(int64_t(g_value_get_int64(v)));
    if (t == G_TYPE_UINT)
        return StatisticsValue(uint64_t(g_value_get_uint(v)));
    if (t == G_TYPE_UINT64)
        return StatisticsValue(uint64_t(g_value_get_uint64(v)));
    if (t == G_TYPE_DOUBLE)
        return StatisticsValue(g_value_get_double(v));
    if (t == G_TYPE_FLOAT)
        return StatisticsValue(double(g_value_get_float(v)));
    if (t == G_TYPE_STRING)
        return StatisticsValue(std::string(g_value_get_string(v) ? g_value_get_string(v) : ""));
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* c = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* e = g_enum_get_value(c, g_value_get_enum(v));
        std::string nick = e ? e->value_nick : "";
        g_type_class_unref(c);
        return StatisticsValue(nick);
    }
    return std::nullopt;
}

// The RTP session's own counts of the received stream `ssrc` (webrtcbin's one bundled session),
// for a stream the media stack's report left out; none while the session has no such stream.
void addSessionCounts(GstElement* webrtc, uint32_t ssrc, Statistics& st)
{
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin)
        return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", guint(0), &session);
    gst_object_unref(rtpbin);
    if (!session)
        return;
    GObject* source = nullptr;
    g_signal_emit_by_name(session, "get-source-by-ssrc", guint(ssrc), &source);
    g_object_unref(session);
    if (!source)
        return;
    GstStructure* stats = nullptr;
    g_object_get(source, "stats", &stats, nullptr);
    g_object_unref(source);
    if (!stats)
        return;
    if (const auto counts = detail::ReceivedTotals::countsOf(stats))
        detail::ReceivedTotals::set(*counts, st);
    gst_structure_free(stats);
}

} // namespace

StatisticsReport convertStats(const GstStructure* s)
{
    StatisticsReport report;
    report.timestamp_us = double(g_get_real_time());
    const int n = s ? gst_structure_n_fields(s) : 0;
    for (int i = 0; i < n; ++i) {
        const char* field = gst_structure_nth_field_name(s, i);
        const GValue* v = gst_structure_get_value(s, field);
        if (!GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure* entry = gst_value_get_structure(v);
        Statistics st;
        st.id = field;
        GstWebRTCStatsType type = GstWebRTCStatsType(0);
        gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr);
        st.type = statsTypeName(int(type));
        double ts = 0;
        gst_structure_get_double(entry, "timestamp", &ts);
        st.timestamp_us = ts * 1000.0;
        for (int j = 0; j < gst_structure_n_fields(entry); ++j) {
            const char* name = gst_structure_nth_field_name(entry, j);
            if (!strcmp(name, "type") || !strcmp(name, "timestamp") || !strcmp(name, "id"))
                continue;
            if (auto value = valueOf(gst_structure_get_value(entry, name)))
                st.values[camel(name)] = *value;
        }
        // Member names webrtcbin spells differently from the W3C ones.
        auto rename = [&](const char* from, const char* to) {
            auto it = st.values.find(from);
            if (it != st.values.end() && !st.values.count(to)) {
                st.values[to] = it->second;
                st.values.erase(it);
            }
        };
        if (st.type == "local-candidate" || st.type == "remote-candidate")
            rename("ipAddress", "address");
        report.statistics.emplace(st.id, std::move(st));
    }
    // webrtcbin 1.22 swaps the addresses of the local and remote candidates of a pair.
    for (auto& [id, st] : report.statistics) {
        if (st.type != "candidate-pair")
            continue;
        auto l = st.text("localCandidateId"), r = st.text("remoteCandidateId");
        if (!l || !r)
            continue;
        auto li = report.statistics.find(*l), ri = report.statistics.find(*r);
        if (li == report.statistics.end() || ri == report.statistics.end())
            continue;
        for (const char* key : { "address", "port" }) {
            auto a = li->second.values.find(key), b = ri->second.values.find(key);
            if (a != li->second.values.end() && b != ri->second.values.end())
                std::swap(a->second, b->second);
        }
    }
    return report;
}

void PeerConnectionImpl::collectStats(std::function<void(StatisticsReport)> handler)
{
    if (closed || !webrtc) {
        postToMain([handler] { handler({}); });
        return;
    }
    const WeakPc weak = weak_from_this();
    GstPromise* promise = promiseOnMain([weak, handler](const std::string&, GstStructure* reply) {
        StatisticsReport report = convertStats(reply);
        auto pc = weak.lock();
        if (pc && !pc->closed) {
            pc->reportBlocks->amend(report);
            std::optional<double> rtt;
            for (auto* s : report.ofType("remote-inbound-rtp"))
                if (auto v = s->number("roundTripTime"))
                    rtt = std::max(rtt.value_or(0.0), *v);
            int64_t available = 0;
            std::map<uint32_t, uint32_t> rtxBySsrc;
            // The RTP session's counts of every announced stream the report leaves out, read
            // before the connection's lock is taken.
            std::set<uint32_t> reported;
            for (const auto* st : report.ofType("inbound-rtp"))
                if (const auto ssrc = st->number("ssrc"))
                    reported.insert(uint32_t(*ssrc));
            std::map<uint32_t, Statistics> sessionCounts;
            if (pc->remote)
                for (const auto& section : detail::parseMediaSections(pc->remote->sdp())) {
                    rtxBySsrc.insert(section.rtxBySsrc.begin(), section.rtxBySsrc.end());
                    for (const uint32_t ssrc : section.ssrcs)
                        if (!reported.count(ssrc))
                            addSessionCounts(pc->webrtc, ssrc, sessionCounts[ssrc]);
                }
            // A stream the session dropped keeps what was counted of it: it goes on in the media
            // stack's entry or the session's counts of the stream come back, or stands alone.
            for (const auto& [ssrc, counts] : pc->receivedTotals->carried()) {
                if (!reported.count(ssrc)) {
                    detail::ReceivedTotals::add(counts, sessionCounts[ssrc]);
                    continue;
                }
                for (auto& [id, st] : report.statistics)
                    if (st.type == "inbound-rtp" && st.number("ssrc") == double(ssrc))
                        detail::ReceivedTotals::add(counts, st);
            }
            const auto fromSession = [&sessionCounts](uint32_t ssrc, Statistics& st) {
                if (const auto it = sessionCounts.find(ssrc); it != sessionCounts.end())
                    for (const auto& [key, value] : it->second.values)
                        st.values.insert({ key, value });
            };
            {
                std::lock_guard lock(pc->mutex);
                for (auto& e : pc->entries)
                    e->addStatistics(report, available, rtxBySsrc, fromSession);
            }
            detail::addIceFigures(report, *pc->iceCounters, pc->ice);
            for (auto& [id, st] : report.statistics) {
                if (st.type != "candidate-pair")
                    continue;
                if (rtt && !st.values.count("currentRoundTripTime"))
                    st.values["currentRoundTripTime"] = *rtt;
                if (available > 0 && !st.values.count("availableOutgoingBitrate"))
                    st.values["availableOutgoingBitrate"] = double(available);
            }
        }
        handler(std::move(report));
    });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void PeerConnectionImpl::updateRates()
{
    const WeakPc weak = weak_from_this();
    collectStats([weak](StatisticsReport report) {
        auto pc = weak.lock();
        if (!pc || pc->closed)
            return;
        std::lock_guard lock(pc->mutex);
        for (auto& e : pc->entries)
            e->applyFeedback(report, *pc->reportBlocks);
    });
}

void PeerConnectionImpl::startRateTimer()
{
    if (rateTimer)
        return;
    rateTimer = std::make_unique<QTimer>();
    rateTimer->setInterval(1000);
    const WeakPc weak = weak_from_this();
    QObject::connect(rateTimer.get(), &QTimer::timeout, [weak] {
        if (auto pc = weak.lock(); pc && !pc->closed)
            pc->updateRates();
    });
    rateTimer->start();
}

void PeerConnection::statistics(std::function<void(StatisticsReport)> handler)
{
    impl_->collectStats(std::move(handler));
}

namespace {

// Keeps the entries of `report` that belong to the RTP streams with `ssrcs`, and what they refer to.
StatisticsReport filterBySsrc(const StatisticsReport& report, const std::set<uint64_t>& ssrcs)
{
    StatisticsReport out;
    out.timestamp_us = report.timestamp_us;
    std::set<std::string> wanted;
    for (const auto& [id, s] : report.statistics) {
        auto ssrc = s.number("ssrc");
        if (ssrc && ssrcs.count(uint64_t(*ssrc)))
            wanted.insert(id);
    }
    for (int round = 0; round < 3; ++round) {
        std::set<std::string> more;
        for (const auto& id : wanted) {
            auto it = report.statistics.find(id);
            if (it == report.statistics.end())
                continue;
            for (const char* key : { "codecId", "transportId", "remoteId", "localId", "mediaSourceId",
                     "selectedCandidatePairId", "localCandidateId", "remoteCandidateId" })
                if (auto ref = it->second.text(key))
                    more.insert(*ref);
        }
        wanted.insert(more.begin(), more.end());
    }
    for (const auto& [id, s] : report.statistics)
        if (wanted.count(id) || s.type == "candidate-pair")
            out.statistics.emplace(id, s);
    return out;
}

} // namespace

void PeerConnection::statistics(
    const std::shared_ptr<RtpSender>& sender, std::function<void(StatisticsReport)> handler)
{
    std::set<uint64_t> ssrcs;
    for (auto& t : transceivers())
        if (auto s = t->sender(); s && sender && s->senderId() == sender->senderId())
            for (auto& e : s->parameters().encodings)
                if (e.ssrc)
                    ssrcs.insert(*e.ssrc);
    impl_->collectStats([ssrcs, handler](StatisticsReport r) { handler(filterBySsrc(r, ssrcs)); });
}

void PeerConnection::statistics(
    const std::shared_ptr<RtpReceiver>& receiver, std::function<void(StatisticsReport)> handler)
{
    std::set<uint64_t> ssrcs;
    if (receiver)
        if (TransceiverEntry* e = impl_->entry(receiver->index()); e && e->receiveSsrc)
            ssrcs.insert(*e->receiveSsrc);
    impl_->collectStats([ssrcs, handler](StatisticsReport r) { handler(filterBySsrc(r, ssrcs)); });
}

} // namespace kovra::webrtc
