// A real process with a chosen name: a private copy of sleep(1) under that name, started for the
// test's span, so the kernel's process table holds the name as it cuts it for any program.
#pragma once

#include "support/async_wait.h"

#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra::test {

class NamedProcess {
public:
    /// Starts `name` (a copy of sleep, asleep for a minute); pid() is 0 when it did not start.
    /// `handedFd`, when given, is open in the process (a socket it holds) and closed here.
    explicit NamedProcess(const std::string& name, int handedFd = -1)
    {
        struct Handed {
            int fd;
            ~Handed()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } handed { handedFd };
        const std::filesystem::path program = std::filesystem::path(dir_.path().toStdString()) / name;
        std::error_code error;
        std::filesystem::copy_file("/bin/sleep", program, error);
        if (error || !dir_.isValid())
            return;
        const pid_t child = ::fork();
        if (child == 0) {
            if (handedFd >= 0)
                ::fcntl(handedFd, F_SETFD, 0);
            const char* const argv[] = { program.c_str(), "60", nullptr };
            ::execv(program.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        if (child < 0)
            return;
        pid_ = child;
        // Until the exec has named it (bounded: the exec comes at once).
        const std::string expected = name.substr(0, 15);
        pumpUntil(
            [&] {
                std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
                std::string line;
                return std::getline(comm, line) && line == expected;
            },
            std::chrono::seconds(5));
    }
    ~NamedProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    QTemporaryDir dir_;
    pid_t pid_ = 0;
};

} // namespace kovra::test
