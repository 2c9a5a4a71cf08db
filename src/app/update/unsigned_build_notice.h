// Once per copy path, a copy built without the maker's signing key says so under the tray icon:
// such a copy installs no updates, and the signed copy does.
#pragma once

#include "platform/defaults.h"

#include <set>
#include <string>

namespace kovra::UnsignedBuildNotice {

/// Where the signed copy lives: the install folder in ~/.local/opt.
std::string signedCopyPath(const std::string& home);

/// The flag key of a copy: "unsignedBuildNoticeShown_v1:" and its path with the home as "~".
std::string flagKey(const std::string& bundlePath, const std::string& home);

/// Pure: whether a launch of `path` speaks, with the paths already told in `shown` (a forced
/// launch always speaks and leaves `shown` as it was; any other adds its path).
bool speaks(std::set<std::string>& shown, const std::string& path, bool forced);

/// Main thread: shows the notice 1.2 s later unless this copy was told already
/// (`KOVRA_UNSIGNED_NOTICE_FORCE`="1" forces it and leaves the flag alone).
void armIfNeeded(const std::string& bundlePath, const std::string& home, const platform::Defaults& defaults);

/// "--unsigned-notice-selftest": the once-per-copy rule's cases; returns the exit status.
int selftestCLI();

} // namespace kovra::UnsignedBuildNotice
