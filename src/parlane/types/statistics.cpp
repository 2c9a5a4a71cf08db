#include "parlane/types/statistics.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace parlane {

namespace {

const kovra::webrtc::StatisticsValue* member(const StatisticsValues& values, const std::string& key)
{
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// An integer of type T holding exactly `value`, when there is one.
template <typename T> std::optional<T> exactInteger(long double value)
{
    if (!std::isfinite(value) || std::trunc(value) != value) {
        return std::nullopt;
    }
    if (value < static_cast<long double>(std::numeric_limits<T>::min())
        || value > static_cast<long double>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

template <typename T> std::optional<T> read(const StatisticsValues& values, const std::string& key)
{
    return readOptional<T>(values, key);
}

} // namespace

template <typename T> std::optional<T> readOptional(const StatisticsValues& values, const std::string& key)
{
    const auto* value = member(values, key);
    if (!value) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* text = std::get_if<std::string>(value)) {
            return *text;
        }
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* flag = std::get_if<bool>(value)) {
            return *flag;
        }
        std::optional<long double> number;
        if (const auto* i = std::get_if<std::int64_t>(value)) {
            number = *i;
        } else if (const auto* u = std::get_if<std::uint64_t>(value)) {
            number = *u;
        } else if (const auto* d = std::get_if<double>(value)) {
            number = *d;
        }
        if (number && (*number == 0 || *number == 1)) {
            return *number == 1;
        }
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        if (const auto* d = std::get_if<double>(value)) {
            return *d;
        }
        // Integers become doubles only when the double holds them exactly.
        if (const auto* i = std::get_if<std::int64_t>(value)) {
            const double d = static_cast<double>(*i);
            if (static_cast<long double>(d) == static_cast<long double>(*i)) {
                return d;
            }
        } else if (const auto* u = std::get_if<std::uint64_t>(value)) {
            const double d = static_cast<double>(*u);
            if (static_cast<long double>(d) == static_cast<long double>(*u)) {
                return d;
            }
        }
        return std::nullopt;
    } else {
        static_assert(std::is_integral_v<T>);
        if (const auto* i = std::get_if<std::int64_t>(value)) {
            return exactInteger<T>(*i);
        }
        if (const auto* u = std::get_if<std::uint64_t>(value)) {
            return exactInteger<T>(*u);
        }
        if (const auto* d = std::get_if<double>(value)) {
            return exactInteger<T>(*d);
        }
        return std::nullopt;
    }
}

template std::optional<std::string> readOptional<std::string>(const StatisticsValues&, const std::string&);
template std::optional<bool> readOptional<bool>(const StatisticsValues&, const std::string&);
template std::optional<double> readOptional<double>(const StatisticsValues&, const std::string&);
template std::optional<std::uint64_t> readOptional<std::uint64_t>(
    const StatisticsValues&, const std::string&);
template std::optional<std::int64_t> readOptional<std::int64_t>(const StatisticsValues&, const std::string&);
template std::optional<std::uint16_t> readOptional<std::uint16_t>(
    const StatisticsValues&, const std::string&);

std::string readNonOptionalText(const StatisticsValues& values, const std::string& key)
{
    return readOptional<std::string>(values, key).value_or(std::string());
}

std::map<std::string, double> readNonOptionalDictionary(
    const StatisticsValues& values, const std::string& key)
{
    const auto* value = member(values, key);
    if (value) {
        if (const auto* dictionary = std::get_if<std::map<std::string, double>>(value)) {
            return *dictionary;
        }
    }
    return {};
}

