#include "parlane/e2ee/encrypted_packet.h"

namespace parlane {

namespace {

/// Copies the value both messages can hold (the eight kinds that travel encrypted) from `from` into
/// `to`; false when `from` holds none of them.
template <class From, class To> bool copySharedValue(const From& from, To& to)
{
    using V = typename From::ValueCase;
    switch (from.value_case()) {
    case V::kUser:
        *to.mutable_user() = from.user();
        return true;
    case V::kChatMessage:
        *to.mutable_chat_message() = from.chat_message();
        return true;
    case V::kRpcRequest:
        *to.mutable_rpc_request() = from.rpc_request();
        return true;
    case V::kRpcAck:
        *to.mutable_rpc_ack() = from.rpc_ack();
        return true;
    case V::kRpcResponse:
        *to.mutable_rpc_response() = from.rpc_response();
        return true;
    case V::kStreamHeader:
        *to.mutable_stream_header() = from.stream_header();
        return true;
    case V::kStreamChunk:
        *to.mutable_stream_chunk() = from.stream_chunk();
        return true;
    case V::kStreamTrailer:
        *to.mutable_stream_trailer() = from.stream_trailer();
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<zadivur::EncryptedPacketPayload> encryptedPacketPayload(const zadivur::DataPacket& dataPacket)
{
    zadivur::EncryptedPacketPayload payload;
    if (!copySharedValue(dataPacket, payload))
        return std::nullopt;
    return payload;
}

void applyTo(const zadivur::EncryptedPacketPayload& payload, zadivur::DataPacket& dataPacket)
{
    copySharedValue(payload, dataPacket);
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
