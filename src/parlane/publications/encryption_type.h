#pragma once

// The client's encryption kinds and their conversions to and from the protocol's.

#include "zadivur_models.pb.h"

#include <optional>

namespace parlane {

/// The client's encryption kinds, carried with data packets and data streams
/// (raw values as the protocol's Encryption.Type).
enum class EncryptionType : int { none = 0, gcm = 1, custom = 2 };
/// Raw values 0-2 only.
std::optional<EncryptionType> encryptionTypeFromRaw(int raw);

// NONE, GCM and CUSTOM by position; any other value gives custom.
EncryptionType toParlaneType(zadivur::Encryption::Type type);
zadivur::Encryption::Type toPBType(EncryptionType type);

} // namespace parlane
