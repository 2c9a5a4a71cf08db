// The original system's installed-copy rule over app-bundle paths, kept as a pure function with
// its unit test: a bundle directly in an Applications folder of the machine or the account.
// The gate decides by platform::InstallLayout here; no output of the program uses this rule.
#pragma once

#include <string>
#include <vector>

namespace kovra::LoginItemRules {

/// "/Applications", "<home>/Applications", and both on "/System/Volumes/Data".
std::vector<std::string> roots(const std::string& home);
/// The folders that hold an app bundle named in `path`, in component order.
std::vector<std::string> appParents(const std::string& path);
/// Whether a bundle parent of `path` is an install root, ignoring case (the original's volumes).
bool installed(const std::string& path, const std::string& home);

} // namespace kovra::LoginItemRules
