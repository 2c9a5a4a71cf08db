// Whole-file replacement that readers never see half-written.
#pragma once

#include <filesystem>
#include <string_view>

namespace kovra::platform {

/// Writes `bytes` to a fresh owner-only (0600) temporary file beside `path` (opened exclusively,
/// never following a link), then renames it over `path`. The folder is created owner-only (0700)
/// when missing. False on any failure; the previous file is then left as it was.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

} // namespace kovra::platform
