#include "parlane/publications/encryption_type.h"

namespace parlane {

std::optional<EncryptionType> encryptionTypeFromRaw(int raw)
{
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return static_cast<EncryptionType>(raw);
}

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