std::optional<StatisticsType> statisticsTypeFromString(const std::string& text)
{
    if (text == "codec") {
        return StatisticsType::codec;
    }
    if (text == "inbound-rtp") {
        return StatisticsType::inboundRtp;
    }
    if (text == "outbound-rtp") {
        return StatisticsType::outboundRtp;
    }
    if (text == "remote-inbound-rtp") {
        return StatisticsType::remoteInboundRtp;
    }
    if (text == "remote-outbound-rtp") {
        return StatisticsType::remoteOutboundRtp;
    }
    if (text == "media-source") {
        return StatisticsType::mediaSource;
    }
    if (text == "media-playout") {
        return StatisticsType::mediaPlayout;
    }
    if (text == "peer-connection") {
        return StatisticsType::peerConnection;
    }
    if (text == "data-channel") {
        return StatisticsType::dataChannel;
    }
    if (text == "transport") {
        return StatisticsType::transport;
    }
    if (text == "candidate-pair") {
        return StatisticsType::candidatePair;
    }
    if (text == "local-candidate") {
        return StatisticsType::localCandidate;
    }
    if (text == "remote-candidate") {
        return StatisticsType::remoteCandidate;
    }
    if (text == "certificate") {
        return StatisticsType::certificate;
    }
    return std::nullopt;
}

std::string toString(StatisticsType value)
{
    switch (value) {
    case StatisticsType::codec:
        return "codec";
    case StatisticsType::inboundRtp:
        return "inbound-rtp";
    case StatisticsType::outboundRtp:
        return "outbound-rtp";
    case StatisticsType::remoteInboundRtp:
        return "remote-inbound-rtp";
    case StatisticsType::remoteOutboundRtp:
        return "remote-outbound-rtp";
    case StatisticsType::mediaSource:
        return "media-source";
    case StatisticsType::mediaPlayout:
        return "media-playout";
    case StatisticsType::peerConnection:
        return "peer-connection";
    case StatisticsType::dataChannel:
        return "data-channel";
    case StatisticsType::transport:
        return "transport";
    case StatisticsType::candidatePair:
        return "candidate-pair";
    case StatisticsType::localCandidate:
        return "local-candidate";
    case StatisticsType::remoteCandidate:
        return "remote-candidate";
    case StatisticsType::certificate:
        return "certificate";
    }
    return {};
}

std::optional<QualityLimitationReason> qualityLimitationReasonFromString(const std::string& text)
{
    if (text == "none") {
        return QualityLimitationReason::none;
    }
    if (text == "cpu") {
        return QualityLimitationReason::cpu;
    }
    if (text == "bandwidth") {
        return QualityLimitationReason::bandwidth;
    }
    if (text == "other") {
        return QualityLimitationReason::other;
    }
    return std::nullopt;
}

std::string toString(QualityLimitationReason value)
{
    switch (value) {
    case QualityLimitationReason::none:
        return "none";
    case QualityLimitationReason::cpu:
        return "cpu";
    case QualityLimitationReason::bandwidth:
        return "bandwidth";
    case QualityLimitationReason::other:
        return "other";
    }
    return {};
}

std::optional<DtlsRole> dtlsRoleFromString(const std::string& text)
{
    if (text == "client") {
        return DtlsRole::client;
    }
    if (text == "server") {
        return DtlsRole::server;
    }
    if (text == "unknown") {
        return DtlsRole::unknown;
    }
    return std::nullopt;
}

std::string toString(DtlsRole value)
{
    switch (value) {
    case DtlsRole::client:
        return "client";
    case DtlsRole::server:
        return "server";
    case DtlsRole::unknown:
        return "unknown";
    }
    return {};
}

std::optional<IceCandidatePairState> iceCandidatePairStateFromString(const std::string& text)
{
    if (text == "frozen") {
        return IceCandidatePairState::frozen;
    }
    if (text == "waiting") {
        return IceCandidatePairState::waiting;
    }
    if (text == "in-progress") {
        return IceCandidatePairState::inProgress;
    }
    if (text == "failed") {
        return IceCandidatePairState::failed;
    }
    if (text == "succeeded") {
        return IceCandidatePairState::succeeded;
    }
    return std::nullopt;
}

std::string toString(IceCandidatePairState value)
{
    switch (value) {
    case IceCandidatePairState::frozen:
        return "frozen";
    case IceCandidatePairState::waiting:
        return "waiting";
    case IceCandidatePairState::inProgress:
        return "in-progress";
    case IceCandidatePairState::failed:
        return "failed";
    case IceCandidatePairState::succeeded:
        return "succeeded";
    }
    return {};
}

