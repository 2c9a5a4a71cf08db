#pragma once

// Typed statistics records of a peer connection, one class per W3C statistics entry type the client
// understands, filled from the WebRTC layer's report entries. Every member field is optional: absent when the
// entry lacks the member or carries it in a form the field cannot hold exactly.

#include "webrtc/statistics_report.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

// The member dictionary of one report entry.
using StatisticsValues = std::map<std::string, kovra::webrtc::StatisticsValue>;

// The member as the given type, when it holds one that converts exactly (text, integers of each width,
// 64-bit float, or a flag from a boolean or the numbers 0 and 1); otherwise nothing.
template <typename T> std::optional<T> readOptional(const StatisticsValues& values, const std::string& key);
// The member's text, or the empty text.
std::string readNonOptionalText(const StatisticsValues& values, const std::string& key);
// The member's nested dictionary, or an empty one.
std::map<std::string, double> readNonOptionalDictionary(
    const StatisticsValues& values, const std::string& key);

enum class StatisticsType {
    codec,
    inboundRtp,
    outboundRtp,
    remoteInboundRtp,
    remoteOutboundRtp,
    mediaSource,
    mediaPlayout,
    peerConnection,
    dataChannel,
    transport,
    candidatePair,
    localCandidate,
    remoteCandidate,
    certificate
};
// The case whose text is exactly `text`, or nothing.
std::optional<StatisticsType> statisticsTypeFromString(const std::string& text);
std::string toString(StatisticsType value);

enum class QualityLimitationReason { none, cpu, bandwidth, other };
// The case whose text is exactly `text`, or nothing.
std::optional<QualityLimitationReason> qualityLimitationReasonFromString(const std::string& text);
std::string toString(QualityLimitationReason value);

enum class DtlsRole { client, server, unknown };
// The case whose text is exactly `text`, or nothing.
std::optional<DtlsRole> dtlsRoleFromString(const std::string& text);
std::string toString(DtlsRole value);

enum class IceCandidatePairState { frozen, waiting, inProgress, failed, succeeded };
// The case whose text is exactly `text`, or nothing.
std::optional<IceCandidatePairState> iceCandidatePairStateFromString(const std::string& text);
std::string toString(IceCandidatePairState value);

enum class DataChannelState { connecting, open, closing, closed };
// The case whose text is exactly `text`, or nothing.
std::optional<DataChannelState> dataChannelStateFromString(const std::string& text);
std::string toString(DataChannelState value);

enum class IceRole { unknown, controlling, controlled };
// The case whose text is exactly `text`, or nothing.
std::optional<IceRole> iceRoleFromString(const std::string& text);
std::string toString(IceRole value);

enum class DtlsTransportState { newState, connecting, connected, closed, failed };
// The case whose text is exactly `text`, or nothing.
std::optional<DtlsTransportState> dtlsTransportStateFromString(const std::string& text);
std::string toString(DtlsTransportState value);

enum class IceTransportState { newState, checking, connected, completed, disconnected, failed, closed };
// The case whose text is exactly `text`, or nothing.
std::optional<IceTransportState> iceTransportStateFromString(const std::string& text);
std::string toString(IceTransportState value);

enum class IceCandidateType { host, srflx, prflx, relay };
// The case whose text is exactly `text`, or nothing.
std::optional<IceCandidateType> iceCandidateTypeFromString(const std::string& text);
std::string toString(IceCandidateType value);

enum class IceServerTransportProtocol { udp, tcp, tls };
// The case whose text is exactly `text`, or nothing.
std::optional<IceServerTransportProtocol> iceServerTransportProtocolFromString(const std::string& text);
std::string toString(IceServerTransportProtocol value);

enum class IceTcpCandidateType { active, passive, so };
// The case whose text is exactly `text`, or nothing.
std::optional<IceTcpCandidateType> iceTcpCandidateTypeFromString(const std::string& text);
std::string toString(IceTcpCandidateType value);

class Statistics {
public:
    virtual ~Statistics() = default;

    const std::string& id() const { return id_; }
    StatisticsType type() const { return type_; }
    // Microseconds, as the report gives it.
    double timestamp() const { return timestamp_; }

protected:
    Statistics(std::string id, StatisticsType type, double timestamp)
        : id_(std::move(id))
        , type_(type)
        , timestamp_(timestamp)
    {
    }

private:
    std::string id_;
    StatisticsType type_;
    double timestamp_;
};

// Seconds spent in each quality-limitation state.
struct QualityLimitationDurations {
    std::optional<double> none;
    std::optional<double> cpu;
    std::optional<double> bandwidth;
    std::optional<double> other;

