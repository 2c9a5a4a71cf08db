// What the account session hands to the feedback client: the person's contact address, and the rule
// that finds one among the stored settings before the session sets it.
#pragma once

#include "platform/defaults.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra::account {

namespace Feedback {
/// The contact address the feedback client offers with a report ("" for none). At first use it is
/// the first of the stored addresses (see feedback's key list) that looks like an address.
std::string contactEmail();
void setContactEmail(const std::string& address);
/// The first use's rule over `defaults` (pure apart from the reads).
std::string firstStoredAddress(const platform::Defaults& defaults);
/// The stored keys read in order: the first value that looks like an address, trimmed, or "".
std::string resolveContactEmail(
    const platform::Defaults& defaults, const std::optional<std::vector<std::string>>& keys = std::nullopt);
/// The keys the feedback client reads an address from, in order.
const std::vector<std::string>& contactEmailDefaultsKeys();
} // namespace Feedback

} // namespace kovra::account
