// Whole-file replacement that readers never see half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovra::platform {

/// Writes `bytes` to a fresh owner-only (0600) temporary file beside `path` (opened exclusively,
/// never following a link), syncs it, renames it over `path` and syncs the folder. The folder is
/// created owner-only (0700) when missing. False on any failure, with errno set and `failure` (when
/// given) naming the step ("open: Permission denied"); the previous file is then left as it was.
bool writeFileAtomically(
    const std::filesystem::path& path, std::string_view bytes, std::string* failure = nullptr);

/// Syncs a folder's entries (a rename into it, a file made in it) to disk; false when it cannot.
bool syncFolder(const std::filesystem::path& folder);

} // namespace kovra::platform
