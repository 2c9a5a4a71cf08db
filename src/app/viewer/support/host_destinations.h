// Where the viewer's control messages go: the host legs present in the session's room, and never
// the room at large, which other viewers and observers share.
#pragma once

#include "parlane/types/participant_types.h"

#include <string_view>
#include <vector>

namespace parlane {
class Room;
} // namespace parlane

namespace kovra::viewer {

/// A host leg's identity ("mac-host-…"); the servers refuse viewers that take such a name.
bool isHostIdentity(std::string_view identity);

/// The host legs among the room's remote participants, in identity order; empty when none is
/// there (a message then has nobody to go to and is not sent).
std::vector<parlane::ParticipantIdentity> hostDestinations(const parlane::Room& room);

} // namespace kovra::viewer
