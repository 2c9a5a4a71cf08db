// What the account session hands to a service that is not built yet: the feedback client's contact
// address (kept here until the feedback client exists).
#pragma once

#include "platform/defaults.h"

#include <string>

namespace kovra::account {

namespace Feedback {
/// The contact address the feedback client offers with a report ("" for none). At first use it is
/// the first of the stored addresses (see feedback's key list) that looks like an address.
std::string contactEmail();
void setContactEmail(const std::string& address);
/// The first use's rule over `defaults` (pure apart from the reads).
std::string firstStoredAddress(const platform::Defaults& defaults);
} // namespace Feedback

} // namespace kovra::account
