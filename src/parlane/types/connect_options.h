#pragma once

// Everything that shapes one room connection: subscription, reconnect pacing, waiting times, ICE servers and
// policy, and the protocol versions announced. Immutable once built.

#include "parlane/support/value_or_absent.h"
#include "parlane/types/ice_types.h"
#include "parlane/types/protocol_version.h"
#include "webrtc/configuration.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <cstddef>
#include <vector>

namespace parlane {

class ConnectOptions {
public:
    // Every default: auto-subscribe, 10 attempts, 0.3 s to 7 s pauses, 10 s waits, no ICE servers, policy
    // all, protocol v16 and client protocol v1.
    ConnectOptions();
    // Stores the values as given, except that the maximum delay is raised to the attempt delay when smaller.
    ConnectOptions(bool autoSubscribe, int reconnectAttempts, double reconnectAttemptDelay,
        double reconnectMaxDelay, double socketConnectTimeoutInterval, double primaryTransportConnectTimeout,
        double publisherTransportConnectTimeout, std::vector<IceServerRef> iceServers,
        std::vector<IceServerRef> kovraExtraIceServers, bool kovraGatherOnce,
        IceTransportPolicy iceTransportPolicy, bool isDscpEnabled, bool enableMicrophone,
        ProtocolVersion protocolVersion, ClientProtocol clientProtocol);

    bool autoSubscribe() const { return autoSubscribe_; }
    int reconnectAttempts() const { return reconnectAttempts_; }
    // Seconds.
    double reconnectAttemptDelay() const { return reconnectAttemptDelay_; }
    double reconnectMaxDelay() const { return reconnectMaxDelay_; }
    double socketConnectTimeoutInterval() const { return socketConnectTimeoutInterval_; }
    double primaryTransportConnectTimeout() const { return primaryTransportConnectTimeout_; }
    double publisherTransportConnectTimeout() const { return publisherTransportConnectTimeout_; }
    // When not empty, replaces the ICE servers the server sends.
    const std::vector<IceServerRef>& iceServers() const { return iceServers_; }
    // Appended after the ICE servers in use.
    const std::vector<IceServerRef>& kovraExtraIceServers() const { return kovraExtraIceServers_; }
    bool kovraGatherOnce() const { return kovraGatherOnce_; }
    IceTransportPolicy iceTransportPolicy() const { return iceTransportPolicy_; }
    bool isDscpEnabled() const { return isDscpEnabled_; }
    bool enableMicrophone() const { return enableMicrophone_; }
    ProtocolVersion protocolVersion() const { return protocolVersion_; }
    ClientProtocol clientProtocol() const { return clientProtocol_; }

    // A new record from the six given-or-kept fields; every other field takes its default (ICE lists, waits,
    // policy and flags are not carried over).
    ConnectOptions copyWith(ValueOrAbsent<bool> autoSubscribe = {}, ValueOrAbsent<int> reconnectAttempts = {},
        ValueOrAbsent<double> reconnectAttemptDelay = {}, ValueOrAbsent<double> reconnectMaxDelay = {},
        ValueOrAbsent<ProtocolVersion> protocolVersion = {},
        ValueOrAbsent<ClientProtocol> clientProtocol = {}) const;

    // All fifteen fields; ICE entries compare by identity, in order.
    bool operator==(const ConnectOptions& other) const;
    // Every field but the client protocol.
    std::size_t hash() const;

private:
    bool autoSubscribe_;
    int reconnectAttempts_;
    double reconnectAttemptDelay_;
    double reconnectMaxDelay_;
    double socketConnectTimeoutInterval_;
    double primaryTransportConnectTimeout_;
    double publisherTransportConnectTimeout_;
    std::vector<IceServerRef> iceServers_;
    std::vector<IceServerRef> kovraExtraIceServers_;
    bool kovraGatherOnce_;
    IceTransportPolicy iceTransportPolicy_;
    bool isDscpEnabled_;
    bool enableMicrophone_;
    ProtocolVersion protocolVersion_;
    ClientProtocol clientProtocol_;
};

// The peer-connection configuration for a join or reconnect response: the server's ICE servers (replaced by
// the options' own list when not empty), then the extra servers; gather-once when asked; relay-only when the
// server forces relay, otherwise the options' policy. Continual gathering and TCP candidates otherwise.
// (DSCP marking has no setting in the WebRTC layer; callers read isDscpEnabled() themselves.)
kovra::webrtc::Configuration rtcConfiguration(const ConnectOptions& options,
    const google::protobuf::RepeatedPtrField<zadivur::ICEServer>& serverIceServers, bool serverForcesRelay);

} // namespace parlane

template <> struct std::hash<parlane::ConnectOptions> {
    std::size_t operator()(const parlane::ConnectOptions& o) const { return o.hash(); }
};
