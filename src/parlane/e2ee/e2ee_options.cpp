#include "parlane/e2ee/e2ee_options.h"

namespace parlane {

std::string toString(E2EEState state)
{
    switch (state) {
    case E2EEState::new_:
        return "new";
    case E2EEState::ok:
        return "ok";
    case E2EEState::key_ratcheted:
        return "key_ratcheted";
    case E2EEState::missing_key:
        return "missing_key";
    case E2EEState::encryption_failed:
        return "encryption_failed";
    case E2EEState::decryption_failed:
        return "decryption_failed";
    case E2EEState::internal_error:
        break;
    }
    return "internal_error";
}

std::optional<E2EEState> e2eeStateFromRaw(int raw)
{
    if (raw < 0 || raw > 6)
        return std::nullopt;
    return static_cast<E2EEState>(raw);
}

E2EEState e2eeStateFromFrameCryptorState(int state)
{
    switch (state) {
    case 0:
        return E2EEState::new_;
    case 1:
        return E2EEState::ok;
    case 2:
        return E2EEState::encryption_failed;
    case 3:
        return E2EEState::decryption_failed;
    case 4:
        return E2EEState::missing_key;
    case 5:
        return E2EEState::key_ratcheted;
    default:
        return E2EEState::internal_error;
    }
}

EncryptionOptions EncryptionOptions::sharedKey(const std::string& key, EncryptionType encryptionType)
{
    return EncryptionOptions(std::make_shared<BaseKeyProvider>(true, key), encryptionType);
}

} // namespace parlane
