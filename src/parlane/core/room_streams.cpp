// The room's data streams and participant calls: its stream and call managers, the public
// registration of stream handlers and call methods, and the dispatch of stream and call packets.
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/rpc/rpc_client.h"

namespace parlane {

using namespace room_detail;

namespace {

bool isReserved(const std::string& topic)
{
    return topic.rfind(Room::reservedTopicPrefix, 0) == 0;
}

void refuseReserved(const std::string& topic)
{
    if (isReserved(topic))
        throw ParlaneError(ParlaneErrorType::invalidParameter,
            std::string("Stream topic prefix '") + Room::reservedTopicPrefix
                + "' is reserved for internal SDK use");
}

QCoro::Task<void> sendThroughRoom(std::weak_ptr<Room> weak, zadivur::DataPacket packet)
{
    // A room that is gone sends nothing and reports nothing.
    if (auto room = weak.lock()) {
        auto sending = room->send(std::move(packet));
        co_await sending;
    }
}

QCoro::Task<void> requestStream(std::weak_ptr<RpcServerManager> server,
    std::shared_ptr<TextStreamReader> reader, ParticipantIdentity caller)
{
    if (auto manager = server.lock()) {
        auto handling = manager->handleIncomingRequestStream(std::move(reader), std::move(caller));
        co_await handling;
    }
}

QCoro::Task<void> responseStream(std::weak_ptr<RpcClientManager> client,
    std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender)
{
    if (auto manager = client.lock()) {
        auto handling = manager->handleIncomingResponseStream(std::move(reader), std::move(sender));
        co_await handling;
    }
}

QCoro::Task<void> finished()
{
    co_return;
}

QCoro::Task<std::string> answerWith(Room::RpcCallbackHandler handler, RpcInvocationData data)
{
    co_return handler(std::move(data.callerIdentity), std::move(data.payload));
}

/// Runs `step` on a task of its own; its failure goes to `onError` when given.
void registerLater(std::shared_ptr<Room> room, std::function<void(Room&)> step,
    std::function<void(std::exception_ptr)> onError)
{
    spawn([room = std::move(room), step = std::move(step), onError = std::move(onError)](
              CancelToken) -> QCoro::Task<void> {
        try {
            step(*room);
        } catch (...) {
            if (onError)
                onError(std::current_exception());
        }
        co_return;
    });
}

void thenComplete(
    std::shared_ptr<Room> room, std::function<void(Room&)> step, std::function<void()> completion)
{
    spawn([room = std::move(room), step = std::move(step), completion = std::move(completion)](
              CancelToken) -> QCoro::Task<void> {
        step(*room);
        if (completion)
            completion();
        co_return;
    });
}

} // namespace

std::shared_ptr<OutgoingStreamManager> Room::outgoingStreamManager()
{
    std::lock_guard lock(m_lazyLock);
    if (!m_outgoingStreams) {
        std::weak_ptr<Room> weak = weak_from_this();
        m_outgoingStreams = OutgoingStreamManager::create(
            [weak](zadivur::DataPacket packet) { return sendThroughRoom(weak, std::move(packet)); },
            [weak] {
                const auto room = weak.lock();
                const auto manager = room ? room->e2eeManager() : nullptr;
                return manager ? manager->dataChannelEncryptionType() : EncryptionType::none;
            });
    }
    return m_outgoingStreams;
}

void Room::registerByteStreamHandler(
    const std::string& topic, IncomingStreamManager::ByteStreamHandler handler)
{
    refuseReserved(topic);
    m_incomingStreams->registerByteStreamHandler(topic, std::move(handler));
}

void Room::registerTextStreamHandler(
    const std::string& topic, IncomingStreamManager::TextStreamHandler handler)
{
    refuseReserved(topic);
    m_incomingStreams->registerTextStreamHandler(topic, std::move(handler));
}

void Room::unregisterByteStreamHandler(const std::string& topic)
{
    if (!isReserved(topic))
        m_incomingStreams->unregisterByteStreamHandler(topic);
}

void Room::unregisterTextStreamHandler(const std::string& topic)
{
    if (!isReserved(topic))
        m_incomingStreams->unregisterTextStreamHandler(topic);
}

void Room::registerRpcMethod(const std::string& method, RpcServerManager::Handler handler)
{
    m_rpcServer->registerHandler(method, std::move(handler));
}

void Room::unregisterRpcMethod(const std::string& method)
{
    m_rpcServer->unregisterHandler(method);
}

bool Room::isRpcMethodRegistered(const std::string& method) const
{
    return m_rpcServer->isRpcMethodRegistered(method);
}

void Room::registerByteStreamHandler(
    const std::string& topic, ByteStreamCallback onNewStream, std::function<void(std::exception_ptr)> onError)
{
    registerLater(
        shared_from_this(),
        [topic, onNewStream = std::move(onNewStream)](Room& room) {
            room.registerByteStreamHandler(
                topic, [onNewStream](std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity sender) {
                    onNewStream(std::move(reader), std::move(sender));
                    return finished();
                });
        },
        std::move(onError));
}

void Room::registerTextStreamHandler(
    const std::string& topic, TextStreamCallback onNewStream, std::function<void(std::exception_ptr)> onError)
{
    registerLater(
        shared_from_this(),
        [topic, onNewStream = std::move(onNewStream)](Room& room) {
            room.registerTextStreamHandler(
                topic, [onNewStream](std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender) {
                    onNewStream(std::move(reader), std::move(sender));
                    return finished();
                });
        },
        std::move(onError));
}

void Room::unregisterByteStreamHandler(const std::string& topic, std::function<void()> completion)
{
    thenComplete(
        shared_from_this(), [topic](Room& room) { room.unregisterByteStreamHandler(topic); },
        std::move(completion));
}

void Room::unregisterTextStreamHandler(const std::string& topic, std::function<void()> completion)
{
    thenComplete(
        shared_from_this(), [topic](Room& room) { room.unregisterTextStreamHandler(topic); },
        std::move(completion));
}

void Room::registerRpcMethod(
    const std::string& method, RpcCallbackHandler handler, std::function<void(std::exception_ptr)> onError)
{
    registerLater(
        shared_from_this(),
        [method, handler = std::move(handler)](Room& room) {
            room.registerRpcMethod(
                method, [handler](RpcInvocationData data) { return answerWith(handler, std::move(data)); });
        },
        std::move(onError));
}

void Room::unregisterRpcMethod(const std::string& method, std::function<void()> completion)
{
    thenComplete(
        shared_from_this(), [method](Room& room) { room.unregisterRpcMethod(method); },
        std::move(completion));
}

void Room::isRpcMethodRegistered(const std::string& method, std::function<void(bool)> completion)
{
    thenComplete(shared_from_this(),
        [method, completion = std::move(completion)](Room& room) {
            const bool registered = room.isRpcMethodRegistered(method);
            if (completion)
                completion(registered);
        },
        {});
}

void Room::setupRpc()
{
    m_rpcServer->attach(weak_from_this());
    m_rpcClient->attach(weak_from_this());
    std::weak_ptr<RpcServerManager> server = m_rpcServer;
    std::weak_ptr<RpcClientManager> client = m_rpcClient;
    m_incomingStreams->registerTextStreamHandlerIfNeeded(
        rpc::kRequestTopic, [server](std::shared_ptr<TextStreamReader> reader, ParticipantIdentity caller) {
            return requestStream(server, std::move(reader), std::move(caller));
        });
    m_incomingStreams->registerTextStreamHandlerIfNeeded(
        rpc::kResponseTopic, [client](std::shared_ptr<TextStreamReader> reader, ParticipantIdentity sender) {
            return responseStream(client, std::move(reader), std::move(sender));
        });
}

void Room::dispatchStreamOrCallPacket(const zadivur::DataPacket& packet, EncryptionType encryption)
{
    // The server stamps the sender on every packet it forwards: that identity alone counts.
    const std::string& sender = packet.participant_identity();
    using V = zadivur::DataPacket::ValueCase;
    switch (packet.value_case()) {
    case V::kStreamHeader:
        m_incomingStreams->handleHeader(packet.stream_header(), sender, encryption);
        return;
    case V::kStreamChunk:
        m_incomingStreams->handleChunk(packet.stream_chunk(), sender, encryption);
        return;
    case V::kStreamTrailer:
        m_incomingStreams->handleTrailer(packet.stream_trailer(), sender, encryption);
        return;
    case V::kRpcRequest: {
        const auto& request = packet.rpc_request();
        auto server = m_rpcServer;
        const ParticipantIdentity caller(sender);
        const double timeout = double(request.response_timeout_ms() / 1000);
        detachedDiscarding([server, caller, request, timeout](CancelToken) {
            return server->handleIncomingRequest(
                caller, request.id(), request.method(), request.payload(), timeout, request.version());
        });
        return;
    }
    case V::kRpcAck:
        m_rpcClient->handleIncomingAck(packet.rpc_ack().request_id(), ParticipantIdentity(sender));
        return;
    case V::kRpcResponse: {
        const auto& response = packet.rpc_response();
        std::optional<std::string> payload;
        std::optional<RpcError> error;
        if (response.has_payload())
            payload = response.payload();
        else if (response.has_error())
            error = RpcError::fromProto(response.error());
        m_rpcClient->handleIncomingResponse(
            response.request_id(), ParticipantIdentity(sender), payload, error);
        return;
    }
    default:
        return;
    }
}

} // namespace parlane
