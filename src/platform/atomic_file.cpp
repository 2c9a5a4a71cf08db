#include "platform/atomic_file.h"

#include "platform/paths.h"
#include "platform/system_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::string* failure)
{
    auto fail = [&](const char* step) {
        const int code = errno;
        if (failure)
            *failure = std::string(step) + ": " + std::strerror(code);
        errno = code;
        return false;
    };
    if (path.filename().empty()) {
        errno = EINVAL;
        return fail("name");
    }
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    errno = 0;
    if (!path.parent_path().empty() && !Paths::ensurePrivateFolder(path.parent_path())) {
        if (errno == 0)
            errno = EACCES;
        return fail("mkdir");
    }
    thread_local std::mt19937_64 random { std::random_device {}() };
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto temporary = folder
            / ("." + path.filename().string() + "." + std::to_string(random() & 0xffffffffu) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail("open");
        }
        // The data reaches the disk before the name does, so a crash leaves the old or the new file.
        const char* step = nullptr;
        if (::fchmod(fd, 0600) != 0)
            step = "fchmod";
        else if (!writeAll(fd, bytes))
            step = "write";
        else if (::fsync(fd) != 0)
            step = "fsync";
        const int code = errno;
        if (::close(fd) != 0 && !step)
            step = "close";
        else
            errno = code;
        if (!step && ::rename(temporary.c_str(), path.c_str()) != 0)
            step = "rename";
        if (step) {
            const int failed = errno;
            ::unlink(temporary.c_str());
            errno = failed;
            return fail(step);
        }
        syncFolder(folder);
        return true;
    }
    errno = EEXIST;
    return fail("open");
}

bool syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace kovra::platform
