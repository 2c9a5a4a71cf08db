#include "engine/access/pam_unlock_typist.h"

#include <cstring>

namespace kovra {

RFBUnlock::Result PamUnlockTypist::run(
    const Parts& parts, const platform::SecretBytes& password, const std::function<bool()>& stillLocked)
{
    using O = RFBUnlock::Outcome;
    if (password.empty() || std::memchr(password.data(), 0, password.size()))
        return { O::badPassword, "password empty or holds a character that cannot be handed over", nullptr };
    if (!parts.check && !platform::PasswordCheck::serviceFolder(parts.setup))
        return { O::failed, "no PAM service \"" + parts.setup.service + "\" to check the password with",
            nullptr };
    const bool accepted
        = parts.check ? parts.check(password) : platform::PasswordCheck::verify(password, parts.setup);
    if (!accepted)
        return { O::wrongPassword, "PAM refused the password", nullptr };
    if (stillLocked && !stillLocked())
        return { O::stoppedUnlocked, "the session stopped reporting locked; nothing to unlock", nullptr };
    auto locker = parts.locker ? parts.locker() : platform::createScreenLocker();
    const auto request = locker ? locker->unlockNow() : platform::ScreenUnlockRequest { false, "no logind" };
    if (!request.sent)
        return { O::failed, "no logind to unlock the session: " + request.detail, nullptr };
    return { O::typed, "checked the password with PAM and asked logind to unlock the session", nullptr };
}

PamUnlockTypist::Typist PamUnlockTypist::typist(Parts parts)
{
    return [parts = std::move(parts)](const std::string&, const platform::SecretBytes& password, double,
               const std::function<bool()>& stillLocked) { return run(parts, password, stillLocked); };
}

} // namespace kovra
