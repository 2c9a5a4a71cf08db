// The screen-sharing unlock road: an RFB client of the system's own screen-sharing server on
// loopback that signs in with security type 30 as the account, then types the password at the
// login window and presses Return, asking along the way whether the session still shows its lock
// screen. The password goes nowhere before the listener checks vouch for the server.
#pragma once

#include "engine/access/screen_sharing_listener.h"
#include "engine/access/unlock_typing.h"
#include "platform/secret_bytes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct RFBKeys {
    struct Stroke {
        uint32_t keysym = 0;
        bool shift = false;
    };
    static constexpr std::array<uint32_t, 10> modifiers
        = { 0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE7, 0xFFE8, 0xFFE9, 0xFFEA, 0xFFEB, 0xFFEC };
    /// One stroke per character of UTF-8 `bytes`; none for invalid UTF-8 or a control character.
    static std::optional<std::vector<Stroke>> strokes(const uint8_t* bytes, std::size_t size);
    static bool needsShift(uint32_t codePoint);
    static std::array<uint8_t, 8> keyEvent(uint32_t keysym, bool down);
    static std::vector<uint8_t> releaseAllModifiers();
};

struct RFBUnlockRun {
    std::string user;
    std::string host = "127.0.0.1";
    uint16_t port = 5900;
    double timeout = 8;
    double primeSeconds = 3;
    std::function<bool()> stillLocked;
    ScreenSharingListener::Providers listener;
    /// The typing pauses (seconds); tests shorten them.
    std::function<void(double)> pause;
};

/// The whole exchange, blocking; the password stays the caller's (wiped by it).
RFBUnlock::Result runRFBUnlock(const RFBUnlockRun& run, const platform::SecretBytes& password);

} // namespace kovra
