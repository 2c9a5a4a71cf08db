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

// The command name of a live process, empty once it is gone or has ended unreaped (a daemon's
// parent is whoever adopted it, which need not reap).
std::string commandOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < open || line.mid(close + 2, 1) == "Z")
        return {};
    return line.mid(open + 1, close - open - 1).toStdString();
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
    struct Side {
        const std::string* ns;
        const char* address;
        const char* mac;
        const char* otherAddress;
        const char* otherMac;
    };
    // Fixed hardware addresses, each side's neighbour known from the start: an address lookup
    // through a lossy cable could fail, and the loss is meant for the traffic alone.
    const Side sides[] = { { &hostNs_, kHostSideAddress, "02:92:00:00:00:01", kViewerSideAddress,
                               "02:92:00:00:00:02" },
        { &viewerNs_, kViewerSideAddress, "02:92:00:00:00:02", kHostSideAddress, "02:92:00:00:00:01" } };
    for (const auto& [ns, address, mac, otherAddress, otherMac] : sides) {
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
            || !inNamespace(*ns, { "ip", "link", "set", "eth0", "address", mac })
            || !inNamespace(*ns, { "ip", "addr", "add", std::string(address) + "/24", "dev", "eth0" })
            || !inNamespace(*ns, { "ip", "link", "set", "eth0", "up" })
            || !inNamespace(*ns,
                { "ip", "neigh", "replace", otherAddress, "lladdr", otherMac, "dev", "eth0", "nud",
                    "permanent" })) {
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
