#include "app/rail/rail_daemon_gate.h"

#include "app/shell/diag_log.h"
#include "platform/defaults.h"
#include "platform/process_runner.h"
#include "platform/root_path.h"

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

PrivdDaemonService::Setup PrivdDaemonService::Setup::current()
{
    Setup setup;
    setup.socketPath = SystemdDaemonGate::kDefaultSocket;
    // Another socket only where no one but root could have put a helper of their own: its
    // answers are logged by a program kovra-privd trusts.
    if (const auto named = platform::Defaults::standard().string("rail.helperSocket")) {
        if (platform::onlyRootChanges(*named))
            setup.socketPath = *named;
        else
            DiagLog::shared().log("rail: rail.helperSocket " + *named
                + " is not there or someone other than root may change it; calling " + setup.socketPath);
    }
    setup.unitFolders = { "/etc/systemd/system", "/usr/local/lib/systemd/system", "/lib/systemd/system",
        "/usr/lib/systemd/system" };
    setup.enableCommand = { "systemctl", "enable", "--now", SystemdDaemonGate::kUnit };
    return setup;
}

PrivdDaemonService::PrivdDaemonService(Setup setup)
    : setup_(std::move(setup))
{
}

bool PrivdDaemonService::unitInstalled() const
{
    for (const auto& folder : setup_.unitFolders) {
        std::error_code ec;
        if (std::filesystem::exists(folder / SystemdDaemonGate::kUnit, ec))
            return true;
    }
    return false;
}

platform::ServiceStatus PrivdDaemonService::status()
{
    using platform::ServiceStatus;
    if (socketAnswers(setup_.socketPath))
        return ServiceStatus::enabled;
    if (!unitInstalled())
        return ServiceStatus::notFound;
    // Installed but not serving: once this run has asked systemd to enable it, the person's
    // approval (polkit) is what it waits for.
    return registerAsked_ ? ServiceStatus::requiresApproval : ServiceStatus::notRegistered;
}

void PrivdDaemonService::registerItem()
{
    if (!unitInstalled())
        throw LoginItemError("no kovra-privd.socket unit is installed");
    registerAsked_ = true;
    // systemd asks polkit, which asks the person; the answer shows in later status reads.
    if (setup_.enableCommand.empty())
        return;
    platform::startDetached({ .program = setup_.enableCommand.front(),
        .arguments = { setup_.enableCommand.begin() + 1, setup_.enableCommand.end() } });
}

void PrivdDaemonService::unregisterItem()
{
    // The system's units stay; switching kovra-privd off is the administrator's (systemctl disable).
    throw LoginItemError("kovra-privd is switched off with systemctl disable --now kovra-privd.socket");
}

SystemdDaemonGate::SystemdDaemonGate(LoginItemGate& gate, std::shared_ptr<PrivdDaemonService> service)
    : gate_(gate)
    , service_(std::move(service))
{
}

bool SystemdDaemonGate::mayAsk()
{
    return gate_.mayAsk();
}

void SystemdDaemonGate::skip(const std::string& action)
{
    gate_.skip(action, item_);
}

std::optional<int> SystemdDaemonGate::status()
{
    const auto status = gate_.status(item_, *service_);
    if (!status)
        return std::nullopt;
    switch (*status) {
    case platform::ServiceStatus::enabled:
        return static_cast<int>(DaemonStatus::enabled);
    case platform::ServiceStatus::requiresApproval:
        return static_cast<int>(DaemonStatus::requiresApproval);
    case platform::ServiceStatus::notRegistered:
        return static_cast<int>(DaemonStatus::notRegistered);
    case platform::ServiceStatus::notFound:
    case platform::ServiceStatus::unknown:
        break;
    }
    return static_cast<int>(DaemonStatus::notFound);
}

void SystemdDaemonGate::registerDaemon()
{
    try {
        gate_.registerItem(item_, *service_);
    } catch (const LoginItemError&) {
        // The next status read says where it stands.
    }
}

void SystemdDaemonGate::openLoginItems()
{
    // polkit's own dialog is where the person approves; nothing else to open.
}

std::string SystemdDaemonGate::bundlePath()
{
    return gate_.bundlePath();
}

std::string SystemdDaemonGate::explain(std::optional<int> status)
{
    const std::string& socket = service_->socketPath();
    if (!status)
        return "this copy runs from " + bundlePath()
            + ", which is not an installed copy, so it does not ask for kovra-privd (the private tunnel's "
              "helper)";
    switch (static_cast<DaemonStatus>(*status)) {
    case DaemonStatus::notFound:
        return "kovra-privd (the private tunnel's helper) is not installed: no kovra-privd.socket unit and "
               "no socket at "
            + socket;
    case DaemonStatus::requiresApproval:
        return "kovra-privd waits for the approval to enable kovra-privd.socket";
    case DaemonStatus::notRegistered:
        return "kovra-privd is installed but not enabled (sudo systemctl enable --now kovra-privd.socket), "
               "no socket at "
            + socket;
    case DaemonStatus::enabled:
        break;
    }
    return "kovra-privd answers at " + socket;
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
