// Whether only root can change what a path names: the test before trusting a file or socket that
// others could otherwise swap for one of their own.
#pragma once

#include <filesystem>

namespace kovra::platform {

/// A folder only root may change: owned by root, writable by no group or other unless sticky
/// (others then cannot rename or remove root's entries in it). Links are not followed.
bool rootsFolder(const std::filesystem::path& folder);

/// `path` is absolute and normal, there, no link, owned by root, writable by no group or other (a
/// socket's mode, which says who may connect, aside), and every folder above it is root's and
/// writable by no one else, sticky or not: in a sticky folder such as /tmp anyone may take a name
/// that is free, or falls free, between this check and its use.
bool onlyRootChanges(const std::filesystem::path& path);

} // namespace kovra::platform
