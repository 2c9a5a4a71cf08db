// How a data packet's content travels encrypted: the payload message that holds it and
// the wire message made from an encrypted packet.
#pragma once

#include "parlane/e2ee/data_packet_cryptor.h"
#include "zadivur_models.pb.h"

#include <optional>

namespace parlane {

/// The packet's value as a payload when it is a user packet, chat message, RPC request,
/// acknowledgement or response, or a stream header, chunk or trailer; none otherwise.
std::optional<zadivur::EncryptedPacketPayload> encryptedPacketPayload(const zadivur::DataPacket& dataPacket);
/// Puts the payload's value in as the packet's value; an empty payload changes nothing.
void applyTo(const zadivur::EncryptedPacketPayload& payload, zadivur::DataPacket& dataPacket);
/// The wire form: always marked GCM, with the IV, key index and ciphertext.
zadivur::EncryptedPacket encryptedPacket(const EncryptedPacket& rtcPacket);
/// Back from the wire form.
EncryptedPacket rtcEncryptedPacket(const zadivur::EncryptedPacket& packet);

} // namespace parlane