std::optional<DataChannelState> dataChannelStateFromString(const std::string& text)
{
    if (text == "connecting") {
        return DataChannelState::connecting;
    }
    if (text == "open") {
        return DataChannelState::open;
    }
    if (text == "closing") {
        return DataChannelState::closing;
    }
    if (text == "closed") {
        return DataChannelState::closed;
    }
    return std::nullopt;
}

std::string toString(DataChannelState value)
{
    switch (value) {
    case DataChannelState::connecting:
        return "connecting";
    case DataChannelState::open:
        return "open";
    case DataChannelState::closing:
        return "closing";
    case DataChannelState::closed:
        return "closed";
    }
    return {};
}

std::optional<IceRole> iceRoleFromString(const std::string& text)
{
    if (text == "unknown") {
        return IceRole::unknown;
    }
    if (text == "controlling") {
        return IceRole::controlling;
    }
    if (text == "controlled") {
        return IceRole::controlled;
    }
    return std::nullopt;
}

std::string toString(IceRole value)
{
    switch (value) {
    case IceRole::unknown:
        return "unknown";
    case IceRole::controlling:
        return "controlling";
    case IceRole::controlled:
        return "controlled";
    }
    return {};
}

std::optional<DtlsTransportState> dtlsTransportStateFromString(const std::string& text)
{
    if (text == "new") {
        return DtlsTransportState::newState;
    }
    if (text == "connecting") {
        return DtlsTransportState::connecting;
    }
    if (text == "connected") {
        return DtlsTransportState::connected;
    }
    if (text == "closed") {
        return DtlsTransportState::closed;
    }
    if (text == "failed") {
        return DtlsTransportState::failed;
    }
    return std::nullopt;
}

std::string toString(DtlsTransportState value)
{
    switch (value) {
    case DtlsTransportState::newState:
        return "new";
    case DtlsTransportState::connecting:
        return "connecting";
    case DtlsTransportState::connected:
        return "connected";
    case DtlsTransportState::closed:
        return "closed";
    case DtlsTransportState::failed:
        return "failed";
    }
    return {};
}

std::optional<IceTransportState> iceTransportStateFromString(const std::string& text)
{
    if (text == "new") {
        return IceTransportState::newState;
    }
    if (text == "checking") {
        return IceTransportState::checking;
    }
    if (text == "connected") {
        return IceTransportState::connected;
    }
    if (text == "completed") {
        return IceTransportState::completed;
    }
    if (text == "disconnected") {
        return IceTransportState::disconnected;
    }
    if (text == "failed") {
        return IceTransportState::failed;
    }
    if (text == "closed") {
        return IceTransportState::closed;
    }
    return std::nullopt;
}

std::string toString(IceTransportState value)
{
    switch (value) {
    case IceTransportState::newState:
        return "new";
    case IceTransportState::checking:
        return "checking";
    case IceTransportState::connected:
        return "connected";
    case IceTransportState::completed:
        return "completed";
    case IceTransportState::disconnected:
        return "disconnected";
    case IceTransportState::failed:
        return "failed";
    case IceTransportState::closed:
        return "closed";
    }
    return {};
}

std::optional<IceCandidateType> iceCandidateTypeFromString(const std::string& text)
{
    if (text == "host") {
        return IceCandidateType::host;
    }
    if (text == "srflx") {
        return IceCandidateType::srflx;
    }
    if (text == "prflx") {
        return IceCandidateType::prflx;
    }
    if (text == "relay") {
        return IceCandidateType::relay;
    }
    return std::nullopt;
}

std::string toString(IceCandidateType value)
{
    switch (value) {
    case IceCandidateType::host:
        return "host";
    case IceCandidateType::srflx:
        return "srflx";
    case IceCandidateType::prflx:
        return "prflx";
    case IceCandidateType::relay:
        return "relay";
    }
    return {};
}

std::optional<IceServerTransportProtocol> iceServerTransportProtocolFromString(const std::string& text)
{
    if (text == "udp") {
        return IceServerTransportProtocol::udp;
    }
    if (text == "tcp") {
        return IceServerTransportProtocol::tcp;
    }
    if (text == "tls") {
        return IceServerTransportProtocol::tls;
    }
    return std::nullopt;
}

