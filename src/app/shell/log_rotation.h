// One rule that keeps a log file bounded: above a size limit the file becomes its one older
// generation ("<path>.1", replacing the one before) and the next writer starts a new file.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kovra::LogRotation {

/// The media server's log rotates above this many bytes (8 MiB).
inline constexpr std::uint64_t kDefaultLimit = 8'388'608;

/// Moves `path` to "<path>.1" when it is larger than `limit` bytes (a file of exactly the limit
/// stays) and syncs the folder. A file that is missing or cannot be measured or moved is left
/// alone; true when it was rotated.
bool rotateIfLarge(const std::filesystem::path& path, std::uint64_t limit);

} // namespace kovra::LogRotation
