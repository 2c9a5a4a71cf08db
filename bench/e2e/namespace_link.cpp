#include "namespace_link.h"

#include "platform/process_runner.h"

#include <QFile>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kovra::bench {

namespace {

constexpr auto kStepLimit = 10s;

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The command name of a live process, empty once it is gone.
std::string commandOf(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? trimmed(comm.readAll().toStdString()) : std::string();
}

// Stops a daemon this object started, by the pid it wrote, only while that pid still runs the
// program it started (a pid is not reused under a name it never had).
void stopDaemon(const std::filesystem::path& pidFile)
{
    QFile file(QString::fromStdString(pidFile.string()));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const pid_t pid = pid_t(file.readAll().trimmed().toLong());
    const std::string name = commandOf(pid);
    if (pid <= 1 || (name != "vde_switch" && name != "wirefilter"))
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 40 && commandOf(pid) == name; ++i)
        std::this_thread::sleep_for(50ms);
    if (commandOf(pid) == name)
        ::kill(pid, SIGKILL);
}

std::string number(double value)
{
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

NamespaceLink::~NamespaceLink()
{
    remove();
}

bool NamespaceLink::run(const std::vector<std::string>& arguments)
{
    platform::ProcessSpec job;
    job.program = arguments.front();
    job.arguments.assign(arguments.begin() + 1, arguments.end());
    std::string said;
    try {
        const auto result = platform::runProcess(job, kStepLimit, 4096);
        if (result.status.succeeded())
            return true;
        said = result.timedOut ? "did not end within 10 s" : trimmed(result.standardError);
    } catch (const platform::ProcessError& e) {
        said = e.what();
    }
    std::string command;
    for (const auto& a : arguments)
        command += (command.empty() ? "" : " ") + a;
    error_ = command + ": " + said;
    return false;
}

bool NamespaceLink::inNamespace(const std::string& ns, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), { "ip", "netns", "exec", ns });
    return run(arguments);
}

bool NamespaceLink::startDaemon(std::vector<std::string> arguments, const std::filesystem::path& pidFile)
{
    pidFiles_.push_back(pidFile);
    if (!run(arguments))
        return false;
    // The daemon writes its pid once it has left its starter.
    for (int i = 0; i < 100 && !std::filesystem::exists(pidFile); ++i)
        std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(pidFile)) {
        error_ = arguments.front() + " wrote no pid file";
        return false;
    }
    return true;
}

bool NamespaceLink::make(const CableFaults& faults)
{
    remove();
    error_.clear();
    char folder[] = "/tmp/kovra-netlink-XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "cannot make a folder for the switches";
        return false;
    }
    folder_ = folder;
    const std::string tag = std::to_string(::getpid());
    hostNs_ = "kovra-bench-host-" + tag;
    viewerNs_ = "kovra-bench-viewer-" + tag;
    const std::pair<const std::string*, const char*> sides[]
        = { { &hostNs_, kHostSideAddress }, { &viewerNs_, kViewerSideAddress } };
    for (const auto& [ns, address] : sides) {
        if (!run({ "ip", "netns", "add", *ns })) {
            remove();
            return false;
        }
        made_.push_back(*ns);
        const std::filesystem::path socket = folder_ / (*ns == hostNs_ ? "host" : "viewer");
        // The tap is named as a wired interface: the host picks its LAN address from such.
        if (!startDaemon({ "ip", "netns", "exec", *ns, "vde_switch", "-s", socket.string(), "-t", "eth0",
                             "-d", "-p", socket.string() + ".pid" },
                socket.string() + ".pid")
            || !inNamespace(*ns, { "ip", "link", "set", "lo", "up" })
            || !inNamespace(*ns, { "ip", "addr", "add", std::string(address) + "/24", "dev", "eth0" })
            || !inNamespace(*ns, { "ip", "link", "set", "eth0", "up" })) {
            remove();
            return false;
        }
    }
    std::vector<std::string> cable
        = { "wirefilter", "-v", (folder_ / "host").string() + ":" + (folder_ / "viewer").string() };
    if (faults.lossPercent > 0) {
        cable.push_back("-l");
        cable.push_back(number(faults.lossPercent));
    }
    if (faults.delayMs > 0) {
        cable.push_back("-d");
        cable.push_back(std::to_string(faults.delayMs));
    }
    const std::filesystem::path pid = folder_ / "cable.pid";
    cable.insert(cable.end(), { "--daemon", "--pidfile", pid.string() });
    if (!startDaemon(cable, pid)) {
        remove();
        return false;
    }
    return true;
}

void NamespaceLink::remove()
{
    // The cable first, then the switches (their taps go with their namespaces).
    for (auto it = pidFiles_.rbegin(); it != pidFiles_.rend(); ++it)
        stopDaemon(*it);
    pidFiles_.clear();
    const std::string kept = error_;
    for (const auto& ns : made_)
        run({ "ip", "netns", "delete", ns });
    error_ = kept;
    made_.clear();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

} // namespace kovra::bench
