#pragma once
// Test helper: the display an X server of a test was given (platform/x11/x11_display_claim.h),
// read from its -displayfd once it takes clients. Header-only, shared by the X server helpers.

#include "platform/x11/x11_display_claim.h"

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovra::test {

/// ":N" once the server on `fd` (the read end of its -displayfd, closed here) wrote the number it
/// was given and its newline; empty when it ended (reaped: `*pid` becomes -1) or stayed silent
/// for `limit`. The number and the newline are two writes, and a server whose second write finds
/// the pipe closed ends ("Cannot write display number"): so the newline is waited for.
inline std::string awaitDisplay(
    int fd, const platform::x11::DisplayClaim& claim, pid_t* pid, std::chrono::seconds limit)
{
    const std::string wanted = std::to_string(claim.number());
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (number.find('\n') != std::string::npos)
            break;
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 200) <= 0) {
            if (pid && *pid > 0 && ::waitpid(*pid, nullptr, WNOHANG) == *pid) {
                *pid = -1;
                break;
            }
            continue;
        }
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, size_t(n));
    }
    ::close(fd);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    return number == wanted ? claim.name() : std::string();
}

} // namespace kovra::test
