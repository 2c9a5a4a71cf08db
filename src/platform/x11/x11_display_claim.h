#pragma once
// A display number for an X server of our own (the tests', the demos'), free on this machine and
// kept for the claim's life. Xvfb's and Xorg's -displayfd choose the lowest number whose abstract
// socket is free, and abstract sockets belong to a network namespace: a server started inside a
// namespace took the number of one outside and replaced its socket file in /tmp/.X11-unix, so
// clients in a third namespace reached the wrong server. The number is chosen here instead, where
// no lock file or socket of the X server's names it, under an advisory lock of our own (flock:
// freed when its holder dies, however it dies), and the server is given it. Header-only.

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform::x11 {

class DisplayClaim {
public:
    /// The lowest free number from `first` to `last`; none when every one is taken.
    static std::optional<DisplayClaim> take(int first = 100, int last = 1100)
    {
        for (int n = first; n <= last; ++n) {
            if (exists("/tmp/.X" + std::to_string(n) + "-lock")
                || exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            const std::string path = "/tmp/kovra-xvfb-display-" + std::to_string(n) + ".lock";
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                return DisplayClaim(n, fd);
            ::close(fd);
        }
        return std::nullopt;
    }

    DisplayClaim(DisplayClaim&& other) noexcept
        : number_(other.number_)
        , fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    DisplayClaim& operator=(DisplayClaim&& other) noexcept
    {
        if (this != &other) {
            release();
            number_ = other.number_;
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    DisplayClaim(const DisplayClaim&) = delete;
    DisplayClaim& operator=(const DisplayClaim&) = delete;
    ~DisplayClaim() { release(); }

    int number() const { return number_; }
    /// ":N", as DISPLAY and the server's first argument name it.
    std::string name() const { return ":" + std::to_string(number_); }

private:
    DisplayClaim(int number, int fd)
        : number_(number)
        , fd_(fd)
    {
    }
    static bool exists(const std::string& path)
    {
        struct stat st { };
        return ::lstat(path.c_str(), &st) == 0;
    }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int number_ = 0;
    int fd_ = -1;
};

} // namespace kovra::platform::x11