    // Nothing when none of the four members is usable.
    static std::optional<QualityLimitationDurations> from(const std::map<std::string, double>& values);
    bool operator==(const QualityLimitationDurations&) const = default;
};

class CodecStatistics : public Statistics {
public:
    CodecStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> payloadType;
    std::optional<std::string> transportId;
    std::optional<std::string> mimeType;
    std::optional<std::uint64_t> clockRate;
    std::optional<std::uint64_t> channels;
    std::optional<std::string> sdpFmtpLine;
};

class MediaSourceStatistics : public Statistics {
public:
    // Reads only the shared fields; used to look at an entry's kind before choosing a class.
    MediaSourceStatistics(std::string id, double timestamp, const StatisticsValues& values)
        : MediaSourceStatistics(std::move(id), StatisticsType::mediaSource, timestamp, values)
    {
    }
    MediaSourceStatistics(
        std::string id, StatisticsType type, double timestamp, const StatisticsValues& values);

    std::optional<std::string> trackIdentifier;
    std::optional<std::string> kind;
};

class AudioSourceStatistics : public MediaSourceStatistics {
public:
    AudioSourceStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<double> audioLevel;
    std::optional<double> totalAudioEnergy;
    std::optional<double> totalSamplesDuration;
    std::optional<double> echoReturnLoss;
    std::optional<double> echoReturnLossEnhancement;
    std::optional<double> droppedSamplesDuration;
    std::optional<std::uint64_t> droppedSamplesEvents;
    std::optional<double> totalCaptureDelay;
    std::optional<std::uint64_t> totalSamplesCaptured;
};

class VideoSourceStatistics : public MediaSourceStatistics {
public:
    VideoSourceStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> frames;
    std::optional<double> framesPerSecond;
};

class RtpStreamStatistics : public Statistics {
public:
    RtpStreamStatistics(
        std::string id, StatisticsType type, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> ssrc;
    std::optional<std::string> kind;
    std::optional<std::string> transportId;
    std::optional<std::string> codecId;
};

class ReceivedRtpStreamStatistics : public RtpStreamStatistics {
public:
    ReceivedRtpStreamStatistics(
        std::string id, StatisticsType type, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> packetsReceived;
    std::optional<std::int64_t> packetsLost;
    std::optional<double> jitter;
};

class InboundRtpStreamStatistics : public ReceivedRtpStreamStatistics {
public:
    InboundRtpStreamStatistics(std::string id, double timestamp, const StatisticsValues& values,
        std::shared_ptr<const InboundRtpStreamStatistics> previous = nullptr);

    std::optional<std::string> trackIdentifier;
    std::optional<std::string> mid;
    std::optional<std::string> remoteId;
    std::optional<std::uint64_t> framesDecoded;
    std::optional<std::uint64_t> keyFramesDecoded;
    std::optional<std::uint64_t> framesRendered;
    std::optional<std::uint64_t> framesDropped;
    std::optional<std::uint64_t> frameWidth;
    std::optional<std::uint64_t> frameHeight;
    std::optional<double> framesPerSecond;
    std::optional<std::uint64_t> qpSum;
    std::optional<double> totalDecodeTime;
    std::optional<double> totalInterFrameDelay;
    std::optional<double> totalSquaredInterFrameDelay;
    std::optional<std::uint64_t> pauseCount;
    std::optional<double> totalPausesDuration;
    std::optional<std::uint64_t> freezeCount;
    std::optional<double> totalFreezesDuration;
    std::optional<double> lastPacketReceivedTimestamp;
    std::optional<std::uint64_t> headerBytesReceived;
    std::optional<std::uint64_t> packetsDiscarded;
    std::optional<std::uint64_t> fecPacketsReceived;
    std::optional<std::uint64_t> fecPacketsDiscarded;
    std::optional<std::uint64_t> bytesReceived;
    std::optional<std::uint64_t> nackCount;
    std::optional<std::uint64_t> firCount;
    std::optional<std::uint64_t> pliCount;
    std::optional<double> totalProcessingDelay;
    std::optional<double> estimatedPlayoutTimestamp;
    std::optional<double> jitterBufferDelay;
    std::optional<double> jitterBufferTargetDelay;
    std::optional<std::uint64_t> jitterBufferEmittedCount;
    std::optional<double> jitterBufferMinimumDelay;
    std::optional<std::uint64_t> totalSamplesReceived;
    std::optional<std::uint64_t> concealedSamples;
    std::optional<std::uint64_t> silentConcealedSamples;
    std::optional<std::uint64_t> concealmentEvents;
    std::optional<std::uint64_t> insertedSamplesForDeceleration;
    std::optional<std::uint64_t> removedSamplesForAcceleration;
    std::optional<double> audioLevel;
    std::optional<double> totalAudioEnergy;
    std::optional<double> totalSamplesDuration;
    std::optional<std::uint64_t> framesReceived;
    std::optional<std::string> decoderImplementation;
    std::optional<std::string> playoutId;
    std::optional<bool> powerEfficientDecoder;
    std::optional<std::uint64_t> framesAssembledFromMultiplePackets;
    std::optional<double> totalAssemblyTime;
    std::optional<std::uint64_t> retransmittedPacketsReceived;
    std::optional<std::uint64_t> retransmittedBytesReceived;
    /// Packets that came twice (a second resend, or a resend after its original).
    std::optional<std::uint64_t> packetsDuplicated;

