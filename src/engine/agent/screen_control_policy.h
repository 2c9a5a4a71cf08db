// The rules of screen control for an agent, as pure functions: whether a request is granted at
// once, refused, joins a live lease or asks the person; how many minutes; whether an input event
// is the person's (takeover) and whether a button press is the person's own click (consent).
#pragma once

#include "engine/agent/control_lease.h"
#include "platform/pointer_sources.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace ScreenControlPolicy {

inline constexpr int defaultMinutes = 10;
inline constexpr int maxMinutes = 30;
inline constexpr double consentTimeout = 60;
inline constexpr double takeoverQuiet = 120;
inline constexpr double declineQuiet = 300;
inline constexpr double agentPointLife = 2;
inline constexpr double agentPointSlop = 1;
inline constexpr double handsOff = 300;
/// How long a panel must have been wholly in sight (viewable, nothing over it) before a click on
/// it counts: a window of another program laid over it, showing something else and letting
/// clicks through, must be gone that long before the person's click answers.
inline constexpr double clearBeforeClick = 1.0;
/// "AGNT": the marker every event of the agent verbs carries.
inline constexpr int64_t agentMarker = 0x41474E54;

struct Decision {
    enum class Kind { grantNow, refuse, alreadyActive, ask };
    Kind kind = Kind::ask;
    std::string reason;
    bool operator==(const Decision&) const = default;
};

enum class InputKind { move, click, key, scroll };

Decision decide(bool leaseActive, const std::optional<std::string>& leaseRequester,
    const std::optional<std::string>& pendingRequester, const std::string& requester,
    std::optional<double> idle, bool locked, std::optional<ControlLease::Clock::time_point> quietUntil,
    const std::string& quietReason, ControlLease::Clock::time_point now, double handsOff);

/// 10 without a value; the integer part clamped to 1…30.
int clampMinutes(std::optional<double> minutes);

/// Whether a watched input ends the lease: never an agent-marked event; a move only when it is
/// not within the slop of a point the agent put the cursor at.
bool isPerson(InputKind kind, int64_t marker, ControlLeaseStore::Point at,
    const std::vector<ControlLeaseStore::Point>& agentPoints);

/// Whether a button's press is the person's: a fresh (0 ≤ age < 1 s) mouse press inside the
/// panel with an event behind it and not carrying the agent marker.
bool personApproved(
    bool isMouseOrKey, std::optional<double> ageSeconds, bool hasCGEvent, bool inPanel, int64_t marker);

/// On X11 a press reaches the app from an input device: only a physical device's press is the
/// person's at this computer. An XTest press never is, whoever made it: the agent, another
/// program, or a viewer, whose input this app posts through XTest (a viewer cannot answer for the
/// person here, nor see the panel). A device the server no longer lists counts as no person's.
bool pressFromPerson(platform::InputSourceKind source);

/// Whether the panel was in sight whole for `clearBeforeClick` before a click handed to it at
/// `clickAt` (seconds of one clock): `clearSince` is when it last came wholly into sight, none
/// while it is not.
bool panelSeen(std::optional<double> clearSince, double clickAt);

/// A click on a panel's button: the person's (`personApproved` and `panelSeen`, the pointer
/// brought there by the clicking device's own motion); or no person's; or refused and said on the
/// panel: a click of the person's device on a panel not yet in sight long enough, with a pointer a
/// program moved there (`pointerMoved`), or with a device whose properties changed during the ask
/// (`deviceChanged`: where it points may not be where the hand aims), or while another program hides
/// the pointer (`cursorHidden`: the person may be aiming a pointer it draws).
enum class ClickVerdict { person, tooSoon, notPerson, pointerMoved, deviceChanged, cursorHidden };
ClickVerdict clickVerdict(bool approved, bool seen,
    platform::PointerSources::PointerRoad road = platform::PointerSources::PointerRoad::byDevice);

} // namespace ScreenControlPolicy

} // namespace kovra
