// The line shown instead of a bare failure when the feed offers a build under another identifier
// while this copy already runs under the new one.
#pragma once

#include <optional>
#include <string>

namespace kovra::UpdateFeedIdentity {

/// Pure: the status line for a downloaded build of identifier `stagedID` on a copy of `ownID`.
std::optional<std::string> statusLine(
    const std::optional<std::string>& ownID, const std::optional<std::string>& stagedID);

} // namespace kovra::UpdateFeedIdentity
