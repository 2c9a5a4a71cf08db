#include "parlane/rpc/rpc_server.h"

#include "parlane/core/room.h"
#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/logger.h"
#include "parlane/support/value_helpers.h"

namespace parlane {
namespace {

constexpr const char* kRpcServerLog = "RpcServerManager";

zadivur::DataPacket packetTo(const ParticipantIdentity& caller)
{
    zadivur::DataPacket packet; // kind RELIABLE
    packet.add_destination_identities(caller.stringValue());
    return packet;
}

} // namespace

std::shared_ptr<RpcServerManager> RpcServerManager::create()
{
    return std::shared_ptr<RpcServerManager>(new RpcServerManager());
}

void RpcServerManager::attach(std::weak_ptr<Room> room)
{
    m_room = std::move(room);
}

void RpcServerManager::registerHandler(const std::string& method, Handler handler)
{
    if (m_handlers.count(method))
        throw ParlaneError(ParlaneErrorType::invalidState, "RPC method '" + method + "' already registered");
    m_handlers.emplace(method, std::move(handler));
}

void RpcServerManager::unregisterHandler(const std::string& method)
{
    if (!m_handlers.erase(method))
        PARLANE_LOG_WARNING(kRpcServerLog, "No handler registered for RPC method '" + method + "'");
}

bool RpcServerManager::isRpcMethodRegistered(const std::string& method) const
{
    return m_handlers.count(method) != 0;
}

QCoro::Task<void> RpcServerManager::handleIncomingRequest(ParticipantIdentity caller, std::string requestId,
    std::string method, std::string payload, double responseTimeout, std::uint32_t version)
{
    auto self = shared_from_this();
    auto room = m_room.lock();
    if (!room)
        co_return;
    try {
        auto acking = publishAck(room, caller, requestId);
        co_await acking;
    } catch (...) {
        PARLANE_LOG_ERROR(kRpcServerLog, "[Rpc] Failed to publish RPC ack for " + requestId);
    }
    if (version != 1) {
        auto answering
            = tryPublishResponse(room, caller, requestId, RpcError(RpcError::BuiltIn::unsupportedVersion),
                "[Rpc] Failed to publish RPC error response for ");
        co_await answering;
        co_return;
    }
    auto running = dispatch(caller, requestId, method, std::move(payload), responseTimeout);
    auto result = co_await running;
    try {
        auto publishing = publishResult(room, std::move(result), caller, requestId);
        co_await publishing;
    } catch (...) {
        PARLANE_LOG_ERROR(kRpcServerLog, "[Rpc] Failed to publish RPC response for " + requestId);
    }
}

QCoro::Task<void> RpcServerManager::handleIncomingRequestStream(
    std::shared_ptr<TextStreamReader> reader, ParticipantIdentity caller)
{
    auto self = shared_from_this();
    auto room = m_room.lock();
    if (!room)
        co_return;
    const auto& attributes = reader->info().attributes;
    const auto attribute = [&](const char* key) -> std::optional<std::string> {
        const auto found = attributes.find(key);
        return found == attributes.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    const auto requestId = attribute(rpc::kAttrRequestId);
    if (!requestId) {
        PARLANE_LOG_ERROR(
            kRpcServerLog, "[Rpc] Incoming v2 RPC request stream is missing request id; cannot correlate");
        co_return;
    }
    const auto method = attribute(rpc::kAttrMethod);
    const auto timeoutText = attribute(rpc::kAttrTimeout);
    const auto timeoutMs = timeoutText ? rpc::parseUInt32(*timeoutText) : std::nullopt;
    const auto version = attribute(rpc::kAttrVersion);
    if (!method || !timeoutMs || !version) {
        PARLANE_LOG_ERROR(kRpcServerLog,
            "[Rpc] Incoming v2 RPC request stream for " + *requestId + " is missing required attributes");
        auto answering = tryPublishResponse(room, caller, *requestId,
            RpcError(RpcError::BuiltIn::applicationError, "RPC data stream malformed"),
            "[Rpc] Failed to publish malformed-attrs error response for ");
        co_await answering;
        co_return;
    }
    try {
        auto acking = publishAck(room, caller, *requestId);
        co_await acking;
    } catch (...) {
        PARLANE_LOG_ERROR(kRpcServerLog, "[Rpc] Failed to publish RPC ack for " + *requestId);
    }
    if (*version != "2") {
        auto answering
            = tryPublishResponse(room, caller, *requestId, RpcError(RpcError::BuiltIn::unsupportedVersion),
                "[Rpc] Failed to publish RPC error response for ");
        co_await answering;
        co_return;
    }
    std::string payload;
    bool readFailed = false;
    try {
        auto reading = reader->readAll(rpc::kMaxStreamPayloadBytes);
        payload = co_await reading;
    } catch (const std::exception& error) {
        PARLANE_LOG_ERROR(kRpcServerLog,
            "[Rpc] Failed to read v2 RPC request payload for " + *requestId + ": " + error.what());
        readFailed = true;
    }
    if (readFailed) {
        auto answering = tryPublishResponse(room, caller, *requestId,
            RpcError(RpcError::BuiltIn::applicationError, "Error reading RPC request payload"),
            "[Rpc] Failed to publish read-failure error response for ");
        co_await answering;
        co_return;
    }
    auto running = dispatch(caller, *requestId, *method, std::move(payload), double(*timeoutMs) / 1000.0);
    auto result = co_await running;
    try {
        auto publishing = publishResult(room, std::move(result), caller, *requestId);
        co_await publishing;
    } catch (...) {
        PARLANE_LOG_ERROR(kRpcServerLog, "[Rpc] Failed to publish RPC response for " + *requestId);
    }
}

QCoro::Task<RpcServerManager::Result> RpcServerManager::dispatch(ParticipantIdentity caller,
    std::string requestId, std::string method, std::string payload, double responseTimeout)
{
    auto self = shared_from_this();
    const auto found = m_handlers.find(method);
    if (found == m_handlers.end())
        co_return RpcError(RpcError::BuiltIn::unsupportedMethod);
    auto handler = found->second;
    try {
        auto running = handler(RpcInvocationData { requestId, caller, std::move(payload), responseTimeout });
        std::string answer = co_await running;
        co_return answer;
    } catch (const RpcError& error) {
        // A code the wire cannot carry becomes the generic application error.
        if (error.fitsWire())
            co_return error;
        PARLANE_LOG_WARNING(kRpcServerLog,
            "[Rpc] RPC handler for " + method + " returned an error code that does not fit 32 bits: "
                + std::to_string(error.code()) + ". Returning APPLICATION_ERROR instead.");
    } catch (const std::exception& error) {
        PARLANE_LOG_WARNING(kRpcServerLog,
            "[Rpc] Uncaught error returned by RPC handler for " + method + ": " + error.what()
                + ". Returning APPLICATION_ERROR instead.");
    } catch (...) {
        PARLANE_LOG_WARNING(kRpcServerLog,
            "[Rpc] Uncaught error returned by RPC handler for " + method
                + ": unknown error. Returning APPLICATION_ERROR instead.");
    }
    co_return RpcError(RpcError::BuiltIn::applicationError);
}

QCoro::Task<void> RpcServerManager::publishResult(
    std::shared_ptr<Room> room, Result result, ParticipantIdentity caller, std::string requestId)
{
    if (auto* error = std::get_if<RpcError>(&result)) {
        auto sending = publishResponse(room, caller, requestId, std::nullopt, *error);
        co_await sending;
        co_return;
    }
    auto payload = std::get<std::string>(std::move(result));
    const auto remotes = room->remoteParticipants();
    const auto found = remotes.find(caller);
    if (found != remotes.end() && found->second->clientProtocol() == 1) {
        StreamTextOptions options;
        options.topic = rpc::kResponseTopic;
        options.attributes = { { rpc::kAttrRequestId, requestId } };
        options.destinationIdentities = { caller };
        auto manager = room->outgoingStreamManager();
        auto opening = manager->streamText(std::move(options));
        auto writer = co_await opening;
        auto writing = writer->write(std::move(payload));
        co_await writing;
        auto closing = writer->close();
        co_await closing;
        co_return;
    }
    auto sending = publishResponse(room, caller, requestId, std::move(payload), std::nullopt);
    co_await sending;
}

QCoro::Task<void> RpcServerManager::publishResponse(std::shared_ptr<Room> room, ParticipantIdentity caller,
    std::string requestId, std::optional<std::string> payload, std::optional<RpcError> error)
{
    if (payload && byteLength(*payload) > rpc::kMaxPacketPayloadBytes) {
        PARLANE_LOG_WARNING(
            kRpcServerLog, "[Rpc] Response payload too large for v1 packet (requestId=" + requestId + ")");
        payload.reset();
        error = RpcError(RpcError::BuiltIn::responsePayloadTooLarge);
    }
    auto packet = packetTo(caller);
    auto* response = packet.mutable_rpc_response();
    response->set_request_id(requestId);
    if (error)
        *response->mutable_error() = error->toProto();
    else
        response->set_payload(payload.value_or(""));
    auto sending = room->send(std::move(packet));
    co_await sending;
}

QCoro::Task<void> RpcServerManager::publishAck(
    std::shared_ptr<Room> room, ParticipantIdentity caller, std::string requestId)
{
    auto packet = packetTo(caller);
    packet.mutable_rpc_ack()->set_request_id(requestId);
    auto sending = room->send(std::move(packet));
    co_await sending;
}

QCoro::Task<void> RpcServerManager::tryPublishResponse(std::shared_ptr<Room> room, ParticipantIdentity caller,
    std::string requestId, RpcError error, std::string failureLine)
{
    try {
        auto sending = publishResponse(room, caller, requestId, std::nullopt, std::move(error));
        co_await sending;
    } catch (...) {
        PARLANE_LOG_ERROR(kRpcServerLog, failureLine + requestId);
    }
}

} // namespace parlane
