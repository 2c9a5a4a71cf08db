#include "parlane/e2ee/encrypted_packet.h"

namespace parlane {

std::optional<zadivur::EncryptedPacketPayload> encryptedPacketPayload(const zadivur::DataPacket& dataPacket)
{
    zadivur::EncryptedPacketPayload payload;
    using V = zadivur::DataPacket::ValueCase;
    switch (dataPacket.value_case()) {
    case V::kUser:
        *payload.mutable_user() = dataPacket.user();
        break;
    case V::kChatMessage:
        *payload.mutable_chat_message() = dataPacket.chat_message();
        break;
    case V::kRpcRequest:
        *payload.mutable_rpc_request() = dataPacket.rpc_request();
        break;
    case V::kRpcAck:
        *payload.mutable_rpc_ack() = dataPacket.rpc_ack();
        break;
    case V::kRpcResponse:
        *payload.mutable_rpc_response() = dataPacket.rpc_response();
        break;
    case V::kStreamHeader:
        *payload.mutable_stream_header() = dataPacket.stream_header();
        break;
    case V::kStreamChunk:
        *payload.mutable_stream_chunk() = dataPacket.stream_chunk();
        break;
    case V::kStreamTrailer:
        *payload.mutable_stream_trailer() = dataPacket.stream_trailer();
        break;
    default:
        return std::nullopt;
    }
    return payload;
}

void applyTo(const zadivur::EncryptedPacketPayload& payload, zadivur::DataPacket& dataPacket)
{
    using V = zadivur::EncryptedPacketPayload::ValueCase;
    switch (payload.value_case()) {
    case V::kUser:
        *dataPacket.mutable_user() = payload.user();
        break;
    case V::kChatMessage:
        *dataPacket.mutable_chat_message() = payload.chat_message();
        break;
    case V::kRpcRequest:
        *dataPacket.mutable_rpc_request() = payload.rpc_request();
        break;
    case V::kRpcAck:
        *dataPacket.mutable_rpc_ack() = payload.rpc_ack();
        break;
    case V::kRpcResponse:
        *dataPacket.mutable_rpc_response() = payload.rpc_response();
        break;
    case V::kStreamHeader:
        *dataPacket.mutable_stream_header() = payload.stream_header();
        break;
    case V::kStreamChunk:
        *dataPacket.mutable_stream_chunk() = payload.stream_chunk();
        break;
    case V::kStreamTrailer:
        *dataPacket.mutable_stream_trailer() = payload.stream_trailer();
        break;
    case V::VALUE_NOT_SET:
        break;
    }
}

zadivur::EncryptedPacket encryptedPacket(const EncryptedPacket& rtcPacket)
{
    zadivur::EncryptedPacket packet;
    packet.set_encryption_type(zadivur::Encryption::GCM);
    packet.set_iv(rtcPacket.iv);
    packet.set_key_index(rtcPacket.keyIndex);
    packet.set_encrypted_value(rtcPacket.data);
    return packet;
}

EncryptedPacket rtcEncryptedPacket(const zadivur::EncryptedPacket& packet)
{
    return EncryptedPacket { packet.encrypted_value(), packet.iv(), packet.key_index() };
}

} // namespace parlane