    // The same stream's record in the previous snapshot; does not keep it alive.
    std::shared_ptr<const InboundRtpStreamStatistics> previous() const { return previous_.lock(); }
    void setPrevious(const std::shared_ptr<const InboundRtpStreamStatistics>& previous) const
    {
        previous_ = previous;
    }

private:
    mutable std::weak_ptr<const InboundRtpStreamStatistics> previous_;
};

class RemoteInboundRtpStreamStatistics : public ReceivedRtpStreamStatistics {
public:
    RemoteInboundRtpStreamStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::string> localId;
    std::optional<double> roundTripTime;
    std::optional<double> totalRoundTripTime;
    std::optional<double> fractionLost;
    std::optional<std::uint64_t> roundTripTimeMeasurements;
};

class SentRtpStreamStatistics : public RtpStreamStatistics {
public:
    SentRtpStreamStatistics(
        std::string id, StatisticsType type, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> packetsSent;
    std::optional<std::uint64_t> bytesSent;
};

class OutboundRtpStreamStatistics : public SentRtpStreamStatistics {
public:
    OutboundRtpStreamStatistics(std::string id, double timestamp, const StatisticsValues& values,
        std::shared_ptr<const OutboundRtpStreamStatistics> previous = nullptr);

    std::optional<std::string> mid;
    std::optional<std::string> mediaSourceId;
    std::optional<std::string> remoteId;
    std::optional<std::string> rid;
    std::optional<std::uint64_t> headerBytesSent;
    std::optional<std::uint64_t> retransmittedPacketsSent;
    std::optional<std::uint64_t> retransmittedBytesSent;
    std::optional<double> targetBitrate;
    std::optional<std::uint64_t> totalEncodedBytesTarget;
    std::optional<std::uint64_t> frameWidth;
    std::optional<std::uint64_t> frameHeight;
    std::optional<double> framesPerSecond;
    std::optional<std::uint64_t> framesSent;
    std::optional<std::uint64_t> hugeFramesSent;
    std::optional<std::uint64_t> framesEncoded;
    std::optional<std::uint64_t> keyFramesEncoded;
    std::optional<std::uint64_t> qpSum;
    std::optional<double> totalEncodeTime;
    std::optional<double> totalPacketSendDelay;
    std::optional<QualityLimitationReason> qualityLimitationReason;
    std::optional<QualityLimitationDurations> qualityLimitationDurations;
    std::optional<std::uint64_t> qualityLimitationResolutionChanges;
    std::optional<std::uint64_t> nackCount;
    std::optional<std::uint64_t> firCount;
    std::optional<std::uint64_t> pliCount;
    std::optional<std::string> encoderImplementation;
    std::optional<bool> powerEfficientEncoder;
    std::optional<bool> active;
    std::optional<std::string> scalabilityMode;