std::string toString(IceServerTransportProtocol value)
{
    switch (value) {
    case IceServerTransportProtocol::udp:
        return "udp";
    case IceServerTransportProtocol::tcp:
        return "tcp";
    case IceServerTransportProtocol::tls:
        return "tls";
    }
    return {};
}

std::optional<IceTcpCandidateType> iceTcpCandidateTypeFromString(const std::string& text)
{
    if (text == "active") {
        return IceTcpCandidateType::active;
    }
    if (text == "passive") {
        return IceTcpCandidateType::passive;
    }
    if (text == "so") {
        return IceTcpCandidateType::so;
    }
    return std::nullopt;
}

std::string toString(IceTcpCandidateType value)
{
    switch (value) {
    case IceTcpCandidateType::active:
        return "active";
    case IceTcpCandidateType::passive:
        return "passive";
    case IceTcpCandidateType::so:
        return "so";
    }
    return {};
}

std::optional<QualityLimitationDurations> QualityLimitationDurations::from(
    const std::map<std::string, double>& values)
{
    auto get = [&](const char* key) -> std::optional<double> {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<double>(it->second);
    };
    QualityLimitationDurations durations { get("none"), get("cpu"), get("bandwidth"), get("other") };
    if (!durations.none && !durations.cpu && !durations.bandwidth && !durations.other) {
        return std::nullopt;
    }
    return durations;
}

CodecStatistics::CodecStatistics(std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::codec, timestamp)
    , payloadType(read<std::uint64_t>(values, "payloadType"))
    , transportId(read<std::string>(values, "transportId"))
    , mimeType(read<std::string>(values, "mimeType"))
    , clockRate(read<std::uint64_t>(values, "clockRate"))
    , channels(read<std::uint64_t>(values, "channels"))
    , sdpFmtpLine(read<std::string>(values, "sdpFmtpLine"))
{
}

MediaSourceStatistics::MediaSourceStatistics(
    std::string id, StatisticsType type, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), type, timestamp)
    , trackIdentifier(read<std::string>(values, "trackIdentifier"))
    , kind(read<std::string>(values, "kind"))
{
}

AudioSourceStatistics::AudioSourceStatistics(std::string id, double timestamp, const StatisticsValues& values)
    : MediaSourceStatistics(std::move(id), StatisticsType::mediaSource, timestamp, values)
    , audioLevel(read<double>(values, "audioLevel"))
    , totalAudioEnergy(read<double>(values, "totalAudioEnergy"))
    , totalSamplesDuration(read<double>(values, "totalSamplesDuration"))
    , echoReturnLoss(read<double>(values, "echoReturnLoss"))
    , echoReturnLossEnhancement(read<double>(values, "echoReturnLossEnhancement"))
    , droppedSamplesDuration(read<double>(values, "droppedSamplesDuration"))
    , droppedSamplesEvents(read<std::uint64_t>(values, "droppedSamplesEvents"))
    , totalCaptureDelay(read<double>(values, "totalCaptureDelay"))
    , totalSamplesCaptured(read<std::uint64_t>(values, "totalSamplesCaptured"))
{
}

VideoSourceStatistics::VideoSourceStatistics(std::string id, double timestamp, const StatisticsValues& values)
    : MediaSourceStatistics(std::move(id), StatisticsType::mediaSource, timestamp, values)
    , width(read<std::uint64_t>(values, "width"))
    , height(read<std::uint64_t>(values, "height"))
    , frames(read<std::uint64_t>(values, "frames"))
    , framesPerSecond(read<double>(values, "framesPerSecond"))
{
}

RtpStreamStatistics::RtpStreamStatistics(
    std::string id, StatisticsType type, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), type, timestamp)
    , ssrc(read<std::uint64_t>(values, "ssrc"))
    , kind(read<std::string>(values, "kind"))
    , transportId(read<std::string>(values, "transportId"))
    , codecId(read<std::string>(values, "codecId"))
{
}

