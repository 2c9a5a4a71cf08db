#pragma once
// Test helper: a nested Xephyr inside a private Xvfb. Its own slave devices ("Xephyr virtual
// mouse" and keyboard) are fed by its window on the Xvfb, so input posted there arrives on real
// slave devices, as a person's does (Xvfb's own mouse and keyboard slaves never send anything).
// Xephyr 21.1 crashes when a floated device is attached again (stock xinput does the same), so
// tests here can float and read devices but not give them back.
// Header-only; ok() is false where Xephyr is not installed.

#include "support/x_display.h"
#include "support/xvfb_server.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kovra::test {

class XephyrServer {
public:
    explicit XephyrServer(int width = 640, int height = 480)
        : host_(std::make_unique<XvfbServer>(width + 40, height + 40))
    {
        if (!host_->ok())
            return;
        claim_ = platform::x11::DisplayClaim::take();
        if (!claim_)
            return;
        const std::string given = claim_->name();
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fdText = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height);
        const char* argv[] = { "Xephyr", given.c_str(), "-displayfd", fdText.c_str(), "-screen",
            screen.c_str(), "-nolisten", "tcp", "-br", "-noreset", nullptr };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "DISPLAY=", 8) != 0)
                env.emplace_back(*e);
        }
        env.push_back("DISPLAY=" + host_->display());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "Xephyr", &actions, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return;
        }
        pid_ = pid;
        display_ = awaitDisplay(fds[0], *claim_, &pid_, std::chrono::seconds(15));
    }

    ~XephyrServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
                usleep(50'000);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, WNOHANG);
        }
    }

    XephyrServer(const XephyrServer&) = delete;
    XephyrServer& operator=(const XephyrServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    /// The Xvfb that shows Xephyr's window: input posted there reaches Xephyr's own devices.
    const std::string& hostDisplay() const { return host_->display(); }

private:
    std::unique_ptr<XvfbServer> host_;
    std::optional<platform::x11::DisplayClaim> claim_;
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace kovra::test
