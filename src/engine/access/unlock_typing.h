// What a typist of a remote unlock answers: how far it got, a one-line note for the log and, for
// the screen-sharing road, the open connection that keeps the session unlocked. Both typists (the
// PAM and logind road this host installs, and the type-30 screen-sharing road) answer with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

class RFBSocket;

struct RFBUnlock {
    enum class Outcome {
        typed, ///< the password went in while the session still reported locked
        stoppedUnlocked, ///< the session stopped reporting locked along the way
        wrongPassword,
        screenSharingOff,
        untrustedServer,
        unsupported,
        badPassword,
        failed,
    };
    struct Result {
        Outcome outcome = Outcome::failed;
        std::string note;
        /// The open connection, only for typed and stoppedUnlocked on the screen-sharing road.
        std::shared_ptr<RFBSocket> session;
    };
    static std::string_view rawValue(Outcome outcome);
};

} // namespace kovra
