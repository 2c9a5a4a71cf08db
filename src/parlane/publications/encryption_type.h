#pragma once

// Conversions between the client's encryption kind and the protocol's.

#include "parlane/core/room_options.h"
#include "zadivur_models.pb.h"

namespace parlane {

// NONE, GCM and CUSTOM by position; any other value gives custom.
EncryptionType toParlaneType(zadivur::Encryption::Type type);
zadivur::Encryption::Type toPBType(EncryptionType type);

} // namespace parlane