    // The same stream's record in the previous snapshot; does not keep it alive.
    std::shared_ptr<const OutboundRtpStreamStatistics> previous() const { return previous_.lock(); }
    void setPrevious(const std::shared_ptr<const OutboundRtpStreamStatistics>& previous) const
    {
        previous_ = previous;
    }
    // The simulcast layer: "q" 0, "h" 1, "f" 2, anything else (or no rid) -1.
    int ridIndex() const;

private:
    mutable std::weak_ptr<const OutboundRtpStreamStatistics> previous_;
};

class RemoteOutboundRtpStreamStatistics : public SentRtpStreamStatistics {
public:
    RemoteOutboundRtpStreamStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::string> localId;
    std::optional<double> remoteTimestamp;
    std::optional<std::uint64_t> reportsSent;
    std::optional<double> roundTripTime;
    std::optional<double> totalRoundTripTime;
    std::optional<std::uint64_t> roundTripTimeMeasurements;
};

class AudioPlayoutStatistics : public Statistics {
public:
    AudioPlayoutStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::string> kind;
    std::optional<double> synthesizedSamplesDuration;
    std::optional<std::uint64_t> synthesizedSamplesEvents;
    std::optional<double> totalSamplesDuration;
    std::optional<double> totalPlayoutDelay;
    std::optional<std::uint64_t> totalSamplesCount;
};

class PeerConnectionStatistics : public Statistics {
public:
    PeerConnectionStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> dataChannelsOpened;
    std::optional<std::uint64_t> dataChannelsClosed;
};

class DataChannelStatistics : public Statistics {
public:
    DataChannelStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::string> label;
    std::optional<std::string> protocol;
    std::optional<std::uint16_t> dataChannelIdentifier;
    std::optional<DataChannelState> state;
    std::optional<std::uint64_t> messagesSent;
    std::optional<std::uint64_t> bytesSent;
    std::optional<std::uint64_t> messagesReceived;
    std::optional<std::uint64_t> bytesReceived;
};

class TransportStatistics : public Statistics {
public:
    TransportStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::uint64_t> packetsSent;
    std::optional<std::uint64_t> packetsReceived;
    std::optional<std::uint64_t> bytesSent;
    std::optional<std::uint64_t> bytesReceived;
    std::optional<IceRole> iceRole;
    std::optional<std::string> iceLocalUsernameFragment;
    std::optional<DtlsTransportState> dtlsState;
    std::optional<IceTransportState> iceState;
    std::optional<std::string> selectedCandidatePairId;
    std::optional<std::string> localCertificateId;
    std::optional<std::string> remoteCertificateId;
    std::optional<std::string> tlsVersion;
    std::optional<std::string> dtlsCipher;
    std::optional<DtlsRole> dtlsRole;
    std::optional<std::string> srtpCipher;
    std::optional<std::uint64_t> selectedCandidatePairChanges;
};

class IceCandidateStatistics : public Statistics {
public:
    IceCandidateStatistics(
        std::string id, StatisticsType type, double timestamp, const StatisticsValues& values);

    std::optional<std::string> transportId;
    std::optional<std::string> address;
    std::optional<std::int64_t> port;
    std::optional<std::string> protocol;
    std::optional<IceCandidateType> candidateType;
    std::optional<std::int64_t> priority;
    std::optional<std::string> url;
    std::optional<IceServerTransportProtocol> relayProtocol;
    std::optional<std::string> foundation;
    std::optional<std::string> relatedAddress;
    std::optional<std::int64_t> relatedPort;
    std::optional<std::string> usernameFragment;
    std::optional<IceTcpCandidateType> tcpType;
};

class LocalIceCandidateStatistics : public IceCandidateStatistics {
public:
    LocalIceCandidateStatistics(std::string id, double timestamp, const StatisticsValues& values);
};

class RemoteIceCandidateStatistics : public IceCandidateStatistics {
public:
    RemoteIceCandidateStatistics(std::string id, double timestamp, const StatisticsValues& values);
};

class IceCandidatePairStatistics : public Statistics {
public:
    IceCandidatePairStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::string> transportId;
    std::optional<std::string> localCandidateId;
    std::optional<std::string> remoteCandidateId;
    std::optional<IceCandidatePairState> state;
    std::optional<bool> nominated;
    std::optional<std::uint64_t> packetsSent;
    std::optional<std::uint64_t> packetsReceived;
    std::optional<std::uint64_t> bytesSent;
    std::optional<std::uint64_t> bytesReceived;
    std::optional<double> lastPacketSentTimestamp;
    std::optional<double> lastPacketReceivedTimestamp;
    std::optional<double> totalRoundTripTime;
    std::optional<double> currentRoundTripTime;
    std::optional<double> availableOutgoingBitrate;
    std::optional<double> availableIncomingBitrate;
    std::optional<std::uint64_t> requestsReceived;
    std::optional<std::uint64_t> requestsSent;
    std::optional<std::uint64_t> responsesReceived;
    std::optional<std::uint64_t> responsesSent;
    std::optional<std::uint64_t> consentRequestsSent;
    std::optional<std::uint64_t> packetsDiscardedOnSend;
    std::optional<std::uint64_t> bytesDiscardedOnSend;
};

class CertificateStatistics : public Statistics {
public:
    CertificateStatistics(std::string id, double timestamp, const StatisticsValues& values);

    std::optional<std::string> fingerprint;
    std::optional<std::string> fingerprintAlgorithm;
    std::optional<std::string> base64Certificate;
    std::optional<std::string> issuerCertificateId;
};

} // namespace parlane