ReceivedRtpStreamStatistics::ReceivedRtpStreamStatistics(
    std::string id, StatisticsType type, double timestamp, const StatisticsValues& values)
    : RtpStreamStatistics(std::move(id), type, timestamp, values)
    , packetsReceived(read<std::uint64_t>(values, "packetsReceived"))
    , packetsLost(read<std::int64_t>(values, "packetsLost"))
    , jitter(read<double>(values, "jitter"))
{
}

InboundRtpStreamStatistics::InboundRtpStreamStatistics(std::string id, double timestamp,
    const StatisticsValues& values, std::shared_ptr<const InboundRtpStreamStatistics> previous)
    : ReceivedRtpStreamStatistics(std::move(id), StatisticsType::inboundRtp, timestamp, values)
    , trackIdentifier(read<std::string>(values, "trackIdentifier"))
    , mid(read<std::string>(values, "mid"))
    , remoteId(read<std::string>(values, "remoteId"))
    , framesDecoded(read<std::uint64_t>(values, "framesDecoded"))
    , keyFramesDecoded(read<std::uint64_t>(values, "keyFramesDecoded"))
    , framesRendered(read<std::uint64_t>(values, "framesRendered"))
    , framesDropped(read<std::uint64_t>(values, "framesDropped"))
    , frameWidth(read<std::uint64_t>(values, "frameWidth"))
    , frameHeight(read<std::uint64_t>(values, "frameHeight"))
    , framesPerSecond(read<double>(values, "framesPerSecond"))
    , qpSum(read<std::uint64_t>(values, "qpSum"))
    , totalDecodeTime(read<double>(values, "totalDecodeTime"))
    , totalInterFrameDelay(read<double>(values, "totalInterFrameDelay"))
    , totalSquaredInterFrameDelay(read<double>(values, "totalSquaredInterFrameDelay"))
    , pauseCount(read<std::uint64_t>(values, "pauseCount"))
    , totalPausesDuration(read<double>(values, "totalPausesDuration"))
    , freezeCount(read<std::uint64_t>(values, "freezeCount"))
    , totalFreezesDuration(read<double>(values, "totalFreezesDuration"))
    , lastPacketReceivedTimestamp(read<double>(values, "lastPacketReceivedTimestamp"))
    , headerBytesReceived(read<std::uint64_t>(values, "headerBytesReceived"))
    , packetsDiscarded(read<std::uint64_t>(values, "packetsDiscarded"))
    , fecPacketsReceived(read<std::uint64_t>(values, "fecPacketsReceived"))
    , fecPacketsDiscarded(read<std::uint64_t>(values, "fecPacketsDiscarded"))
    , bytesReceived(read<std::uint64_t>(values, "bytesReceived"))
    , nackCount(read<std::uint64_t>(values, "nackCount"))
    , firCount(read<std::uint64_t>(values, "firCount"))
    , pliCount(read<std::uint64_t>(values, "pliCount"))
    , totalProcessingDelay(read<double>(values, "totalProcessingDelay"))
    , estimatedPlayoutTimestamp(read<double>(values, "estimatedPlayoutTimestamp"))
    , jitterBufferDelay(read<double>(values, "jitterBufferDelay"))
    , jitterBufferTargetDelay(read<double>(values, "jitterBufferTargetDelay"))
    , jitterBufferEmittedCount(read<std::uint64_t>(values, "jitterBufferEmittedCount"))
    , jitterBufferMinimumDelay(read<double>(values, "jitterBufferMinimumDelay"))
    , totalSamplesReceived(read<std::uint64_t>(values, "totalSamplesReceived"))
    , concealedSamples(read<std::uint64_t>(values, "concealedSamples"))
    , silentConcealedSamples(read<std::uint64_t>(values, "silentConcealedSamples"))
    , concealmentEvents(read<std::uint64_t>(values, "concealmentEvents"))
    , insertedSamplesForDeceleration(read<std::uint64_t>(values, "insertedSamplesForDeceleration"))
    , removedSamplesForAcceleration(read<std::uint64_t>(values, "removedSamplesForAcceleration"))
    , audioLevel(read<double>(values, "audioLevel"))
    , totalAudioEnergy(read<double>(values, "totalAudioEnergy"))
    , totalSamplesDuration(read<double>(values, "totalSamplesDuration"))
    , framesReceived(read<std::uint64_t>(values, "framesReceived"))
    , decoderImplementation(read<std::string>(values, "decoderImplementation"))
    , playoutId(read<std::string>(values, "playoutId"))
    , powerEfficientDecoder(read<bool>(values, "powerEfficientDecoder"))
    , framesAssembledFromMultiplePackets(read<std::uint64_t>(values, "framesAssembledFromMultiplePackets"))
    , totalAssemblyTime(read<double>(values, "totalAssemblyTime"))
    , retransmittedPacketsReceived(read<std::uint64_t>(values, "retransmittedPacketsReceived"))
    , retransmittedBytesReceived(read<std::uint64_t>(values, "retransmittedBytesReceived"))
    , packetsDuplicated(read<std::uint64_t>(values, "packetsDuplicated"))
    , previous_(previous)
{
}

