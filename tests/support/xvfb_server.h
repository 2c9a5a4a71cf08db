#pragma once
// Test helper: a private Xvfb on a display number claimed for it (x_display.h), stopped with the
// object. Header-only, shared by every test program that needs a display.

#include "x_display.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kovra::test {

class XvfbServer {
public:
    // Starts Xvfb with one screen of `width` × `height` at depth 24 and a black root window; with
    // `tcp` it also takes clients on loopback TCP (a client there has no process the server knows);
    // without `composite`, a server that lacks the Composite extension.
    explicit XvfbServer(int width = 640, int height = 480, bool tcp = false, bool composite = true)
    {
        claim_ = platform::x11::DisplayClaim::take();
        if (!claim_)
            return;
        const std::string given = claim_->name();
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        const std::string fdText = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const char* argv[] = { "Xvfb", given.c_str(), "-displayfd", fdText.c_str(), "-screen", "0",
            screen.c_str(), tcp ? "-listen" : "-nolisten", "tcp", "-br", "-noreset", "+extension", "RANDR",
            "+extension", "DAMAGE", "+extension", "XFIXES", composite ? nullptr : "-extension", "Composite",
            nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // Not the test's own output: a server outliving a crashed test would hold the test
        // runner's pipe open until its time-out.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return;
        }
        pid_ = pid;
        // Xvfb writes its display number once it accepts clients; wait at most 15 s.
        display_ = awaitDisplay(fds[0], *claim_, &pid_, std::chrono::seconds(15));
    }

    ~XvfbServer()
    {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) { // up to 5 s, then forcibly
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            usleep(50'000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    /// The server's process id (its own CPU time is read from /proc by the benchmarks).
    pid_t pid() const { return pid_; }

private:
    std::optional<platform::x11::DisplayClaim> claim_;
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace kovra::test
