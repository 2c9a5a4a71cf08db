#include "app/update/update_feed_identity.h"

#include "app/update/bundle_info.h"

namespace kovra::UpdateFeedIdentity {

std::optional<std::string> statusLine(
    const std::optional<std::string>& ownID, const std::optional<std::string>& stagedID)
{
    if (!ownID || *ownID != update::kBundleIdentifier)
        return std::nullopt;
    if (stagedID && *stagedID == *ownID)
        return std::nullopt;
    return std::string("This computer is on the new Kovra; updates resume with the next release");
}

} // namespace kovra::UpdateFeedIdentity
