// The sealed box a viewing device sends its password in for a remote unlock, as the host opens it
// (any text a viewer sends, and boxes sealed right whose inside is the input's), and the pairing
// file "lan.json" the host reads its key from. The first byte picks the mode.
#include "engine/access/unlock_crypto.h"
#include "fuzz_input.h"

#include <cstring>
#include <variant>

using kovra::UnlockCrypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    static const kovra::platform::SecretBytes key = UnlockCrypto::key("pairing-secret-of-the-fuzz-run");
    switch (mode % 3) {
    case 0: {
        // A box as sent: any text for sender "viewer-1".
        const std::string sender = in.piece();
        auto opened = UnlockCrypto::open(in.rest(), key, sender);
        if (auto* box = std::get_if<UnlockCrypto::Opened>(&opened)) {
            if (box->password.size() == 0 || box->password.size() > UnlockCrypto::maxPasswordBytes)
                __builtin_trap();
            box->wipe();
        }
        break;
    }
    case 1: {
        // A box sealed right around the input's password, request id, nonce and filler, then
        // changed at one place (or not): opens to the same inside only when unchanged.
        const std::string password = in.piece();
        const std::string requestId = in.take(16), nonce = in.take(12), fill = in.take(63);
        const uint8_t where = in.byte(), flip = in.byte();
        const auto secret = kovra::platform::SecretBytes::copyOf(password.data(), password.size());
        auto sealed = UnlockCrypto::seal(secret, key, "viewer-1", 1'800'000'000, requestId, nonce, fill);
        auto* text = std::get_if<std::string>(&sealed);
        if (!text)
            break;
        if (text->size() != UnlockCrypto::boxTextSize)
            __builtin_trap();
        (*text)[where % text->size()] = char((*text)[where % text->size()] ^ flip);
        auto opened = UnlockCrypto::open(*text, key, "viewer-1");
        auto* box = std::get_if<UnlockCrypto::Opened>(&opened);
        if (flip == 0
            && (!box || box->timestamp != 1'800'000'000 || box->password.size() != password.size()
                || std::memcmp(box->password.data(), password.data(), password.size()) != 0))
            __builtin_trap();
        if (box)
            box->wipe();
        break;
    }
    default: {
        // lan.json as the host's unlock reads it.
        (void)UnlockCrypto::pairingSecret(in.rest());
        break;
    }
    }
    return 0;
}
