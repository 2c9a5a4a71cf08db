// Where an installed copy may replace itself with an update: only a self-contained install folder
// under "~/.local/opt/" or a user-writable "/opt/", never one inside another install folder. A
// copy elsewhere (a build folder, a package's /usr) is updated by whoever put it there.
#pragma once

#include <string>

namespace kovra::update {

/// What the rule needs to know of a copy, gathered by `installFacts`.
struct InstallFacts {
    std::string bundle; ///< the install folder, absolute, links resolved, no trailing "/"
    std::string home; ///< the home folder, absolute, links resolved
    bool writable = false; ///< the person may write the install folder and the folder holding it
    bool insideAnotherBundle = false; ///< a folder above it is itself an install folder
};

/// Pure: whether the copy installs updates in place.
bool installsInPlace(const InstallFacts& facts);

/// Reads the facts of `bundle` for `home` from the file system (links resolved, access(2)).
InstallFacts installFacts(const std::string& bundle, const std::string& home);

} // namespace kovra::update
