// Small text helpers of the tunnel's log lines and errors.
#pragma once

#include <string>
#include <vector>

namespace kovra::rail {

/// The first `count` characters of `text` (whole UTF-8 characters).
std::string prefixChars(const std::string& text, int count);
/// `text` without white space and line ends at either end.
std::string trimmed(const std::string& text);
/// The items joined with ", ", or "none".
std::string joinedOrNone(const std::vector<std::string>& items);

} // namespace kovra::rail
