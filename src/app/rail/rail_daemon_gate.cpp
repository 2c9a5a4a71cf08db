#include "app/rail/rail_daemon_gate.h"

#include "platform/process_runner.h"

#include <QCoreApplication>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra::rail {

namespace {

// Whether something accepts connections on the Unix socket at `path`.
bool socketAnswers(const std::string& path)
{
    sockaddr_un address {};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

SystemdDaemonGate::Setup SystemdDaemonGate::Setup::current(std::function<void(const std::string&)> log)
{
    Setup setup;
    setup.socketPath = platform::Defaults::standard().string("rail.helperSocket").value_or(kDefaultSocket);
    setup.unitFolders = { "/etc/systemd/system", "/usr/local/lib/systemd/system", "/lib/systemd/system",
        "/usr/lib/systemd/system" };
    setup.executable = QCoreApplication::applicationFilePath().toStdString();
    setup.home = qEnvironmentVariable("HOME").toStdString();
    setup.anyCopyAsks = qgetenv("KOVRA_LOGIN_GATE_ANY_COPY") == "1";
    setup.enableCommand = { "systemctl", "enable", "--now", kUnit };
    setup.log = std::move(log);
    return setup;
}

SystemdDaemonGate::SystemdDaemonGate(Setup setup)
    : setup_(std::move(setup))
{
}

bool SystemdDaemonGate::installed(const std::filesystem::path& path, const std::string& home)
{
    const std::string text = path.lexically_normal().string();
    const bool underPrefix = text.rfind("/usr/", 0) == 0 || text.rfind("/opt/", 0) == 0
        || (!home.empty() && text.rfind(home + "/.local/", 0) == 0);
    if (!underPrefix)
        return false;
    for (auto folder = path.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        std::error_code ec;
        if (std::filesystem::exists(folder / "CMakeCache.txt", ec))
            return false;
    }
    return true;
}

bool SystemdDaemonGate::mayAsk()
{
    return setup_.anyCopyAsks || installed(setup_.executable, setup_.home);
}

void SystemdDaemonGate::skip(const std::string& action)
{
    {
        std::lock_guard lock(mutex_);
        if (!skipped_.insert(action).second)
            return;
    }
    if (setup_.log)
        setup_.log("[login-gate] skipped " + action + " " + kItem + ": not an installed copy ("
            + setup_.executable + ")");
}

bool SystemdDaemonGate::unitInstalled() const
{
    for (const auto& folder : setup_.unitFolders) {
        std::error_code ec;
        if (std::filesystem::exists(folder / kUnit, ec))
            return true;
    }
    return false;
}

std::optional<int> SystemdDaemonGate::status()
{
    if (socketAnswers(setup_.socketPath))
        return static_cast<int>(DaemonStatus::enabled);
    if (!unitInstalled())
        return static_cast<int>(DaemonStatus::notFound);
    // Installed but not serving: once this run has asked systemd to enable it, the person's
    // approval (polkit) is what it waits for.
    return static_cast<int>(registerAsked_ ? DaemonStatus::requiresApproval : DaemonStatus::notRegistered);
}

void SystemdDaemonGate::registerDaemon()
{
    if (!unitInstalled())
        return;
    registerAsked_ = true;
    // systemd asks polkit, which asks the person; the answer shows in later status reads.
    if (setup_.enableCommand.empty())
        return;
    platform::startDetached({ .program = setup_.enableCommand.front(),
        .arguments = { setup_.enableCommand.begin() + 1, setup_.enableCommand.end() } });
}

void SystemdDaemonGate::openLoginItems()
{
    // polkit's own dialog is where the person approves; nothing else to open.
}

std::string SystemdDaemonGate::bundlePath()
{
    return setup_.executable;
}

std::string SystemdDaemonGate::explain(std::optional<int> status)
{
    if (!status)
        return "this copy runs from " + setup_.executable
            + ", which is not an installed copy, so it does not ask for kovra-privd (the private tunnel's "
              "helper)";
    switch (static_cast<DaemonStatus>(*status)) {
    case DaemonStatus::notFound:
        return "kovra-privd (the private tunnel's helper) is not installed: no kovra-privd.socket unit and "
               "no socket at "
            + setup_.socketPath;
    case DaemonStatus::requiresApproval:
        return "kovra-privd waits for the approval to enable kovra-privd.socket";
    case DaemonStatus::notRegistered:
        return "kovra-privd is installed but not enabled (sudo systemctl enable --now kovra-privd.socket), "
               "no socket at "
            + setup_.socketPath;
    case DaemonStatus::enabled:
        break;
    }
    return "kovra-privd answers at " + setup_.socketPath;
}

void SimRailDaemonGate::skip(const std::string& action)
{
    std::lock_guard lock(mutex_);
    skips_.push_back(action);
}

std::optional<int> SimRailDaemonGate::status()
{
    std::lock_guard lock(mutex_);
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(reads_), statuses_.size() - 1);
    ++reads_;
    return statuses_[index];
}

void SimRailDaemonGate::registerDaemon()
{
    std::lock_guard lock(mutex_);
    ++registrations_;
}

void SimRailDaemonGate::openLoginItems()
{
    std::lock_guard lock(mutex_);
    ++opens_;
}

std::string SimRailDaemonGate::explain(std::optional<int> status)
{
    return "sim gate status " + (status ? std::to_string(*status) : std::string("none"));
}

void SimRailDaemonGate::setStatuses(std::vector<std::optional<int>> statuses)
{
    std::lock_guard lock(mutex_);
    statuses_ = statuses.empty() ? std::vector<std::optional<int>> { std::nullopt } : std::move(statuses);
    reads_ = 0;
}

int SimRailDaemonGate::reads() const
{
    std::lock_guard lock(mutex_);
    return reads_;
}

int SimRailDaemonGate::registrations() const
{
    std::lock_guard lock(mutex_);
    return registrations_;
}

int SimRailDaemonGate::loginItemOpens() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

std::vector<std::string> SimRailDaemonGate::skips() const
{
    std::lock_guard lock(mutex_);
    return skips_;
}

} // namespace kovra::rail
