#pragma once
// Test helper: Debian's usbmuxd to talk to. The one running on this machine when there is one;
// else the installed daemon started for the test in a mount namespace of its own with a private
// /run (so its fixed socket and pid file never meet the machine's), reached through
// /proc/<pid>/root. It needs no USB device: with none it lists none. ok() is false with the
// reason where usbmuxd is not installed or the namespace cannot be made. Header-only.

#include "platform/process_runner.h"
#include "platform/usbmux.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace kovra::test {

class DebianUsbmuxd {
public:
    DebianUsbmuxd()
    {
        if (::access(platform::Usbmux::defaultSocketPath, F_OK) == 0) {
            path_ = platform::Usbmux::defaultSocketPath;
            where_ = "the usbmuxd running on this machine";
            return;
        }
        const char* installed = nullptr;
        for (const char* p : { "/usr/sbin/usbmuxd", "/sbin/usbmuxd", "/usr/bin/usbmuxd" })
            if (::access(p, X_OK) == 0)
                installed = p;
        if (!installed) {
            reason_ = "usbmuxd is not installed (Debian's usbmuxd package)";
            return;
        }
        // unshare and sh exec in turn: the child's pid is the daemon's. As a user without root the
        // namespace is a user namespace's (-r) where the system allows those.
        platform::ProcessSpec job;
        job.program = "unshare";
        job.arguments = { ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private", "sh", "-c",
            std::string("mount -t tmpfs tmpfs /run && exec ") + installed + " -f -n" };
        job.standardError = platform::ChildOutput::discard;
        try {
            daemon_ = platform::ChildProcess::start(job);
        } catch (const platform::ProcessError& e) {
            reason_ = std::string("usbmuxd could not be started: ") + e.what();
            return;
        }
        const std::string socket = "/proc/" + std::to_string(daemon_->pid()) + "/root/run/usbmuxd";
        for (int i = 0; i < 100; ++i) { // up to 10 s
            if (::access(socket.c_str(), F_OK) == 0) {
                path_ = socket;
                where_ = "Debian's usbmuxd, started in a private mount namespace";
                return;
            }
            if (daemon_->poll())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        reason_ = "usbmuxd did not come up here (no mount namespace of its own, or it could not start)";
        daemon_.reset();
    }
    ~DebianUsbmuxd()
    {
        if (daemon_)
            daemon_->stop(std::chrono::seconds(3));
    }
    DebianUsbmuxd(const DebianUsbmuxd&) = delete;
    DebianUsbmuxd& operator=(const DebianUsbmuxd&) = delete;

    bool ok() const { return !path_.empty(); }
    /// Why there is none (for the skip).
    const std::string& reason() const { return reason_; }
    /// Its socket's path, as a client names it.
    const std::string& path() const { return path_; }
    const std::string& where() const { return where_; }

private:
    std::unique_ptr<platform::ChildProcess> daemon_;
    std::string path_, reason_, where_;
};

} // namespace kovra::test