RemoteInboundRtpStreamStatistics::RemoteInboundRtpStreamStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : ReceivedRtpStreamStatistics(std::move(id), StatisticsType::remoteInboundRtp, timestamp, values)
    , localId(read<std::string>(values, "localId"))
    , roundTripTime(read<double>(values, "roundTripTime"))
    , totalRoundTripTime(read<double>(values, "totalRoundTripTime"))
    , fractionLost(read<double>(values, "fractionLost"))
    , roundTripTimeMeasurements(read<std::uint64_t>(values, "roundTripTimeMeasurements"))
{
}

SentRtpStreamStatistics::SentRtpStreamStatistics(
    std::string id, StatisticsType type, double timestamp, const StatisticsValues& values)
    : RtpStreamStatistics(std::move(id), type, timestamp, values)
    , packetsSent(read<std::uint64_t>(values, "packetsSent"))
    , bytesSent(read<std::uint64_t>(values, "bytesSent"))
{
}

OutboundRtpStreamStatistics::OutboundRtpStreamStatistics(std::string id, double timestamp,
    const StatisticsValues& values, std::shared_ptr<const OutboundRtpStreamStatistics> previous)
    : SentRtpStreamStatistics(std::move(id), StatisticsType::outboundRtp, timestamp, values)
    , mid(read<std::string>(values, "mid"))
    , mediaSourceId(read<std::string>(values, "mediaSourceId"))
    , remoteId(read<std::string>(values, "remoteId"))
    , rid(read<std::string>(values, "rid"))
    , headerBytesSent(read<std::uint64_t>(values, "headerBytesSent"))
    , retransmittedPacketsSent(read<std::uint64_t>(values, "retransmittedPacketsSent"))
    , retransmittedBytesSent(read<std::uint64_t>(values, "retransmittedBytesSent"))
    , targetBitrate(read<double>(values, "targetBitrate"))
    , totalEncodedBytesTarget(read<std::uint64_t>(values, "totalEncodedBytesTarget"))
    , frameWidth(read<std::uint64_t>(values, "frameWidth"))
    , frameHeight(read<std::uint64_t>(values, "frameHeight"))
    , framesPerSecond(read<double>(values, "framesPerSecond"))
    , framesSent(read<std::uint64_t>(values, "framesSent"))
    , hugeFramesSent(read<std::uint64_t>(values, "hugeFramesSent"))
    , framesEncoded(read<std::uint64_t>(values, "framesEncoded"))
    , keyFramesEncoded(read<std::uint64_t>(values, "keyFramesEncoded"))
    , qpSum(read<std::uint64_t>(values, "qpSum"))
    , totalEncodeTime(read<double>(values, "totalEncodeTime"))
    , totalPacketSendDelay(read<double>(values, "totalPacketSendDelay"))
    , qualityLimitationReason(
          qualityLimitationReasonFromString(readNonOptionalText(values, "qualityLimitationReason")))
    , qualityLimitationDurations(
          QualityLimitationDurations::from(readNonOptionalDictionary(values, "qualityLimitationDurations")))
    , qualityLimitationResolutionChanges(read<std::uint64_t>(values, "qualityLimitationResolutionChanges"))
    , nackCount(read<std::uint64_t>(values, "nackCount"))
    , firCount(read<std::uint64_t>(values, "firCount"))
    , pliCount(read<std::uint64_t>(values, "pliCount"))
    , encoderImplementation(read<std::string>(values, "encoderImplementation"))
    , powerEfficientEncoder(read<bool>(values, "powerEfficientEncoder"))
    , active(read<bool>(values, "active"))
    , scalabilityMode(read<std::string>(values, "scalabilityMode"))
    , previous_(previous)
{
}

