#include "platform/atomic_file.h"

#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {

namespace {

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes)
{
    if (path.filename().empty() || !Paths::ensurePrivateFolder(path.parent_path()))
        return false;
    thread_local std::mt19937_64 random { std::random_device {}() };
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto temporary = path.parent_path()
            / ("." + path.filename().string() + "." + std::to_string(random() & 0xffffffffu) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool written = writeAll(fd, bytes) && ::fchmod(fd, 0600) == 0;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }
    return false;
}

} // namespace kovra::platform
