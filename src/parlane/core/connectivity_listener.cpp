#include "parlane/core/connectivity_listener.h"

#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"

namespace parlane {

namespace {
constexpr std::string_view kType = "ConnectivityListener";
}

ConnectivityListener::ConnectivityListener(
    std::unique_ptr<kovra::platform::PathMonitor> monitor, std::chrono::milliseconds switchInterval)
    : m_monitor(std::move(monitor))
{
    m_switchNetworkTimer.setSingleShot(true);
    m_switchNetworkTimer.setInterval(switchInterval);
    QObject::connect(&m_switchNetworkTimer, &QTimer::timeout, &m_switchNetworkTimer,
        [this] { perform(m_tracker.onSwitchTimerFired(), nullptr); });
    const auto initial = m_monitor->currentPath();
    PARLANE_LOG_DEBUG(kType,
        "initial path: " + kovra::platform::describe(initial)
            + ", has: " + (initial.status == kovra::platform::PathStatus::satisfied ? "true" : "false"));
    m_monitor->start([this](const kovra::platform::NetworkPath& path) { onPath(path); });
}

ConnectivityListener::~ConnectivityListener()
{
    m_monitor->cancel();
}

ConnectivityListener& ConnectivityListener::shared()
{
    static ConnectivityListener* listener
        = new ConnectivityListener(kovra::platform::createLinuxPathMonitor());
    return *listener;
}

void ConnectivityListener::addDelegate(std::weak_ptr<ConnectivityListenerDelegate> delegate)
{
    m_delegates.push_back(std::move(delegate));
}

std::optional<kovra::platform::NetworkInterfaceType> ConnectivityListener::activeInterfaceType() const
{
    return parlane::activeInterfaceType(m_monitor->currentPath());
}

void ConnectivityListener::onPath(const kovra::platform::NetworkPath& path)
{
    std::optional<std::string> address;
    if (!path.availableInterfaces.empty())
        address = m_monitor->ipv4Address(path.availableInterfaces.front().name);
    perform(m_tracker.onPath(path, address), &path);
}

void ConnectivityListener::perform(
    const ConnectivityOutcome& outcome, const kovra::platform::NetworkPath* path)
{
    for (const auto& line : outcome.log)
        PARLANE_LOG_DEBUG(kType, line);
    if (outcome.timer == ConnectivityOutcome::Timer::start)
        m_switchNetworkTimer.start();
    else if (outcome.timer == ConnectivityOutcome::Timer::stop)
        m_switchNetworkTimer.stop();

    const auto delegates = m_delegates;
    if (outcome.connectivityChanged) {
        const bool value = *outcome.connectivityChanged;
        Executor::main().post([this, alive = std::weak_ptr<int>(m_alive), delegates, value] {
            if (alive.expired())
                return;
            for (const auto& entry : delegates) {
                if (auto delegate = entry.lock())
                    delegate->didUpdateConnectivity(*this, value);
            }
        });
    }
    if (outcome.networkSwitched && path) {
        const auto newPath = *path;
        Executor::main().post([this, alive = std::weak_ptr<int>(m_alive), delegates, newPath] {
            if (alive.expired())
                return;
            for (const auto& entry : delegates) {
                if (auto delegate = entry.lock())
                    delegate->didSwitchNetwork(*this, newPath);
            }
        });
    }
}

} // namespace parlane
