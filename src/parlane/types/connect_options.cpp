#include "parlane/types/connect_options.h"

#include "parlane/support/time_interval.h"
#include "parlane/types/hashing.h"

namespace parlane {

ConnectOptions::ConnectOptions()
    : ConnectOptions(true, 10, TimeInterval::defaultReconnectDelay, TimeInterval::defaultReconnectMaxDelay,
        TimeInterval::defaultSocketConnect, TimeInterval::defaultTransportState,
        TimeInterval::defaultTransportState, {}, {}, false, IceTransportPolicy::all, false, false,
        ProtocolVersion::v16, ClientProtocol::v1)
{
}

ConnectOptions::ConnectOptions(bool autoSubscribe, int reconnectAttempts, double reconnectAttemptDelay,
    double reconnectMaxDelay, double socketConnectTimeoutInterval, double primaryTransportConnectTimeout,
    double publisherTransportConnectTimeout, std::vector<IceServerRef> iceServers,
    std::vector<IceServerRef> kovraExtraIceServers, bool kovraGatherOnce,
    IceTransportPolicy iceTransportPolicy, bool isDscpEnabled, bool enableMicrophone,
    ProtocolVersion protocolVersion, ClientProtocol clientProtocol)
    : autoSubscribe_(autoSubscribe)
    , reconnectAttempts_(reconnectAttempts)
    , reconnectAttemptDelay_(reconnectAttemptDelay)
    , reconnectMaxDelay_(
          reconnectMaxDelay <= reconnectAttemptDelay ? reconnectAttemptDelay : reconnectMaxDelay)
    , socketConnectTimeoutInterval_(socketConnectTimeoutInterval)
    , primaryTransportConnectTimeout_(primaryTransportConnectTimeout)
    , publisherTransportConnectTimeout_(publisherTransportConnectTimeout)
    , iceServers_(std::move(iceServers))
    , kovraExtraIceServers_(std::move(kovraExtraIceServers))
    , kovraGatherOnce_(kovraGatherOnce)
    , iceTransportPolicy_(iceTransportPolicy)
    , isDscpEnabled_(isDscpEnabled)
    , enableMicrophone_(enableMicrophone)
    , protocolVersion_(protocolVersion)
    , clientProtocol_(clientProtocol)
{
}

ConnectOptions ConnectOptions::copyWith(ValueOrAbsent<bool> autoSubscribe,
    ValueOrAbsent<int> reconnectAttempts, ValueOrAbsent<double> reconnectAttemptDelay,
    ValueOrAbsent<double> reconnectMaxDelay, ValueOrAbsent<ProtocolVersion> protocolVersion,
    ValueOrAbsent<ClientProtocol> clientProtocol) const
{
    const ConnectOptions defaults;
    return ConnectOptions(autoSubscribe.valueOr(autoSubscribe_),
        reconnectAttempts.valueOr(reconnectAttempts_), reconnectAttemptDelay.valueOr(reconnectAttemptDelay_),
        reconnectMaxDelay.valueOr(reconnectMaxDelay_), defaults.socketConnectTimeoutInterval_,
        defaults.primaryTransportConnectTimeout_, defaults.publisherTransportConnectTimeout_, {}, {}, false,
        IceTransportPolicy::all, false, false, protocolVersion.valueOr(protocolVersion_),
        clientProtocol.valueOr(clientProtocol_));
}

bool ConnectOptions::operator==(const ConnectOptions& other) const
{
    // shared_ptr equality is identity: entries have no value equality of their own.
    return autoSubscribe_ == other.autoSubscribe_ && reconnectAttempts_ == other.reconnectAttempts_
        && reconnectAttemptDelay_ == other.reconnectAttemptDelay_
        && reconnectMaxDelay_ == other.reconnectMaxDelay_
        && socketConnectTimeoutInterval_ == other.socketConnectTimeoutInterval_
        && primaryTransportConnectTimeout_ == other.primaryTransportConnectTimeout_
        && publisherTransportConnectTimeout_ == other.publisherTransportConnectTimeout_
        && iceServers_ == other.iceServers_ && kovraExtraIceServers_ == other.kovraExtraIceServers_
        && kovraGatherOnce_ == other.kovraGatherOnce_ && iceTransportPolicy_ == other.iceTransportPolicy_
        && isDscpEnabled_ == other.isDscpEnabled_ && enableMicrophone_ == other.enableMicrophone_
        && protocolVersion_ == other.protocolVersion_ && clientProtocol_ == other.clientProtocol_;
}

std::size_t ConnectOptions::hash() const
{
    Hasher hasher;
    hasher.combine(autoSubscribe_)
        .combine(reconnectAttempts_)
        .combine(reconnectAttemptDelay_)
        .combine(reconnectMaxDelay_)
        .combine(socketConnectTimeoutInterval_)
        .combine(primaryTransportConnectTimeout_)
        .combine(publisherTransportConnectTimeout_);
    hasher.combine(iceServers_.size());
    for (const auto& server : iceServers_) {
        hasher.combine(server.get());
    }
    hasher.combine(kovraExtraIceServers_.size());
    for (const auto& server : kovraExtraIceServers_) {
        hasher.combine(server.get());
    }
    return hasher.combine(kovraGatherOnce_)
        .combine(iceTransportPolicy_)
        .combine(isDscpEnabled_)
        .combine(enableMicrophone_)
        .combine(protocolVersion_)
        .finalize();
}

kovra::webrtc::Configuration rtcConfiguration(const ConnectOptions& options,
    const google::protobuf::RepeatedPtrField<zadivur::ICEServer>& serverIceServers, bool serverForcesRelay)
{
    kovra::webrtc::Configuration configuration;
    configuration.continualGatheringPolicy = kovra::webrtc::ContinualGatheringPolicy::gatherContinually;
    configuration.tcpCandidates = true;
    if (options.iceServers().empty()) {
        for (const auto& server : serverIceServers) {
            configuration.iceServers.push_back(toRTCType(server));
        }
    } else {
        for (const auto& server : options.iceServers()) {
            configuration.iceServers.push_back(server->toRTCType());
        }
    }
    for (const auto& server : options.kovraExtraIceServers()) {
        configuration.iceServers.push_back(server->toRTCType());
    }
    if (options.kovraGatherOnce()) {
        configuration.continualGatheringPolicy = kovra::webrtc::ContinualGatheringPolicy::gatherOnce;
    }
    configuration.iceTransportPolicy = serverForcesRelay ? kovra::webrtc::IceTransportPolicy::relay
                                                         : toRTCType(options.iceTransportPolicy());
    return configuration;
}

} // namespace parlane