RemoteOutboundRtpStreamStatistics::RemoteOutboundRtpStreamStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : SentRtpStreamStatistics(std::move(id), StatisticsType::remoteOutboundRtp, timestamp, values)
    , localId(read<std::string>(values, "localId"))
    , remoteTimestamp(read<double>(values, "remoteTimestamp"))
    , reportsSent(read<std::uint64_t>(values, "reportsSent"))
    , roundTripTime(read<double>(values, "roundTripTime"))
    , totalRoundTripTime(read<double>(values, "totalRoundTripTime"))
    , roundTripTimeMeasurements(read<std::uint64_t>(values, "roundTripTimeMeasurements"))
{
}

AudioPlayoutStatistics::AudioPlayoutStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::mediaPlayout, timestamp)
    , kind(read<std::string>(values, "kind"))
    , synthesizedSamplesDuration(read<double>(values, "synthesizedSamplesDuration"))
    , synthesizedSamplesEvents(read<std::uint64_t>(values, "synthesizedSamplesEvents"))
    , totalSamplesDuration(read<double>(values, "totalSamplesDuration"))
    , totalPlayoutDelay(read<double>(values, "totalPlayoutDelay"))
    , totalSamplesCount(read<std::uint64_t>(values, "totalSamplesCount"))
{
}

PeerConnectionStatistics::PeerConnectionStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::peerConnection, timestamp)
    , dataChannelsOpened(read<std::uint64_t>(values, "dataChannelsOpened"))
    , dataChannelsClosed(read<std::uint64_t>(values, "dataChannelsClosed"))
{
}

DataChannelStatistics::DataChannelStatistics(std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::dataChannel, timestamp)
    , label(read<std::string>(values, "label"))
    , protocol(read<std::string>(values, "protocol"))
    , dataChannelIdentifier(read<std::uint16_t>(values, "dataChannelIdentifier"))
    , state(dataChannelStateFromString(readNonOptionalText(values, "state")))
    , messagesSent(read<std::uint64_t>(values, "messagesSent"))
    , bytesSent(read<std::uint64_t>(values, "bytesSent"))
    , messagesReceived(read<std::uint64_t>(values, "messagesReceived"))
    , bytesReceived(read<std::uint64_t>(values, "bytesReceived"))
{
}

TransportStatistics::TransportStatistics(std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::transport, timestamp)
    , packetsSent(read<std::uint64_t>(values, "packetsSent"))
    , packetsReceived(read<std::uint64_t>(values, "packetsReceived"))
    , bytesSent(read<std::uint64_t>(values, "bytesSent"))
    , bytesReceived(read<std::uint64_t>(values, "bytesReceived"))
    , iceRole(iceRoleFromString(readNonOptionalText(values, "iceRole")))
    , iceLocalUsernameFragment(read<std::string>(values, "iceLocalUsernameFragment"))
    , dtlsState(dtlsTransportStateFromString(readNonOptionalText(values, "dtlsState")))
    , iceState(iceTransportStateFromString(readNonOptionalText(values, "iceState")))
    , selectedCandidatePairId(read<std::string>(values, "selectedCandidatePairId"))
    , localCertificateId(read<std::string>(values, "localCertificateId"))
    , remoteCertificateId(read<std::string>(values, "remoteCertificateId"))
    , tlsVersion(read<std::string>(values, "tlsVersion"))
    , dtlsCipher(read<std::string>(values, "dtlsCipher"))
    , dtlsRole(dtlsRoleFromString(readNonOptionalText(values, "dtlsRole")))
    , srtpCipher(read<std::string>(values, "srtpCipher"))
    , selectedCandidatePairChanges(read<std::uint64_t>(values, "selectedCandidatePairChanges"))
{
}

