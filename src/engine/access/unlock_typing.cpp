#include "engine/access/unlock_typing.h"

namespace kovra {

namespace {

struct Raw {
    RFBUnlock::Outcome outcome;
    std::string_view raw;
};

constexpr Raw kRaw[] = {
    { RFBUnlock::Outcome::typed, "typed" },
    { RFBUnlock::Outcome::stoppedUnlocked, "stopped_unlocked" },
    { RFBUnlock::Outcome::wrongPassword, "wrong_password" },
    { RFBUnlock::Outcome::screenSharingOff, "screen_sharing_off" },
    { RFBUnlock::Outcome::untrustedServer, "untrusted_server" },
    { RFBUnlock::Outcome::unsupported, "unsupported" },
    { RFBUnlock::Outcome::badPassword, "bad_password" },
    { RFBUnlock::Outcome::failed, "failed" },
};

} // namespace

std::string_view RFBUnlock::rawValue(Outcome outcome)
{
    for (const auto& r : kRaw) {
        if (r.outcome == outcome)
            return r.raw;
    }
    return "failed";
}

} // namespace kovra
