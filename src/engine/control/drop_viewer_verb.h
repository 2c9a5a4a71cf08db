// "dropViewer": a viewer asks the host to disconnect another viewer device. After the checks the
// media server of the leg that has the target removes it; the asker hears only of a refusal.
#pragma once

#include "engine/admission/leg_roster.h"
#include "engine/control/responder_link.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kovra {

class DropViewerVerb {
public:
    /// What the verb needs of its leg. Copied into the drop tasks.
    struct Leg {
        ResponderLink link;
        /// The identities of the remote participants of this leg's room.
        std::function<std::set<std::string>()> here;
        LegRoster* roster = nullptr;
        const void* rosterKey = nullptr; // this leg in the roster
        std::string connectedURL;
        std::optional<std::string> roomName;
    };

    static constexpr const char* transportMessage
        = "That device could not be disconnected. Try again in a moment.";
    static constexpr const char* floorMessage
        = "That device is being used right now. Try again once it has been idle for 10 seconds.";

    /// Checks the request and starts the removal. `sender` is the identity the server stamped on
    /// the packet (the only one the checks use); `who` the name the message declares (logs only).
    static void handle(const Leg& leg, const std::optional<std::string>& vid,
        const std::optional<std::string>& sender, const std::optional<std::string>& who);
};

} // namespace kovra
