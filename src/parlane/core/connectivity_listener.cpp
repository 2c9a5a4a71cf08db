#include "parlane/core/connectivity_listener.h"

#include "parlane/support/logger.h"

namespace parlane {

namespace {
constexpr std::string_view kConnectivityListenerLog = "ConnectivityListener";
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
    PARLANE_LOG_DEBUG(kConnectivityListenerLog,
        "initial path: " + kovra::platform::describe(initial)
            + ", has: " + (initial.status == kovra::platform::PathStatus::satisfied ? "true" : "false"));
    m_monitor->start([this](const kovra::platform::NetworkPath& path) { onPath(path); });
}

ConnectivityListener::~ConnectivityListener()
{
    m_monitor->cancel();
    // Notifications already queued see the listener gone and do nothing.
    m_alive.reset();
    m_delegate.flush();
}

ConnectivityListener& ConnectivityListener::shared()
{
    static ConnectivityListener* listener
        = new ConnectivityListener(kovra::platform::createLinuxPathMonitor());
    return *listener;
}

void ConnectivityListener::addDelegate(std::weak_ptr<ConnectivityListenerDelegate> delegate)
{
    if (auto live = delegate.lock())
        m_delegate.add(live);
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
        PARLANE_LOG_DEBUG(kConnectivityListenerLog, line);
    if (outcome.timer == ConnectivityOutcome::Timer::start)
        m_switchNetworkTimer.start();
    else if (outcome.timer == ConnectivityOutcome::Timer::stop)
        m_switchNetworkTimer.stop();

    if (outcome.connectivityChanged) {
        const bool value = *outcome.connectivityChanged;
        m_delegate.notify(
            [this, alive = std::weak_ptr<int>(m_alive), value](ConnectivityListenerDelegate& delegate) {
                if (auto live = alive.lock())
                    delegate.didUpdateConnectivity(*this, value);
            });
    }
    if (outcome.networkSwitched && path) {
        const auto newPath = *path;
        m_delegate.notify(
            [this, alive = std::weak_ptr<int>(m_alive), newPath](ConnectivityListenerDelegate& delegate) {
                if (auto live = alive.lock())
                    delegate.didSwitchNetwork(*this, newPath);
            });
    }
}

} // namespace parlane
