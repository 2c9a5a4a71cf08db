#include "platform/root_path.h"

#include <sys/stat.h>

namespace kovra::platform {

namespace {

enum class Sticky { counts, doesNot };

bool rootsFolder(const std::filesystem::path& folder, Sticky sticky)
{
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
        return false;
    return !(info.st_mode & (S_IWGRP | S_IWOTH)) || (sticky == Sticky::counts && (info.st_mode & S_ISVTX));
}

// `folder` and every folder above it (an absolute path), each writable by root alone.
bool onlyRootWritesChain(std::filesystem::path folder)
{
    for (;; folder = folder.parent_path()) {
        if (!rootsFolder(folder, Sticky::doesNot))
            return false;
        if (folder == folder.root_path())
            return true;
    }
}

} // namespace

bool rootsFolder(const std::filesystem::path& folder)
{
    return rootsFolder(folder, Sticky::counts);
}

bool onlyRootChanges(const std::filesystem::path& path)
{
    if (!path.is_absolute() || path.lexically_normal() != path)
        return false;
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return false; // not there: whoever comes first may make it
    // A socket's mode says who may connect to it, not who may change it: only its folder does that.
    if (S_ISLNK(info.st_mode) || info.st_uid != 0
        || (!S_ISSOCK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH))))
        return false;
    return onlyRootWritesChain(path.parent_path());
}

} // namespace kovra::platform
