// Where the viewer's control messages go: the host legs present in the session's room, and never
// the room at large, which other viewers and observers share.
#pragma once

#include "parlane/types/participant_types.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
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

/// The host legs, waiting up to `limit` for one to be listed while the room is connected: what a
/// session says right after its join is held until the host's leg is known, not dropped.
QCoro::Task<std::vector<parlane::ParticipantIdentity>> hostDestinationsSoon(
    std::shared_ptr<parlane::Room> room, std::chrono::milliseconds limit = std::chrono::seconds(15));

} // namespace kovra::viewer
