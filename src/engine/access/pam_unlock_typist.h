// The unlock typist this host installs: the password is checked through PAM (the "kovra-lock"
// service the host lock uses too), then logind is asked to end the session's lock screen. Whether
// the lock really went shows only in the session's LockedHint, which the unlock's settle reads.
#pragma once

#include "engine/access/unlock_typing.h"
#include "platform/password_check.h"
#include "platform/screen_locker.h"

#include <functional>
#include <memory>

namespace kovra {

struct PamUnlockTypist {
    struct Parts {
        platform::PasswordCheckSetup setup;
        /// Checks the password (default: PasswordCheck::verify over `setup`).
        std::function<bool(const platform::SecretBytes&)> check;
        /// The session's locker (default: logind's, made per attempt).
        std::function<std::unique_ptr<platform::ScreenLocker>()> locker;
    };
    using Typist
        = std::function<RFBUnlock::Result(const std::string& user, const platform::SecretBytes& password,
            double primeSeconds, const std::function<bool()>& stillLocked)>;

    static RFBUnlock::Result run(
        const Parts& parts, const platform::SecretBytes& password, const std::function<bool()>& stillLocked);
    static Typist typist(Parts parts);
};

} // namespace kovra
