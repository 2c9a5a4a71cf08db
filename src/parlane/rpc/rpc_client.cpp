#include "parlane/rpc/rpc_client.h"

#include "parlane/core/room.h"
#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/logger.h"
#include "parlane/support/value_helpers.h"

#include <QUuid>

#include <cmath>

namespace parlane {
namespace {

constexpr const char* kRpcClientLog = "RpcClientManager";

QCoro::Task<void> ackWatchdog(
    std::weak_ptr<RpcClientManager> weak, std::string requestId, double latency, CancelToken token)
{
    try {
        auto sleeping = taskSleep(latency, token);
        co_await sleeping;
    } catch (...) {
    }
    if (auto manager = weak.lock())
        manager->fireAckTimeoutIfPending(requestId);
}

std::exception_ptr rpcFailure(RpcError::BuiltIn error, std::string message = {})
{
    return std::make_exception_ptr(message.empty() ? RpcError(error) : RpcError(error, std::move(message)));
}

} // namespace

namespace rpc {

bool useStreamForm(
    bool destinationIsRemote, int clientProtocol, const std::optional<std::string>& serverVersion)
{
    return destinationIsRemote && clientProtocol == 1
        && (!serverVersion || compareVersions(*serverVersion, "1.8.0") >= 0);
}

double effectiveTimeout(double responseTimeout, double maxRoundTripLatency)
{
    return responseTimeout <= maxRoundTripLatency + 1.0 ? maxRoundTripLatency + 1.0 : responseTimeout;
}

} // namespace rpc

std::shared_ptr<RpcClientManager> RpcClientManager::create()
{
    return std::shared_ptr<RpcClientManager>(new RpcClientManager());
}

void RpcClientManager::attach(std::weak_ptr<Room> room)
{
    m_room = std::move(room);
}

QCoro::Task<std::string> RpcClientManager::performRpc(ParticipantIdentity destination, std::string method,
    std::string payload, double responseTimeout, double maxRoundTripLatency)
{
    auto self = shared_from_this();
    auto room = m_room.lock();
    if (!room)
        throw ParlaneError(ParlaneErrorType::invalidState, "The room is gone");
    // Refused before anything is recorded: values the request or the timers cannot carry.
    const double effective = rpc::effectiveTimeout(responseTimeout, maxRoundTripLatency);
    if (!std::isfinite(responseTimeout) || !std::isfinite(maxRoundTripLatency) || responseTimeout < 0
        || maxRoundTripLatency < 0 || !(effective * 1000.0 < 4294967296.0)
        || maxRoundTripLatency * 1e9 >= 1.8e19)
        throw ParlaneError(ParlaneErrorType::invalidParameter, "RPC time-outs out of range");

    const auto remotes = room->remoteParticipants();
    const auto found = remotes.find(destination);
    const bool streamForm = rpc::useStreamForm(found != remotes.end(),
        found != remotes.end() ? found->second->clientProtocol() : 0, room->serverVersion());
    const std::string requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    auto completer = std::make_shared<AsyncCompleter<std::string>>("rpc-" + requestId, responseTimeout);
    m_pendingAcks.insert(requestId);
    m_pendingResponses.emplace(requestId, Pending { destination, completer });

    if (!streamForm && byteLength(payload) > rpc::kMaxPacketPayloadBytes) {
        removeAllPending(requestId);
        throw RpcError(RpcError::BuiltIn::requestPayloadTooLarge);
    }
    try {
        auto publishing
            = publish(room, streamForm, destination, requestId, method, std::move(payload), effective);
        room.reset();
        co_await publishing;
        if (auto afterPublish = m_afterPublish) {
            auto acting = afterPublish(requestId);
            co_await acting;
        }
    } catch (...) {
        removeAllPending(requestId);
        throw;
    }
    m_ackWatchdogs.emplace(requestId,
        AnyTaskCancellable(
            spawn([weak = weak_from_this(), requestId, maxRoundTripLatency](CancelToken token) {
                return ackWatchdog(weak, requestId, maxRoundTripLatency, token);
            })));

    std::exception_ptr failure;
    std::string answer;
    try {
        auto waiting = completer->wait();
        answer = co_await waiting;
    } catch (const ParlaneError& error) {
        failure = error.type() == ParlaneErrorType::timedOut ? rpcFailure(RpcError::BuiltIn::responseTimeout)
                                                             : std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    removeAllPending(requestId);
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

QCoro::Task<void> RpcClientManager::publish(std::shared_ptr<Room> room, bool streamForm,
    ParticipantIdentity destination, std::string requestId, std::string method, std::string payload,
    double effective)
{
    const auto timeoutMs = std::uint32_t(std::trunc(effective * 1000.0));
    if (streamForm) {
        StreamTextOptions options;
        options.topic = rpc::kRequestTopic;
        options.attributes = { { rpc::kAttrRequestId, requestId }, { rpc::kAttrMethod, method },
            { rpc::kAttrTimeout, std::to_string(timeoutMs) }, { rpc::kAttrVersion, "2" } };
        options.destinationIdentities = { destination };
        auto manager = room->outgoingStreamManager();
        room.reset();
        auto opening = manager->streamText(std::move(options));
        auto writer = co_await opening;
        auto writing = writer->write(std::move(payload));
        co_await writing;
        auto closing = writer->close();
        co_await closing;
        co_return;
    }
    zadivur::DataPacket packet;
    packet.add_destination_identities(destination.stringValue());
    auto* request = packet.mutable_rpc_request();
    request->set_id(requestId);
    request->set_method(method);
    request->set_payload(payload);
    request->set_response_timeout_ms(timeoutMs);
    request->set_version(1);
    auto sending = room->send(std::move(packet));
    co_await sending;
}

void RpcClientManager::handleIncomingAck(const std::string& requestId, const ParticipantIdentity& sender)
{
    const auto found = m_pendingResponses.find(requestId);
    if (found != m_pendingResponses.end() && found->second.destination != sender)
        return; // not the callee's acknowledgement
    m_pendingAcks.erase(requestId);
}

void RpcClientManager::handleIncomingResponse(const std::string& requestId, const ParticipantIdentity& sender,
    std::optional<std::string> payload, std::optional<RpcError> error)
{
    const auto found = m_pendingResponses.find(requestId);
    if (found == m_pendingResponses.end() || found->second.destination != sender) {
        PARLANE_LOG_ERROR(
            kRpcClientLog, "[Rpc] Response received for unexpected RPC request, id = " + requestId);
        return;
    }
    auto completer = found->second.completer;
    m_pendingResponses.erase(found);
    if (error)
        completer->resumeThrowing(std::make_exception_ptr(*error));
    else
        completer->resume(payload.value_or(""));
}

QCoro::Task<void> RpcClientManager::handleIncomingResponseStream(
    std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender)
{
    auto self = shared_from_this();
    const auto& attributes = reader->info().attributes;
    const auto idFound = attributes.find(rpc::kAttrRequestId);
    if (idFound == attributes.end()) {
        PARLANE_LOG_ERROR(
            kRpcClientLog, "[Rpc] Incoming v2 RPC response stream is missing request id attribute");
        co_return;
    }
    const std::string requestId = idFound->second;
    if (const auto pending = m_pendingResponses.find(requestId);
        pending != m_pendingResponses.end() && pending->second.destination != sender) {
        PARLANE_LOG_ERROR(kRpcClientLog,
            "[Rpc] Response stream for " + requestId + " from wrong sender (expected "
                + pending->second.destination.stringValue() + ", got " + sender.stringValue()
                + "); ignoring");
        co_return;
    }
    std::string text;
    std::exception_ptr failure;
    try {
        auto reading = reader->readAll(rpc::kMaxStreamPayloadBytes);
        text = co_await reading;
    } catch (const std::exception& error) {
        PARLANE_LOG_ERROR(kRpcClientLog,
            "[Rpc] Failed to read v2 RPC response payload for " + requestId + ": " + error.what());
        failure = rpcFailure(RpcError::BuiltIn::applicationError, "Error reading RPC response payload");
    }
    const auto pending = m_pendingResponses.find(requestId);
    if (pending == m_pendingResponses.end() || pending->second.destination != sender) {
        if (!failure)
            PARLANE_LOG_ERROR(kRpcClientLog,
                "[Rpc] Response stream received for unexpected RPC request, id = " + requestId);
        co_return;
    }
    auto completer = pending->second.completer;
    m_pendingResponses.erase(pending);
    if (failure)
        completer->resumeThrowing(failure);
    else
        completer->resume(std::move(text));
}

void RpcClientManager::fireAckTimeoutIfPending(const std::string& requestId)
{
    if (!m_pendingAcks.erase(requestId))
        return;
    const auto found = m_pendingResponses.find(requestId);
    if (found == m_pendingResponses.end())
        return;
    auto completer = found->second.completer;
    m_pendingResponses.erase(found);
    completer->resumeThrowing(rpcFailure(RpcError::BuiltIn::connectionTimeout));
}

void RpcClientManager::handleParticipantDisconnected(const ParticipantIdentity& identity)
{
    std::vector<std::shared_ptr<AsyncCompleter<std::string>>> failed;
    for (auto it = m_pendingResponses.begin(); it != m_pendingResponses.end();) {
        if (it->second.destination == identity) {
            failed.push_back(it->second.completer);
            m_pendingAcks.erase(it->first);
            m_ackWatchdogs.erase(it->first);
            it = m_pendingResponses.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& completer : failed)
        completer->resumeThrowing(rpcFailure(RpcError::BuiltIn::recipientDisconnected));
}

void RpcClientManager::handleAllPendingDisconnected()
{
    auto pending = std::move(m_pendingResponses);
    m_pendingResponses.clear();
    m_pendingAcks.clear();
    m_ackWatchdogs.clear();
    for (const auto& [id, call] : pending)
        call.completer->resumeThrowing(rpcFailure(RpcError::BuiltIn::recipientDisconnected));
}

void RpcClientManager::removeAllPending(const std::string& requestId)
{
    m_pendingAcks.erase(requestId);
    m_pendingResponses.erase(requestId);
    m_ackWatchdogs.erase(requestId);
}

} // namespace parlane
