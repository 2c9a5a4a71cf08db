// Remote revive: restarting the app on another of the person's devices from the device picker.
// A "restart-app" nudge goes through the pairing service, is polled until the device says the
// restart ran, then the device's health is polled until it is back online. Each step writes one
// text for the person into a status map (device id → text) that the picker shows; every flow
// removes its entry 10 s after it ends. Main thread.
#pragma once

#include "app/viewer/connect/viewer_device.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kovra::ui {

/// The texts a revive flow writes, in the order it can write them.
namespace revive_text {
std::string started(const std::string& name);
std::string signIn();
std::string notQueued();
std::string delivered(const std::string& name);
std::string restarting(const std::string& name);
std::string neverPickedUp(const std::string& name);
std::string backOnline(const std::string& name);
std::string notBack(const std::string& name);
} // namespace revive_text

/// The confirmation before a revive: the PC wording when the platform lower-cases to "windows".
std::string reviveConfirmTitle(const std::optional<ViewerDevice>& device);
std::string reviveConfirmMessage(const std::optional<std::string>& shownName);

/// The picker's revive status map. Flows hold it, not the picker: a flow that outlives the picker
/// keeps writing to the map it started with, which nobody shows any more.
class ReviveStatus {
public:
    std::optional<std::string> text(const std::string& deviceId) const;
    const std::map<std::string, std::string>& all() const { return texts_; }
    void write(const std::string& deviceId, const std::string& text);
    void remove(const std::string& deviceId);
    /// Heard after every write and removal (none: removed).
    std::function<void(const std::string& deviceId, const std::optional<std::string>& text)> changed;

private:
    std::map<std::string, std::string> texts_;
};

class RemoteRevive {
public:
    struct Ports {
        /// The stored account token; none when signed out or expired.
        std::function<std::optional<std::string>()> storedToken;
        std::function<QCoro::Task<std::optional<std::string>>(std::string deviceId, std::string action)>
            nudge;
        /// The nudge's state word, none when the poll failed.
        std::function<QCoro::Task<std::optional<std::string>>(std::string deviceId, std::string id)>
            nudgeState;
        /// The device's health verdict, none when the check failed.
        std::function<QCoro::Task<std::optional<std::string>>(std::string deviceId)> health;
        /// Refreshes the picker's device list.
        std::function<void()> refresh;
        /// Waits that long; a wait cut short counts as finished.
        std::function<QCoro::Task<void>(double seconds)> sleep;
    };
    static constexpr int kNudgePolls = 24;
    static constexpr double kNudgePollSeconds = 5;
    static constexpr int kHealthChecks = 20;
    static constexpr double kHealthCheckSeconds = 6;
    static constexpr double kCleanupSeconds = 10;

    /// The viewer API's nudge, state and health calls, the account token of the connect services
    /// and main-loop sleeps.
    static Ports standardPorts(std::function<void()> refresh);

    explicit RemoteRevive(Ports ports);

    /// The status map the flows write; the picker shows it.
    const std::shared_ptr<ReviveStatus>& status() const { return status_; }
    /// Writes the start text and runs the flow on by itself; returns at once.
    void start(const ViewerDevice& device, const std::string& shownName);

private:
    static QCoro::Task<void> run(std::shared_ptr<const Ports> ports, std::shared_ptr<ReviveStatus> status,
        ViewerDevice device, std::string name);
    static QCoro::Task<void> cleanup(
        std::shared_ptr<const Ports> ports, std::shared_ptr<ReviveStatus> status, std::string deviceId);

    std::shared_ptr<const Ports> ports_;
    std::shared_ptr<ReviveStatus> status_ = std::make_shared<ReviveStatus>();
};

} // namespace kovra::ui
