// Whether a seat that waits out its back-off for a host that went away looks at the host's LAN
// endpoint now, and whether what it saw cuts the wait short: an endpoint that did not answer in
// this outage and answers now is the host back, news as good as a network change. An endpoint that
// answered all along cuts nothing (the back-off then waits for another cause), so the seat never
// tries faster than its back-off while the host stays up. Pure; the seats act on the answers.
#pragma once

#include <optional>

namespace kovra::HostBack {

/// At most one look a second.
inline constexpr double kLookSpacing = 1.0;
/// A wait with less than this left is not looked into: its try comes about as soon.
inline constexpr double kWorthALook = 1.5;

/// What one outage's looks found.
struct Watch {
    std::optional<bool> lastAnswered; ///< the last look's word; none before the first
    std::optional<double> lastLookAt; ///< when the last look began (seconds of one steady clock)
    bool looking = false; ///< a look is under way
};

/// Whether to begin a look at `now` while a try waits `waitLeft` more seconds (none: no try
/// waits, or the seat has no LAN endpoint to look at).
bool shouldLook(const Watch& watch, std::optional<double> waitLeft, double now);
/// Notes a look begun at `now`.
void lookBegun(Watch& watch, double now);
/// Takes a look's word; true when it cuts the wait short (`stillWaiting`: a try still waits):
/// the endpoint answers after a look of this outage found it silent or refusing.
bool lookAnswered(Watch& watch, bool answered, bool stillWaiting);
/// The picture is back: the next outage's looks start with no word.
void forget(Watch& watch);

} // namespace kovra::HostBack