IceCandidateStatistics::IceCandidateStatistics(
    std::string id, StatisticsType type, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), type, timestamp)
    , transportId(read<std::string>(values, "transportId"))
    , address(read<std::string>(values, "address"))
    , port(read<std::int64_t>(values, "port"))
    , protocol(read<std::string>(values, "protocol"))
    , candidateType(iceCandidateTypeFromString(readNonOptionalText(values, "candidateType")))
    , priority(read<std::int64_t>(values, "priority"))
    , url(read<std::string>(values, "url"))
    , relayProtocol(iceServerTransportProtocolFromString(readNonOptionalText(values, "relayProtocol")))
    , foundation(read<std::string>(values, "foundation"))
    , relatedAddress(read<std::string>(values, "relatedAddress"))
    , relatedPort(read<std::int64_t>(values, "relatedPort"))
    , usernameFragment(read<std::string>(values, "usernameFragment"))
    , tcpType(iceTcpCandidateTypeFromString(readNonOptionalText(values, "tcpType")))
{
}

LocalIceCandidateStatistics::LocalIceCandidateStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : IceCandidateStatistics(std::move(id), StatisticsType::localCandidate, timestamp, values)
{
    static_cast<void>(values);
}

RemoteIceCandidateStatistics::RemoteIceCandidateStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : IceCandidateStatistics(std::move(id), StatisticsType::remoteCandidate, timestamp, values)
{
    static_cast<void>(values);
}

IceCandidatePairStatistics::IceCandidatePairStatistics(
    std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::candidatePair, timestamp)
    , transportId(read<std::string>(values, "transportId"))
    , localCandidateId(read<std::string>(values, "localCandidateId"))
    , remoteCandidateId(read<std::string>(values, "remoteCandidateId"))
    , state(iceCandidatePairStateFromString(readNonOptionalText(values, "state")))
    , nominated(read<bool>(values, "nominated"))
    , packetsSent(read<std::uint64_t>(values, "packetsSent"))
    , packetsReceived(read<std::uint64_t>(values, "packetsReceived"))
    , bytesSent(read<std::uint64_t>(values, "bytesSent"))
    , bytesReceived(read<std::uint64_t>(values, "bytesReceived"))
    , lastPacketSentTimestamp(read<double>(values, "lastPacketSentTimestamp"))
    , lastPacketReceivedTimestamp(read<double>(values, "lastPacketReceivedTimestamp"))
    , totalRoundTripTime(read<double>(values, "totalRoundTripTime"))
    , currentRoundTripTime(read<double>(values, "currentRoundTripTime"))
    , availableOutgoingBitrate(read<double>(values, "availableOutgoingBitrate"))
    , availableIncomingBitrate(read<double>(values, "availableIncomingBitrate"))
    , requestsReceived(read<std::uint64_t>(values, "requestsReceived"))
    , requestsSent(read<std::uint64_t>(values, "requestsSent"))
    , responsesReceived(read<std::uint64_t>(values, "responsesReceived"))
    , responsesSent(read<std::uint64_t>(values, "responsesSent"))
    , consentRequestsSent(read<std::uint64_t>(values, "consentRequestsSent"))
    , packetsDiscardedOnSend(read<std::uint64_t>(values, "packetsDiscardedOnSend"))
    , bytesDiscardedOnSend(read<std::uint64_t>(values, "bytesDiscardedOnSend"))
{
}

CertificateStatistics::CertificateStatistics(std::string id, double timestamp, const StatisticsValues& values)
    : Statistics(std::move(id), StatisticsType::certificate, timestamp)
    , fingerprint(read<std::string>(values, "fingerprint"))
    , fingerprintAlgorithm(read<std::string>(values, "fingerprintAlgorithm"))
    , base64Certificate(read<std::string>(values, "base64Certificate"))
    , issuerCertificateId(read<std::string>(values, "issuerCertificateId"))
{
}

int OutboundRtpStreamStatistics::ridIndex() const
{
    if (rid == "q") {
        return 0;
    }
    if (rid == "h") {
        return 1;
    }
    if (rid == "f") {
        return 2;
    }
    return -1;
}

} // namespace parlane
