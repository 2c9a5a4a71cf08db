// The callee side of participant calls: one handler per method; each request is acknowledged,
// run and answered by packet or, to callers that take them, by a text stream.
#pragma once

#include "parlane/datastream/stream_readers.h"
#include "parlane/rpc/rpc_types.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace parlane {

class Room;

/// Main-loop object held by std::shared_ptr; handlers stay across reconnects.
class RpcServerManager : public std::enable_shared_from_this<RpcServerManager> {
public:
    using Handler = std::function<QCoro::Task<std::string>(RpcInvocationData)>;

    static std::shared_ptr<RpcServerManager> create();
    void attach(std::weak_ptr<Room> room);

    /// ParlaneError invalidState "RPC method '<name>' already registered" for a second handler.
    void registerHandler(const std::string& method, Handler handler);
    void unregisterHandler(const std::string& method);
    bool isRpcMethodRegistered(const std::string& method) const;

    /// A request packet; `responseTimeout` in seconds.
    QCoro::Task<void> handleIncomingRequest(ParticipantIdentity caller, std::string requestId,
        std::string method, std::string payload, double responseTimeout, std::uint32_t version);
    QCoro::Task<void> handleIncomingRequestStream(
        std::shared_ptr<TextStreamReader> reader, ParticipantIdentity caller);

private:
    using Result = std::variant<std::string, RpcError>;
    RpcServerManager() = default;
    QCoro::Task<Result> dispatch(ParticipantIdentity caller, std::string requestId, std::string method,
        std::string payload, double responseTimeout);
    QCoro::Task<void> publishResult(
        std::shared_ptr<Room> room, Result result, ParticipantIdentity caller, std::string requestId);
    QCoro::Task<void> publishResponse(std::shared_ptr<Room> room, ParticipantIdentity caller,
        std::string requestId, std::optional<std::string> payload, std::optional<RpcError> error);
    QCoro::Task<void> publishAck(
        std::shared_ptr<Room> room, ParticipantIdentity caller, std::string requestId);
    QCoro::Task<void> tryPublishResponse(std::shared_ptr<Room> room, ParticipantIdentity caller,
        std::string requestId, RpcError error, std::string failureLine);

    std::weak_ptr<Room> m_room;
    std::map<std::string, Handler> m_handlers;
};

} // namespace parlane
