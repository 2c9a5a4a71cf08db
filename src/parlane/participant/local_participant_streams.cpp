// The local participant's data streams and participant calls: each finds the room and hands the
// work to its stream or call managers.
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/support/logger.h"

namespace parlane {

QCoro::Task<TextStreamInfo> LocalParticipant::sendText(std::string text, std::string topic)
{
    StreamTextOptions options;
    options.topic = std::move(topic);
    auto sending = sendText(std::move(text), std::move(options));
    co_return co_await sending;
}

QCoro::Task<TextStreamInfo> LocalParticipant::sendText(std::string text, StreamTextOptions options)
{
    auto manager = requireRoom()->outgoingStreamManager();
    auto sending = manager->sendText(std::move(text), std::move(options));
    co_return co_await sending;
}

QCoro::Task<ByteStreamInfo> LocalParticipant::sendFile(QUrl url, std::string topic)
{
    StreamByteOptions options;
    options.topic = std::move(topic);
    auto sending = sendFile(std::move(url), std::move(options));
    co_return co_await sending;
}

QCoro::Task<ByteStreamInfo> LocalParticipant::sendFile(QUrl url, StreamByteOptions options)
{
    auto manager = requireRoom()->outgoingStreamManager();
    auto sending = manager->sendFile(std::move(url), std::move(options));
    co_return co_await sending;
}

QCoro::Task<std::shared_ptr<TextStreamWriter>> LocalParticipant::streamText(std::string topic)
{
    StreamTextOptions options;
    options.topic = std::move(topic);
    auto opening = streamText(std::move(options));
    co_return co_await opening;
}

QCoro::Task<std::shared_ptr<TextStreamWriter>> LocalParticipant::streamText(StreamTextOptions options)
{
    auto manager = requireRoom()->outgoingStreamManager();
    auto opening = manager->streamText(std::move(options));
    co_return co_await opening;
}

QCoro::Task<std::shared_ptr<ByteStreamWriter>> LocalParticipant::streamBytes(std::string topic)
{
    StreamByteOptions options;
    options.topic = std::move(topic);
    auto opening = streamBytes(std::move(options));
    co_return co_await opening;
}

QCoro::Task<std::shared_ptr<ByteStreamWriter>> LocalParticipant::streamBytes(StreamByteOptions options)
{
    auto manager = requireRoom()->outgoingStreamManager();
    auto opening = manager->streamBytes(std::move(options));
    co_return co_await opening;
}

QCoro::Task<std::string> LocalParticipant::performRpc(ParticipantIdentity destinationIdentity,
    std::string method, std::string payload, double responseTimeout, double maxRoundTripLatency)
{
    auto client = requireRoom()->rpcClient();
    auto calling = client->performRpc(std::move(destinationIdentity), std::move(method), std::move(payload),
        responseTimeout, maxRoundTripLatency);
    co_return co_await calling;
}

void LocalParticipant::registerRpcMethod(const std::string& method, RpcServerManager::Handler handler)
{
    std::shared_ptr<Room> room;
    try {
        room = requireRoom();
    } catch (...) {
        return;
    }
    try {
        room->registerRpcMethod(method, std::move(handler));
    } catch (const ParlaneError& error) {
        if (error.message())
            PARLANE_LOG_ERROR("LocalParticipant", *error.message());
    } catch (...) {
    }
}

void LocalParticipant::unregisterRpcMethod(const std::string& method)
{
    std::shared_ptr<Room> room;
    try {
        room = requireRoom();
    } catch (...) {
        return;
    }
    room->unregisterRpcMethod(method);
}

} // namespace parlane
