#include "app/viewer/session/rx_stages.h"

#include "parlane/types/statistics.h"
#include "parlane/types/track_statistics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kovra {

namespace {

std::string formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string orNone(const std::optional<double>& v, const char* format)
{
    return v ? formatted(format, *v) : std::string("none");
}

template <typename T> std::optional<double> asDouble(const std::optional<T>& v)
{
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

// A delta is known only when both readings have the counter and it did not run backwards.
std::optional<double> delta(const std::optional<double>& prev, const std::optional<double>& cur)
{
    if (!prev || !cur || *cur < *prev)
        return std::nullopt;
    return *cur - *prev;
}

std::optional<double> readNumber(const std::string& text)
{
    if (text.empty() || text == RxFields::dash)
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

} // namespace

namespace RxStages {

std::string fmt(double value, int digits)
{
    if (!std::isfinite(value))
        return RxFields::dash;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::optional<std::string> perFrameMs(std::optional<double> total, std::optional<double> count)
{
    if (!total || !count || *count <= 0)
        return std::nullopt;
    return fmt(*total / *count * 1000, 1);
}

RxFields fields(const std::optional<RxCounters>& previous, const RxCounters& current,
    std::optional<double> jitter, std::optional<double> srcFps, std::optional<double> rttSeconds)
{
    RxFields f;
    if (jitter)
        f.jitterMs = fmt(*jitter * 1000, 1);
    if (srcFps)
        f.srcFps = fmt(*srcFps, 0);
    if (rttSeconds)
        f.rtt = fmt(*rttSeconds * 1000, 1);
    if (!previous || previous->statID != current.statID)
        return f;
    const double interval = current.at - previous->at;
    if (interval <= 0)
        return f;
    const auto& p = *previous;
    const auto dEmitted = delta(p.jbufEmitted, current.jbufEmitted);
    const auto dDecoded = delta(p.framesDecoded, current.framesDecoded);
    const auto dDelay = delta(p.jbufDelay, current.jbufDelay);
    const auto dTarget = delta(p.jbufTarget, current.jbufTarget);
    const bool emittedDen = dEmitted && *dEmitted > 0
        && (!dDecoded || *dDecoded <= 0 || std::abs(*dEmitted - *dDecoded) <= 0.25 * *dDecoded);
    std::optional<std::string> jb, jbt;
    std::string den;
    if (emittedDen) {
        jb = perFrameMs(dDelay, dEmitted);
        jbt = perFrameMs(dTarget, dEmitted);
        den = "emitted";
    } else if (dDecoded && *dDecoded > 0) {
        if (dDelay && *dDelay > 0)
            jb = perFrameMs(dDelay, dDecoded);
        if (dTarget && *dTarget > 0)
            jbt = perFrameMs(dTarget, dDecoded);
        den = "decoded";
    }
    if (jb || jbt) {
        f.jbufDen = den;
        if (jb)
            f.jbufMs = *jb;
        if (jbt)
            f.jbufTargetMs = *jbt;
    }
    if (auto v = perFrameMs(delta(p.decodeTime, current.decodeTime), dDecoded))
        f.decodeMs = *v;
    if (auto v = perFrameMs(delta(p.interFrame, current.interFrame), dDecoded))
        f.interFrameMs = *v;
    const auto dAssembled = delta(p.assembled, current.assembled);
    if (auto v = perFrameMs(delta(p.assemblyTime, current.assemblyTime), dAssembled)) {
        f.assemblyMs = *v;
        f.assembledN = fmt(*dAssembled, 0);
    }
    if (auto d = delta(p.bytes, current.bytes))
        f.kbps = fmt(*d * 8 / 1000 / interval, 0);
    if (auto d = delta(p.framesDropped, current.framesDropped)) {
        f.dropped = fmt(*d, 0);
        if (dDecoded && *dDecoded + *d > 0)
            f.droppedPct = fmt(*d / (*dDecoded + *d) * 100, 1);
    }
    const auto dRecv = delta(p.packetsReceived, current.packetsReceived);
    const auto dLost = delta(p.packetsLost, current.packetsLost);
    if (dRecv && dLost) {
        f.packetsExpected = fmt(*dRecv + *dLost, 0);
        if (*dRecv > 0)
            f.loss = fmt(*dLost / (*dRecv + *dLost) * 100, 1);
    }
    return f;
}

std::optional<LinkLoss> linkLoss(const std::optional<RxCounters>& from, const RxCounters& to)
{
    if (!from || from->statID != to.statID)
        return std::nullopt;
    const auto received = delta(from->packetsReceived, to.packetsReceived);
    const auto lost = delta(from->packetsLost, to.packetsLost);
    if (!received || !lost || *received <= 0)
        return std::nullopt;
    // A counter one reading lacks adds nothing; one that ran backwards voids the window.
    bool backwards = false;
    const auto grew = [&](const std::optional<double>& a, const std::optional<double>& b) {
        if (!a || !b)
            return 0.0;
        if (*b < *a)
            backwards = true;
        return *b - *a;
    };
    // The received count is of the stream's own packets; a resend arrives on the RTX stream. The
    // jitter buffer counts a second copy, or one after the gap was given up, as duplicate or late.
    const double resent = grew(from->retransmittedReceived, to.retransmittedReceived);
    const double spare = grew(from->packetsDuplicated, to.packetsDuplicated)
        + grew(from->packetsDiscarded, to.packetsDiscarded);
    if (backwards)
        return std::nullopt;
    const double filled = std::max(resent - spare, 0.0);
    const double expected = *received + filled + *lost;
    return LinkLoss { (filled + *lost) / expected * 100, expected };
}

std::string diagLine(int renderedFps, int width, int height, const RxFields& f)
{
    return "kovradiag rendered_fps=" + std::to_string(renderedFps) + " src_fps=" + f.srcFps
        + " dropped=" + f.dropped + " dropped_pct=" + f.droppedPct + " rtt=" + f.rtt
        + " jitter_ms=" + f.jitterMs + " loss=" + f.loss + " kbps=" + f.kbps + " res=" + std::to_string(width)
        + "x" + std::to_string(height) + " jbuf_ms=" + f.jbufMs + " jbuf_target_ms=" + f.jbufTargetMs
        + " decode_ms=" + f.decodeMs + " assembly_ms=" + f.assemblyMs + " assembled_n=" + f.assembledN
        + " interframe_ms=" + f.interFrameMs + " jbuf_den=" + f.jbufDen + " present_hop_ms=" + f.presentHopMs
        + " vsync_wait_ms=" + f.vsyncWaitMs + " refresh_ms=" + f.refreshMs + " present_n=" + f.presentN
        + " present_notready=" + f.presentNotReady + " stall_ms=" + f.stallMs + " link_loss=" + f.linkLoss
        + " link_packets_expected=" + f.linkPacketsExpected + " packets_expected=" + f.packetsExpected
        + " measured=native-seat";
}

std::string tickTrace(
    const std::optional<RxCounters>& previous, const RxCounters& current, const std::string& chose)
{
    if (!previous || previous->statID != current.statID)
        return "e=?|d=?|jb=?|" + chose;
    return "e=" + orNone(delta(previous->jbufEmitted, current.jbufEmitted), "%.0f")
        + "|d=" + orNone(delta(previous->framesDecoded, current.framesDecoded), "%.0f")
        + "|jb=" + orNone(delta(previous->jbufDelay, current.jbufDelay), "%.3f") + "|" + chose;
}

bool rawLineDue(int tick, const RxFields& f, int renderedFps, bool windowShown)
{
    if (tick % rawEveryNthQuietTick == 0)
        return true;
    if (!windowShown)
        return false;
    if (renderedFps == 0)
        return true;
    if (auto stall = readNumber(f.stallMs); stall && *stall >= 250)
        return true;
    auto dropped = readNumber(f.dropped);
    return dropped && *dropped > 0;
}

std::string rawLine(const RxCounters& c, const std::vector<std::string>& trace)
{
    std::string line = "kovraraw id=" + c.statID + " jbufDelay=" + orNone(c.jbufDelay, "%.4f")
        + " jbufTarget=" + orNone(c.jbufTarget, "%.4f") + " jbufEmitted=" + orNone(c.jbufEmitted, "%.0f")
        + " framesDecoded=" + orNone(c.framesDecoded, "%.0f") + " decodeTime=" + orNone(c.decodeTime, "%.4f")
        + " interFrame=" + orNone(c.interFrame, "%.4f") + " bytes=" + orNone(c.bytes, "%.0f")
        + " pktRecv=" + orNone(c.packetsReceived, "%.0f") + " pktLost=" + orNone(c.packetsLost, "%.0f");
    if (!trace.empty()) {
        line += " polls=";
        for (std::size_t i = 0; i < trace.size(); ++i)
            line += (i ? ";" : "") + trace[i];
    }
    return line;
}

} // namespace RxStages

std::optional<double> ReceiveStageReader::accumulateRoadLoss(
    const std::optional<RxCounters>& previous, const RxCounters& current)
{
    if (!previous || previous->statID != current.statID || !previous->packetsLost
        || !previous->packetsReceived || !current.packetsLost || !current.packetsReceived) {
        roadAccLost_ = roadAccRecv_ = 0;
        roadDark_ = false;
        return std::nullopt;
    }
    const double lost = std::max(*current.packetsLost - *previous->packetsLost, 0.0);
    const double received = std::max(*current.packetsReceived - *previous->packetsReceived, 0.0);
    if (received > 0)
        roadDark_ = false;
    else if (lost > 0)
        roadDark_ = true;
    if (roadDark_) {
        roadAccLost_ = roadAccRecv_ = 0;
        return std::nullopt;
    }
    roadAccLost_ += lost;
    roadAccRecv_ += received;
    if (roadAccLost_ + roadAccRecv_ < 20)
        return std::nullopt;
    const double loss = roadAccLost_ * 100 / (roadAccLost_ + roadAccRecv_);
    roadAccLost_ = roadAccRecv_ = 0;
    return loss;
}

std::optional<LinkLoss> ReceiveStageReader::takeLinkLoss()
{
    const auto from = std::exchange(roundStart_, lastRx_);
    if (!lastRx_)
        return std::nullopt;
    return RxStages::linkLoss(from, *lastRx_);
}

RxFields ReceiveStageReader::read(
    const std::shared_ptr<const parlane::TrackStatistics>& statistics, double uptime, double wallSeconds)
{
    if (!statistics) {
        lastRx_.reset();
        return RxFields();
    }
    std::shared_ptr<const parlane::IceCandidatePairStatistics> pair;
    for (const auto& p : statistics->iceCandidatePair)
        if (p && p->state == parlane::IceCandidatePairState::succeeded && p->nominated.value_or(false)) {
            pair = p;
            break;
        }
    if (!pair)
        for (const auto& p : statistics->iceCandidatePair)
            if (p && p->state == parlane::IceCandidatePairState::succeeded) {
                pair = p;
                break;
            }
    const auto& streams = statistics->inboundRtpStream;
    if (streams.empty())
        return RxFields();
    std::shared_ptr<const parlane::InboundRtpStreamStatistics> stream;
    for (const auto& s : streams)
        if (s && s->kind == std::optional<std::string>("video")) {
            stream = s;
            break;
        }
    if (!stream)
        for (const auto& s : streams)
            if (s && s->framesDecoded) {
                stream = s;
                break;
            }
    if (!stream)
        stream = streams.front();
    if (!stream)
        return RxFields();

    if (!lastRx_ && log_) {
        std::string kinds;
        for (std::size_t i = 0; i < streams.size(); ++i)
            kinds += (i ? "," : "") + (streams[i] && streams[i]->kind ? *streams[i]->kind : std::string("?"));
        const auto count = [](const auto& v) { return v ? std::to_string(*v) : std::string("none"); };
        const auto time
            = [](const auto& v) { return v ? formatted("%.4f", double(*v)) : std::string("none"); };
        log_("kovrastats rows=" + std::to_string(streams.size()) + " kinds=" + kinds + " id=" + stream->id()
            + " ssrc=" + count(stream->ssrc) + " jbufDelay=" + time(stream->jitterBufferDelay)
            + " jbufTarget=" + time(stream->jitterBufferTargetDelay) + " jbufEmitted="
            + count(stream->jitterBufferEmittedCount) + " jbufMin=" + time(stream->jitterBufferMinimumDelay)
            + " framesDecoded=" + count(stream->framesDecoded) + " decodeTime="
            + time(stream->totalDecodeTime) + " assembly=" + time(stream->totalAssemblyTime) + " assembled="
            + count(stream->framesAssembledFromMultiplePackets) + " bytes=" + count(stream->bytesReceived)
            + " pktRecv=" + count(stream->packetsReceived) + " pktLost=" + count(stream->packetsLost)
            + " pairs=" + std::to_string(statistics->iceCandidatePair.size()) + " pktDup="
            + count(stream->packetsDuplicated) + " pktLate=" + count(stream->packetsDiscarded) + " rtxRecv="
            + count(stream->retransmittedPacketsReceived) + " nacks=" + count(stream->nackCount));
    }

    RxCounters current;
    current.at = uptime;
    current.statID = stream->id();
    current.jbufDelay = stream->jitterBufferDelay;
    current.jbufTarget = stream->jitterBufferTargetDelay;
    current.jbufEmitted = asDouble(stream->jitterBufferEmittedCount);
    current.decodeTime = stream->totalDecodeTime;
    current.assemblyTime = stream->totalAssemblyTime;
    current.assembled = asDouble(stream->framesAssembledFromMultiplePackets);
    current.interFrame = stream->totalInterFrameDelay;
    current.framesDecoded = asDouble(stream->framesDecoded);
    current.framesDropped = asDouble(stream->framesDropped);
    current.bytes = asDouble(stream->bytesReceived);
    current.packetsLost = asDouble(stream->packetsLost);
    current.packetsReceived = asDouble(stream->packetsReceived);
    current.retransmittedReceived = asDouble(stream->retransmittedPacketsReceived);
    current.packetsDuplicated = asDouble(stream->packetsDuplicated);
    current.packetsDiscarded = asDouble(stream->packetsDiscarded);

    const std::optional<double> rtt = pair ? pair->currentRoundTripTime : std::nullopt;
    RxFields f = RxStages::fields(lastRx_, current, stream->jitter, stream->framesPerSecond, rtt);

    const auto loss = accumulateRoadLoss(lastRx_, current);
    roadSamples_.push_back(RoadLinkVerdict::Sample {
        wallSeconds, rtt ? std::optional<double>(*rtt * 1000) : std::nullopt, loss, roadDark_ });

    rxTrace_.push_back(RxStages::tickTrace(lastRx_, current, f.jbufDen + "/" + f.jbufMs));
    if (rxTrace_.size() > 6)
        rxTrace_.erase(rxTrace_.begin(), rxTrace_.end() - 6);
    lastRx_ = current;
    return f;
}

} // namespace kovra
