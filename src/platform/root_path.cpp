#include "platform/root_path.h"

#include <cerrno>
#include <sys/stat.h>

namespace kovra::platform {

bool rootsFolder(const std::filesystem::path& folder)
{
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
        return false;
    return !(info.st_mode & (S_IWGRP | S_IWOTH)) || (info.st_mode & S_ISVTX);
}

namespace {

// `folder` and every folder above it (an absolute path).
bool rootsFolderChain(std::filesystem::path folder)
{
    for (;; folder = folder.parent_path()) {
        if (!rootsFolder(folder))
            return false;
        if (folder == folder.root_path())
            return true;
    }
}

} // namespace

bool onlyRootChanges(const std::filesystem::path& path)
{
    if (!path.is_absolute() || path.lexically_normal() != path)
        return false;
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        // Missing, it can be made only by whoever may change its folder.
        return errno == ENOENT && rootsFolderChain(path.parent_path());
    }
    // A socket's mode says who may connect to it, not who may change it: only its folder does that.
    if (S_ISLNK(info.st_mode) || info.st_uid != 0
        || (!S_ISSOCK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH))))
        return false;
    return rootsFolderChain(path.parent_path());
}

} // namespace kovra::platform
