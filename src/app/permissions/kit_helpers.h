// Small helpers the kit's parts share: id sets in the kit's store, text case and trimming, the
// configured permission ids.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace kovra::kit {

/// The list of texts stored under `key` in the kit's store, as a set (empty when missing).
std::set<std::string> storedSet(const std::string& key);
void storeSet(const std::string& key, const std::set<std::string>& items);
/// ASCII lower case.
std::string lowered(std::string text);
/// Without whitespace and line ends at either end.
std::string trimmed(const std::string& text);
/// The ids of the configured permissions, in order.
std::vector<std::string> configuredIDs();

} // namespace kovra::kit
