#pragma once
// Test helper: a private Xorg with the dummy video driver (xserver-xorg-video-dummy), the X server
// here that really switches screen modes (Xvfb has one fixed mode). It runs on a display number
// claimed for it (x_display.h) with a configuration of its own in a temporary folder, the first
// output at 1440x900 and a ladder of larger modes; further outputs are turned on with xrandr.
// ok() is false where Xorg or the driver is missing or does not start: callers then fall back to
// the sim and say so. On request it has one small mode only, and a pointer of the server's
// "inputtest" driver (a person's hand for tests: tests/support/xorg_test_hand.h). Header-only,
// like XvfbServer.

#include "x_display.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kovra::test {

class XorgDummyServer {
public:
    struct Options {
        /// Only one 640x480 mode (the screen's whole size) in place of the ladder from 1440x900.
        bool small = false;
        /// An absolute pointer of the server's "inputtest" driver, fed through `handSocket()`:
        /// a device as physical as a mouse to the server and its clients (see XorgTestHand).
        bool hand = false;
        /// A keyboard of the same driver, fed through `keysSocket()`: the server's core keyboard,
        /// a slave device whose keys are a person's, not XTEST's (XorgTestHand::key).
        bool keys = false;
        /// A touchscreen of the same driver, fed through `touchSocket()`, beside the core pointer
        /// (its touches also move the pointer, as a touchscreen's do: XorgTestHand::tap).
        bool touch = false;
    };

    XorgDummyServer()
        : XorgDummyServer(Options {})
    {
    }

    explicit XorgDummyServer(Options options)
    {
        char folder[] = "/tmp/kovra-xorg-XXXXXX";
        if (!mkdtemp(folder))
            return;
        folder_ = folder;
        std::filesystem::create_directories(folder_ + "/conf.d");
        const std::string modes = options.small
            ? "    Modes \"640x480\"\n    Virtual 640 480\n"
            : "    Modes \"1440x900\" \"1280x800\" \"1680x1050\" \"1920x1200\"\n    Virtual 4096 2400\n";
        std::string input;
        std::string layout;
        if (options.hand) {
            handSocket_ = folder_ + "/hand.sock";
            input += inputDevice("Kovra test hand", handSocket_, "PointerAbsolute");
            layout += "  InputDevice \"Kovra test hand\" \"CorePointer\"\n";
        }
        if (options.keys) {
            keysSocket_ = folder_ + "/keys.sock";
            input += inputDevice("Kovra test keys", keysSocket_, "Keyboard");
            layout += "  InputDevice \"Kovra test keys\" \"CoreKeyboard\"\n";
        }
        if (options.touch) {
            touchSocket_ = folder_ + "/touch.sock";
            input += inputDevice("Kovra test touch", touchSocket_, "Touch");
            layout += "  InputDevice \"Kovra test touch\" \"SendCoreEvents\"\n";
        }
        if (!layout.empty())
            input += "Section \"ServerLayout\"\n  Identifier \"layout\"\n  Screen \"screen\"\n" + layout
                + "EndSection\n";
        std::ofstream(folder_ + "/xorg.conf") << R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "640x480" 25.18 640 656 752 800 480 490 492 525
  Modeline "1280x800" 83.46 1280 1344 1480 1680 800 801 804 828
  Modeline "1440x900" 106.47 1440 1520 1672 1904 900 901 904 932
  Modeline "1680x1050" 147.14 1680 1784 1968 2256 1050 1051 1054 1087
  Modeline "1920x1200" 193.16 1920 2048 2256 2592 1200 1201 1204 1242
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
)" << modes << R"(  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
)" << input;
        claim_ = platform::x11::DisplayClaim::take();
        if (!claim_)
            return;
        const std::string given = claim_->name();
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fdText = std::to_string(fds[1]);
        const std::string config = folder_ + "/xorg.conf";
        const std::string configDir = folder_ + "/conf.d";
        const std::string logFile = folder_ + "/xorg.log";
        const char* argv[] = { "Xorg", given.c_str(), "-displayfd", fdText.c_str(), "-config", config.c_str(),
            "-configdir", configDir.c_str(), "-logfile", logFile.c_str(), "-noreset", "-nolisten", "tcp",
            "-novtswitch", "-sharevts", nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "Xorg", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return;
        }
        pid_ = pid;
        display_ = awaitDisplay(fds[0], *claim_, &pid_, std::chrono::seconds(20));
    }

    ~XorgDummyServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            bool gone = false;
            for (int i = 0; i < 100 && !gone; ++i) { // up to 5 s, then forcibly
                gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!gone)
                    usleep(50'000);
            }
            if (!gone) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    /// The hand's socket (empty without one); the driver takes one client for the server's life.
    const std::string& handSocket() const { return handSocket_; }
    /// The keyboard's socket (empty without one), one client for the server's life too.
    const std::string& keysSocket() const { return keysSocket_; }
    /// The touchscreen's socket (empty without one), one client for the server's life too.
    const std::string& touchSocket() const { return touchSocket_; }
    /// What the tests print: where the mode cases ran.
    std::string where() const
    {
        return ok() ? "Xorg with the dummy driver on " + display_ : "the sim (Xorg did not start)";
    }

    /// Whether the server still runs (or how it ended) and the last lines of its log: what a failed
    /// case prints when the display stopped answering. Reaps the server if it has ended.
    std::string health()
    {
        std::string state = pid_ > 0 ? "running" : "not running";
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            state = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                        : "exited with status " + std::to_string(WEXITSTATUS(status));
        }
        std::ifstream log(folder_ + "/xorg.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
            if (lines.size() > 15)
                lines.erase(lines.begin());
        }
        std::string out = "Xorg on " + display_ + ": " + state + "; the end of its log:\n";
        for (const auto& line : lines)
            out += "  " + line + "\n";
        return out;
    }

    /// Turns output `name` (DUMMY1 …) on at `mode` right of `rightOf`, as a person's xrandr would.
    bool addOutput(const std::string& name, const std::string& mode, const std::string& rightOf) const
    {
        const std::string env = "DISPLAY=" + display_ + " ";
        return std::system((env + "xrandr --addmode " + name + " " + mode + " >/dev/null 2>&1").c_str()) == 0
            && std::system((env + "xrandr --output " + name + " --mode " + mode + " --right-of " + rightOf
                   + " >/dev/null 2>&1")
                               .c_str())
            == 0;
    }

private:
    static std::string inputDevice(
        const std::string& name, const std::string& socket, const std::string& type)
    {
        return "Section \"InputDevice\"\n  Identifier \"" + name + "\"\n  Driver \"inputtest\"\n"
            + "  Option \"SocketPath\" \"" + socket + "\"\n  Option \"DeviceType\" \"" + type
            + "\"\nEndSection\n";
    }

    std::optional<platform::x11::DisplayClaim> claim_;
    pid_t pid_ = -1;
    std::string display_;
    std::string folder_;
    std::string handSocket_;
    std::string keysSocket_;
    std::string touchSocket_;
};

} // namespace kovra::test
