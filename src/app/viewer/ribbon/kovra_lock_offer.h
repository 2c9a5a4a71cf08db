// Kovra Lock from the viewer: whether a seat offers to lock its host or to release the lock (the
// host said which it is under, and the floor is this viewer's or nobody's), the row's words, and
// the control texts that ask the host. Pure; the Session menu, the bar's menus and the launcher
// make their rows from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer::KovraLockOffer {

struct Offer {
    bool release = false; ///< the host is locked: the row releases it
    std::string title; ///< "Lock <host> with Kovra Lock", "Release Kovra Lock on <host>"
    std::vector<std::string> messages; ///< control texts in order (a floor take first on a free floor)
};

/// None while the host has not said whether it is locked, or another device drives it.
std::optional<Offer> offer(
    const std::string& host, std::optional<bool> hostLocked, bool holdsFloor, bool floorHeldBySomeone);

} // namespace kovra::viewer::KovraLockOffer
