#pragma once

// End-to-end encryption scheme of a track, as the server describes it.

#include "zadivur_models.pb.h"

namespace parlane {

enum class EncryptionType : int {
    none = 0,
    gcm = 1,
    custom = 2,
};

// NONE, GCM and CUSTOM by position; any other value gives custom.
EncryptionType toParlaneType(zadivur::Encryption::Type type);
zadivur::Encryption::Type toPBType(EncryptionType type);

} // namespace parlane
