#include "parlane/publications/encryption_type.h"

namespace parlane {

EncryptionType toParlaneType(zadivur::Encryption::Type type)
{
    switch (type) {
    case zadivur::Encryption::NONE:
        return EncryptionType::none;
    case zadivur::Encryption::GCM:
        return EncryptionType::gcm;
    default:
        return EncryptionType::custom;
    }
}

zadivur::Encryption::Type toPBType(EncryptionType type)
{
    switch (type) {
    case EncryptionType::none:
        return zadivur::Encryption::NONE;
    case EncryptionType::gcm:
        return zadivur::Encryption::GCM;
    case EncryptionType::custom:
        break;
    }
    return zadivur::Encryption::CUSTOM;
}

} // namespace parlane
