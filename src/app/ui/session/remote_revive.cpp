#include "app/ui/session/remote_revive.h"

#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"

#include <QString>
#include <qcoro/qcorotimer.h>

#include <chrono>

namespace kovra::ui {

namespace revive_text {
std::string started(const std::string& name)
{
    return "Reviving: asking " + name + " to restart…";
}
std::string signIn()
{
    return "Sign in (Settings → Account) to revive remotely";
}
std::string notQueued()
{
    return "Couldn't queue the revive. Is this device on your account?";
}
std::string delivered(const std::string& name)
{
    return name + " heard us and is restarting…";
}
std::string restarting(const std::string& name)
{
    return name + " is restarting…";
}
std::string neverPickedUp(const std::string& name)
{
    return name + " hasn't picked up (2 min). It may be asleep or offline.";
}
std::string backOnline(const std::string& name)
{
    return name + " is back online. Try Control.";
}
std::string notBack(const std::string& name)
{
    return "Restart ran, but " + name + " hasn't reported back yet. Give it a minute";
}
} // namespace revive_text

std::string reviveConfirmTitle(const std::optional<ViewerDevice>& device)
{
    const bool pc = device && QString::fromStdString(device->platform).toLower() == QLatin1String("windows");
    return pc ? "Revive this PC remotely?" : "Revive this computer remotely?";
}

std::string reviveConfirmMessage(const std::optional<std::string>& shownName)
{
    return "Kovra on " + shownName.value_or("that device")
        + " will restart itself. Capture, connections and its local server all come back fresh. Anyone "
          "viewing it is disconnected for a few seconds.";
}

std::optional<std::string> ReviveStatus::text(const std::string& deviceId) const
{
    const auto it = texts_.find(deviceId);
    if (it == texts_.end())
        return std::nullopt;
    return it->second;
}

void ReviveStatus::write(const std::string& deviceId, const std::string& text)
{
    texts_[deviceId] = text;
    if (changed)
        changed(deviceId, text);
}

void ReviveStatus::remove(const std::string& deviceId)
{
    texts_.erase(deviceId);
    if (changed)
        changed(deviceId, std::nullopt);
}

RemoteRevive::Ports RemoteRevive::standardPorts(std::function<void()> refresh)
{
    Ports ports;
    ports.storedToken = [] {
        const auto& token = viewerConnectServices().accountToken;
        return token ? token() : std::nullopt;
    };
    ports.nudge = [](std::string deviceId, std::string action) {
        return ViewerAPI::nudge(std::move(deviceId), std::move(action));
    };
    ports.nudgeState = [](std::string deviceId, std::string id) -> QCoro::Task<std::optional<std::string>> {
        auto polling = ViewerAPI::nudgeState(std::move(deviceId), std::move(id));
        const auto state = co_await polling;
        if (!state)
            co_return std::nullopt;
        std::string text = state->state;
        co_return text;
    };
    ports.health = [](std::string deviceId) { return ViewerAPI::health(std::move(deviceId)); };
    ports.refresh = std::move(refresh);
    ports.sleep = [](double seconds) -> QCoro::Task<void> {
        auto waiting = QCoro::sleepFor(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
        co_await waiting;
    };
    return ports;
}

RemoteRevive::RemoteRevive(Ports ports)
    : ports_(std::make_shared<const Ports>(std::move(ports)))
{
}

void RemoteRevive::start(const ViewerDevice& device, const std::string& shownName)
{
    status_->write(device.deviceId, revive_text::started(shownName));
    auto flow = run(ports_, status_, device, shownName);
    (void)flow; // runs on by itself; it holds what it uses
}

QCoro::Task<void> RemoteRevive::run(std::shared_ptr<const Ports> ports, std::shared_ptr<ReviveStatus> status,
    ViewerDevice device, std::string name)
{
    const std::string id = device.deviceId;
    const auto token = ports->storedToken ? ports->storedToken() : std::nullopt;
    if (!token) {
        status->write(id, revive_text::signIn());
        auto later = cleanup(ports, status, id);
        (void)later;
        co_return;
    }
    auto queueing = ports->nudge(id, "restart-app");
    const auto nudgeId = co_await queueing;
    if (!nudgeId) {
        status->write(id, revive_text::notQueued());
        auto later = cleanup(ports, status, id);
        (void)later;
        co_return;
    }
    bool done = false;
    for (int poll = 1; poll <= kNudgePolls && !done; ++poll) {
        auto waiting = ports->sleep(kNudgePollSeconds);
        co_await waiting;
        auto polling = ports->nudgeState(id, *nudgeId);
        const auto state = co_await polling;
        if (state == std::optional<std::string>("done")) {
            status->write(id, revive_text::restarting(name));
            done = true;
        } else if (state == std::optional<std::string>("delivered")) {
            status->write(id, revive_text::delivered(name));
        }
    }
    if (!done) {
        status->write(id, revive_text::neverPickedUp(name));
        auto later = cleanup(ports, status, id);
        (void)later;
        co_return;
    }
    bool back = false;
    for (int check = 1; check <= kHealthChecks && !back; ++check) {
        auto waiting = ports->sleep(kHealthCheckSeconds);
        co_await waiting;
        auto checking = ports->health(id);
        const auto verdict = co_await checking;
        if (verdict == std::optional<std::string>("reachable")) {
            status->write(id, revive_text::backOnline(name));
            if (ports->refresh)
                ports->refresh();
            back = true;
        }
    }
    if (!back)
        status->write(id, revive_text::notBack(name));
    auto later = cleanup(ports, status, id);
    (void)later;
}

QCoro::Task<void> RemoteRevive::cleanup(
    std::shared_ptr<const Ports> ports, std::shared_ptr<ReviveStatus> status, std::string deviceId)
{
    auto waiting = ports->sleep(kCleanupSeconds);
    co_await waiting;
    status->remove(deviceId);
}

} // namespace kovra::ui
