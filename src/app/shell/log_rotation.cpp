#include "app/shell/log_rotation.h"

#include "platform/atomic_file.h"

#include <cstdio>

namespace kovra::LogRotation {

bool rotateIfLarge(const std::filesystem::path& path, std::uint64_t limit)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size <= limit)
        return false;
    const std::filesystem::path older = path.string() + ".1";
    // The rename replaces the older generation in one step, so one always exists; what a rename
    // cannot replace (an empty folder of that name) is removed first.
    if (std::rename(path.c_str(), older.c_str()) != 0) {
        std::filesystem::remove(older, error);
        if (std::rename(path.c_str(), older.c_str()) != 0)
            return false;
    }
    platform::syncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    return true;
}

} // namespace kovra::LogRotation
