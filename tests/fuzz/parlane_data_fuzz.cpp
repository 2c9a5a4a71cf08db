// What other participants send the client in data packets: stream headers, chunks and trailers
// (text and byte streams, the call topics among them) and participant calls (requests,
// acknowledgements, answers), fed to the client's real stream and call managers as the room does.
// The input is a run of packets, each a flags byte and a length-led DataPacket.
#include "fuzz_input.h"
#include "fuzz_protobuf.h"
#include "parlane/datastream/incoming_stream_manager.h"
#include "parlane/datastream/stream_readers.h"
#include "parlane/datastream/stream_types.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/rpc/rpc_server.h"
#include "parlane/rpc/rpc_types.h"
#include "parlane/support/task_helpers.h"
#include "zadivur_models.pb.h"

namespace {

using parlane::EncryptionType;
using parlane::ParticipantIdentity;

QCoro::Task<void> readText(std::shared_ptr<parlane::TextStreamReader> reader, ParticipantIdentity)
{
    auto all = reader->readAll(size_t(64 * 1024));
    try {
        (void)co_await all;
    } catch (...) {
    }
}

QCoro::Task<void> readBytes(std::shared_ptr<parlane::ByteStreamReader> reader, ParticipantIdentity)
{
    auto all = reader->readAll(size_t(64 * 1024));
    try {
        (void)co_await all;
    } catch (...) {
    }
}

struct Receiver {
    std::shared_ptr<parlane::IncomingStreamManager> streams;
    std::shared_ptr<parlane::RpcServerManager> server = parlane::RpcServerManager::create();
    std::shared_ptr<parlane::RpcClientManager> client = parlane::RpcClientManager::create();

    Receiver()
    {
        parlane::IncomingStreamLimits limits;
        limits.bytesPerStream = 256 * 1024;
        limits.streamsPerSender = 8;
        streams = parlane::IncomingStreamManager::create(limits);
        streams->registerTextStreamHandler("chat", readText);
        streams->registerTextStreamHandler("ordered", readText, true);
        streams->registerByteStreamHandler("files", readBytes);
        std::weak_ptr<parlane::RpcServerManager> weakServer = server;
        std::weak_ptr<parlane::RpcClientManager> weakClient = client;
        streams->registerTextStreamHandler(parlane::rpc::kRequestTopic,
            [weakServer](std::shared_ptr<parlane::TextStreamReader> reader,
                ParticipantIdentity caller) -> QCoro::Task<void> {
                if (auto s = weakServer.lock()) {
                    auto handling = s->handleIncomingRequestStream(std::move(reader), std::move(caller));
                    co_await handling;
                }
            });
        streams->registerTextStreamHandler(parlane::rpc::kResponseTopic,
            [weakClient](std::shared_ptr<parlane::TextStreamReader> reader,
                ParticipantIdentity sender) -> QCoro::Task<void> {
                if (auto c = weakClient.lock()) {
                    auto handling = c->handleIncomingResponseStream(std::move(reader), std::move(sender));
                    co_await handling;
                }
            });
        server->registerHandler("echo",
            [](parlane::RpcInvocationData data) -> QCoro::Task<std::string> { co_return data.payload; });
    }

    void take(const zadivur::DataPacket& packet, EncryptionType encryption)
    {
        // The server stamps the sender on every packet it forwards.
        const std::string& sender = packet.participant_identity();
        using V = zadivur::DataPacket::ValueCase;
        switch (packet.value_case()) {
        case V::kStreamHeader:
            (void)parlane::streamInfo(packet.stream_header(), encryption);
            streams->handleHeader(packet.stream_header(), sender, encryption);
            break;
        case V::kStreamChunk:
            streams->handleChunk(packet.stream_chunk(), sender, encryption);
            break;
        case V::kStreamTrailer:
            streams->handleTrailer(packet.stream_trailer(), sender, encryption);
            break;
        case V::kRpcRequest: {
            const auto request = packet.rpc_request();
            auto s = server;
            parlane::detachedDiscarding([s, sender, request](parlane::CancelToken) {
                return s->handleIncomingRequest(ParticipantIdentity(sender), request.id(), request.method(),
                    request.payload(), double(request.response_timeout_ms() / 1000), request.version());
            });
            break;
        }
        case V::kRpcAck:
            client->handleIncomingAck(packet.rpc_ack().request_id(), ParticipantIdentity(sender));
            break;
        case V::kRpcResponse: {
            const auto& response = packet.rpc_response();
            std::optional<std::string> payload;
            std::optional<parlane::RpcError> error;
            if (response.has_payload())
                payload = response.payload();
            else if (response.has_error())
                error = parlane::RpcError::fromProto(response.error());
            client->handleIncomingResponse(
                response.request_id(), ParticipantIdentity(sender), payload, error);
            break;
        }
        default:
            break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kovra::fuzz::quietProtobufLog();
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::ensureCoreApplication();
    kovra::fuzz::FuzzInput in(data, size);
    {
        Receiver receiver;
        for (int n = 0; n < 64 && !in.empty(); ++n) {
            const uint8_t flags = in.byte();
            const std::string bytes = in.piece16();
            zadivur::DataPacket packet;
            if (!packet.ParseFromArray(bytes.data(), int(bytes.size())))
                continue;
            receiver.take(packet, (flags & 1) ? EncryptionType::gcm : EncryptionType::none);
            if (flags & 2)
                kovra::fuzz::drainEvents();
            if (flags & 4)
                receiver.streams->closeStreams(ParticipantIdentity(packet.participant_identity()));
        }
        kovra::fuzz::drainEvents();
        receiver.streams->reset();
        receiver.client->handleAllPendingDisconnected();
        kovra::fuzz::drainEvents();
    }
    kovra::fuzz::drainEvents();
    // The call helpers the managers use on what arrives.
    kovra::fuzz::FuzzInput again(data, size);
    const std::string text = again.piece();
    (void)parlane::rpc::parseUInt32(text);
    (void)parlane::rpc::cutToBytes(text, again.byte());
    (void)parlane::rpc::compareVersions(text, again.piece());
    return 0;
}
