#include "private_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::zadivur_server {

std::optional<std::string> readPrivateFile(
    const std::string& path, const std::string& what, std::string& error)
{
    // Checked on the open descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error
            = what + " " + path + (errno == ENOENT ? " not found" : ": " + std::string(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat st { };
    std::string data;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = what + " " + path + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        error = what + " " + path + " must be owned by the user running the server (uid "
            + std::to_string(::geteuid()) + "), not uid " + std::to_string(st.st_uid);
    } else if ((st.st_mode & 077) != 0) {
        error = what + " " + path + " must be readable by its owner only (chmod 600)";
    } else {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && data.size() < (1u << 20))
            data.append(buffer, size_t(n));
        if (n < 0)
            error = what + " " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    if (!error.empty())
        return std::nullopt;
    return data;
}

} // namespace kovra::zadivur_server
