#include "parlane/types/track_statistics.h"

#include "parlane/support/logger.h"

#include <algorithm>

namespace parlane {

namespace {

template <typename Record>
std::shared_ptr<const Record> previousWithId(
    const std::vector<std::shared_ptr<const Record>>& records, const std::string& id)
{
    for (const auto& record : records) {
        if (record->id() == id) {
            return record;
        }
    }
    return nullptr;
}

template <typename Record>
void collect(
    const std::shared_ptr<const Statistics>& record, std::vector<std::shared_ptr<const Record>>& into)
{
    if (auto typed = std::dynamic_pointer_cast<const Record>(record)) {
        into.push_back(std::move(typed));
    }
}

// Keeps the first record of its class; returns whether this was a further one.
template <typename Record>
bool collectFirst(const std::shared_ptr<const Statistics>& record, std::shared_ptr<const Record>& into)
{
    auto typed = std::dynamic_pointer_cast<const Record>(record);
    if (!typed) {
        return false;
    }
    if (into) {
        return true;
    }
    into = std::move(typed);
    return false;
}

} // namespace

std::shared_ptr<const Statistics> toParlaneType(
    const kovra::webrtc::Statistics& entry, const std::shared_ptr<const TrackStatistics>& prevStatistics)
{
    const auto type = statisticsTypeFromString(entry.type);
    if (!type) {
        return nullptr;
    }
    const auto& id = entry.id;
    const double timestamp = entry.timestamp_us;
    const auto& values = entry.values;
    switch (*type) {
    case StatisticsType::codec:
        return std::make_shared<const CodecStatistics>(id, timestamp, values);
    case StatisticsType::inboundRtp:
        return std::make_shared<const InboundRtpStreamStatistics>(id, timestamp, values,
            prevStatistics ? previousWithId(prevStatistics->inboundRtpStream, id) : nullptr);
    case StatisticsType::outboundRtp:
        return std::make_shared<const OutboundRtpStreamStatistics>(id, timestamp, values,
            prevStatistics ? previousWithId(prevStatistics->outboundRtpStream, id) : nullptr);
    case StatisticsType::remoteInboundRtp:
        return std::make_shared<const RemoteInboundRtpStreamStatistics>(id, timestamp, values);
    case StatisticsType::remoteOutboundRtp:
        return std::make_shared<const RemoteOutboundRtpStreamStatistics>(id, timestamp, values);
    case StatisticsType::mediaSource: {
        const MediaSourceStatistics source(id, timestamp, values);
        if (source.kind == "audio") {
            return std::make_shared<const AudioSourceStatistics>(id, timestamp, values);
        }
        if (source.kind == "video") {
            return std::make_shared<const VideoSourceStatistics>(id, timestamp, values);
        }
        return nullptr;
    }
    case StatisticsType::mediaPlayout:
        return std::make_shared<const AudioPlayoutStatistics>(id, timestamp, values);
    case StatisticsType::peerConnection:
        return std::make_shared<const PeerConnectionStatistics>(id, timestamp, values);
    case StatisticsType::dataChannel:
        return std::make_shared<const DataChannelStatistics>(id, timestamp, values);
    case StatisticsType::transport:
        return std::make_shared<const TransportStatistics>(id, timestamp, values);
    case StatisticsType::candidatePair:
        return std::make_shared<const IceCandidatePairStatistics>(id, timestamp, values);
    case StatisticsType::localCandidate:
        return std::make_shared<const LocalIceCandidateStatistics>(id, timestamp, values);
    case StatisticsType::remoteCandidate:
        return std::make_shared<const RemoteIceCandidateStatistics>(id, timestamp, values);
    case StatisticsType::certificate:
        return std::make_shared<const CertificateStatistics>(id, timestamp, values);
    }
    return nullptr;
}

TrackStatistics::TrackStatistics(const std::vector<kovra::webrtc::Statistics>& entries,
    const std::shared_ptr<const TrackStatistics>& prevStatistics)
{
    bool extraTransport = false;
    bool extraLocal = false;
    bool extraRemote = false;
    for (const auto& entry : entries) {
        const auto record = toParlaneType(entry, prevStatistics);
        if (!record) {
            continue;
        }
        collect(record, codec);
        collect(record, videoSource);
        collect(record, certificate);
        collect(record, iceCandidatePair);
        collect(record, inboundRtpStream);
        collect(record, outboundRtpStream);
        collect(record, remoteInboundRtpStream);
        collect(record, remoteOutboundRtpStream);
        extraTransport = collectFirst(record, transportStats) || extraTransport;
        extraLocal = collectFirst(record, localIceCandidate) || extraLocal;
        extraRemote = collectFirst(record, remoteIceCandidate) || extraRemote;
    }
    if (extraTransport) {
        PARLANE_LOG_WARNING("TrackStatistics", "More than 1 TransportStatistics exists");
    }
    if (extraLocal) {
        PARLANE_LOG_WARNING("TrackStatistics", "More than 1 LocalIceCandidateStatistics exists");
    }
    if (extraRemote) {
        PARLANE_LOG_WARNING("TrackStatistics", "More than 1 RemoteIceCandidateStatistics exists");
    }
}

std::string TrackStatistics::description() const
{
    std::string list = "[";
    for (std::size_t i = 0; i < inboundRtpStream.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += "InboundRtpStreamStatistics(id: " + inboundRtpStream[i]->id() + ")";
    }
    list += "]";
    return "TrackStatistics(inboundRtpStream: " + list + ")";
}

std::vector<std::shared_ptr<const OutboundRtpStreamStatistics>> sortedByRidIndex(
    std::vector<std::shared_ptr<const OutboundRtpStreamStatistics>> records)
{
    std::stable_sort(records.begin(), records.end(),
        [](const auto& a, const auto& b) { return a->ridIndex() > b->ridIndex(); });
    return records;
}

} // namespace parlane
