// The caller side of participant calls: sends a request as one packet or as a text stream,
// waits for the callee's acknowledgement and answer, and fails the call on time-outs, the
// callee's departure or the room's clean-up.
#pragma once

#include "parlane/datastream/stream_readers.h"
#include "parlane/rpc/rpc_types.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/task_helpers.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace parlane {

class Room;

namespace rpc {
/// The stream form goes to a remote participant of client protocol 1 when the server is not
/// older than 1.8.0 (or does not say).
bool useStreamForm(
    bool destinationIsRemote, int clientProtocol, const std::optional<std::string>& serverVersion);
/// The time-out announced to the callee: at least the latency allowance plus one second.
double effectiveTimeout(double responseTimeout, double maxRoundTripLatency);
} // namespace rpc

/// Main-loop object held by std::shared_ptr; the room feeds it acknowledgements, answers and
/// departures. Only the callee's own acknowledgement and answer count.
class RpcClientManager : public std::enable_shared_from_this<RpcClientManager> {
public:
    static std::shared_ptr<RpcClientManager> create();
    void attach(std::weak_ptr<Room> room);
    /// Awaited with the request id after each request is published, before its acknowledgement
    /// watchdog starts; empty clears it.
    using AfterPublish = std::function<QCoro::Task<void>(std::string requestId)>;
    void setAfterPublish(AfterPublish afterPublish) { m_afterPublish = std::move(afterPublish); }

    /// The callee's answer; RpcError for the call's failures, ParlaneError invalidState without a
    /// room, invalidParameter for time values that cannot travel.
    QCoro::Task<std::string> performRpc(ParticipantIdentity destination, std::string method,
        std::string payload, double responseTimeout, double maxRoundTripLatency);

    void handleIncomingAck(const std::string& requestId, const ParticipantIdentity& sender);
    void handleIncomingResponse(const std::string& requestId, const ParticipantIdentity& sender,
        std::optional<std::string> payload, std::optional<RpcError> error);
    QCoro::Task<void> handleIncomingResponseStream(
        std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender);
    void fireAckTimeoutIfPending(const std::string& requestId);
    void handleParticipantDisconnected(const ParticipantIdentity& identity);
    void handleAllPendingDisconnected();
    std::size_t pendingCount() const { return m_pendingResponses.size(); }

private:
    struct Pending {
        ParticipantIdentity destination;
        std::shared_ptr<AsyncCompleter<std::string>> completer;
    };
    RpcClientManager() = default;
    void removeAllPending(const std::string& requestId);
    QCoro::Task<void> publish(std::shared_ptr<Room> room, bool streamForm, ParticipantIdentity destination,
        std::string requestId, std::string method, std::string payload, double effective);

    std::weak_ptr<Room> m_room;
    std::set<std::string> m_pendingAcks;
    std::map<std::string, Pending> m_pendingResponses;
    std::map<std::string, AnyTaskCancellable> m_ackWatchdogs;
    AfterPublish m_afterPublish;
};

} // namespace parlane
