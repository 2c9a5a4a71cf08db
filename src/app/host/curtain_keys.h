// What a key that reaches the curtain's key watch does: a person at this computer lifts the
// curtain with Esc (no modifiers) or with Ctrl+Alt+Shift+C; the remote operator's Esc
// passes on untouched, and so does every other key.
#pragma once

#include "platform/event_tap.h"

#include <string>

namespace kovra {

struct CurtainKeyDecision {
    bool lift = false;
    std::string reason; ///< the down line's reason when it lifts
    bool operator==(const CurtainKeyDecision&) const = default;
};

/// `postedForRemote`: the key was posted by this host's input injector for the remote operator.
CurtainKeyDecision curtainKeyDecision(const platform::GrabbedKey& key, bool postedForRemote);

/// The keys the watch takes: Esc and the escape chord.
std::vector<platform::GrabChord> curtainKeyChords();

} // namespace kovra
