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

// ---- Completion-callback forms ----

namespace {
std::shared_ptr<LocalParticipant> selfOf(LocalParticipant& participant)
{
    return std::static_pointer_cast<LocalParticipant>(participant.shared_from_this());
}
} // namespace

void LocalParticipant::sendText(
    std::string text, std::string topic, CompletionHandler<TextStreamInfo> completion)
{
    StreamTextOptions options;
    options.topic = std::move(topic);
    sendText(std::move(text), std::move(options), std::move(completion));
}

void LocalParticipant::sendText(
    std::string text, StreamTextOptions options, CompletionHandler<TextStreamInfo> completion)
{
    startWithCompletion<TextStreamInfo>(
        [self = selfOf(*this), text = std::move(text), options = std::move(options)] {
            return self->sendText(text, options);
        },
        std::move(completion));
}

void LocalParticipant::sendFile(QUrl url, std::string topic, CompletionHandler<ByteStreamInfo> completion)
{
    StreamByteOptions options;
    options.topic = std::move(topic);
    sendFile(std::move(url), std::move(options), std::move(completion));
}

void LocalParticipant::sendFile(
    QUrl url, StreamByteOptions options, CompletionHandler<ByteStreamInfo> completion)
{
    startWithCompletion<ByteStreamInfo>(
        [self = selfOf(*this), url = std::move(url), options = std::move(options)] {
            return self->sendFile(url, options);
        },
        std::move(completion));
}

void LocalParticipant::streamText(
    std::string topic, CompletionHandler<std::shared_ptr<TextStreamWriter>> completion)
{
    StreamTextOptions options;
    options.topic = std::move(topic);
    streamText(std::move(options), std::move(completion));
}

void LocalParticipant::streamText(
    StreamTextOptions options, CompletionHandler<std::shared_ptr<TextStreamWriter>> completion)
{
    startWithCompletion<std::shared_ptr<TextStreamWriter>>(
        [self = selfOf(*this), options = std::move(options)] { return self->streamText(options); },
        std::move(completion));
}

void LocalParticipant::streamBytes(
    std::string topic, CompletionHandler<std::shared_ptr<ByteStreamWriter>> completion)
{
    StreamByteOptions options;
    options.topic = std::move(topic);
    streamBytes(std::move(options), std::move(completion));
}

void LocalParticipant::streamBytes(
    StreamByteOptions options, CompletionHandler<std::shared_ptr<ByteStreamWriter>> completion)
{
    startWithCompletion<std::shared_ptr<ByteStreamWriter>>(
        [self = selfOf(*this), options = std::move(options)] { return self->streamBytes(options); },
        std::move(completion));
}

void LocalParticipant::performRpc(ParticipantIdentity destinationIdentity, std::string method,
    std::string payload, double responseTimeout, double maxRoundTripLatency,
    CompletionHandler<std::string> completion)
{
    startWithCompletion<std::string>(
        [self = selfOf(*this), destinationIdentity = std::move(destinationIdentity),
            method = std::move(method), payload = std::move(payload), responseTimeout, maxRoundTripLatency] {
            return self->performRpc(
                destinationIdentity, method, payload, responseTimeout, maxRoundTripLatency);
        },
        std::move(completion));
}

void LocalParticipant::unregisterRpcMethod(const std::string& method, std::function<void()> completion)
{
    spawn(
        [self = selfOf(*this), method, completion = std::move(completion)](CancelToken) -> QCoro::Task<void> {
            self->unregisterRpcMethod(method);
            if (completion)
                completion();
            co_return;
        });
}

} // namespace parlane
