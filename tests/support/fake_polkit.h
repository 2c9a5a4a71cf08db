// A private D-Bus bus with polkit's stand-in (standins/fake-polkit) on it, for tests of kovra-privd:
// the daemon is pointed at it with --polkit-bus address(). Header-only; the stand-in's path is the
// caller's (KOVRA_FAKE_POLKIT in the test's definitions).
#pragma once

#include "platform/process_runner.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

class FakePolkit {
public:
    /// Starts the bus under `folder` (a socket "bus") and the stand-in; check ready().
    FakePolkit(std::filesystem::path program, std::filesystem::path folder)
        : program_(std::move(program))
        , folder_(std::move(folder))
    {
        const auto socket = folder_ / "bus";
        address_ = "unix:path=" + socket.string();
        // A bus open to all on it, with the system bus's bound on the replies one connection may
        // wait for (a session bus allows thousands).
        const auto config = folder_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>"
                              << address_
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "<limit name=\"max_replies_per_connection\">128</limit></busconfig>\n";
        bus_ = platform::ChildProcess::start(
            { .program = "dbus-daemon", .arguments = { "--config-file=" + config.string(), "--nofork" } });
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ready_ = std::filesystem::exists(socket) && restart();
    }
    ~FakePolkit()
    {
        polkit_.reset();
        bus_.reset();
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    /// Every question asked: "<action> pid=<pid> start-time=<t> uid=<uid> flags=<flags>" lines,
    /// and "cancel <id>" for each one withdrawn.
    std::string questions() const { return read(folder_ / "polkit-calls"); }

    /// (Re)starts the stand-in, authorising the actions in `allowed` (comma-separated; all when
    /// empty) and never answering about uid `unanswered` (none: -1); false when it did not take
    /// polkit's name within five seconds.
    bool restart(const std::string& allowed = {}, long unanswered = -1)
    {
        polkit_.reset();
        const auto out = folder_ / "polkit.out";
        std::filesystem::remove(out);
        std::vector<std::string> arguments { "--bus", address_, "--record",
            (folder_ / "polkit-calls").string() };
        if (!allowed.empty())
            arguments.insert(arguments.end(), { "--allow", allowed });
        if (unanswered >= 0)
            arguments.insert(arguments.end(), { "--unanswered-uid", std::to_string(unanswered) });
        polkit_ = platform::ChildProcess::start(
            { .program = program_.string(), .arguments = arguments, .outputFile = out });
        for (int i = 0; i < 500 && read(out).find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return read(out).find("ready") != std::string::npos;
    }
    /// Takes polkit off the bus.
    void stop() { polkit_.reset(); }

private:
    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path program_, folder_;
    std::string address_;
    std::unique_ptr<platform::ChildProcess> bus_, polkit_;
    bool ready_ = false;
};

} // namespace kovra::test
