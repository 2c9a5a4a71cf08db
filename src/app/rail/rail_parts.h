// What the tunnel controller works with: the clock, the privileged helper's service item and its
// socket, the interfaces, the settings, the system's tunnel parts. The running app uses the real
// ones (rail_system.cpp); tests give sims on a manual clock.
#pragma once

#include "app/host/host_network.h"
#include "app/rail/rail_identity.h"
#include "platform/defaults.h"
#include "platform/tunnel_provider.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::rail {

/// Time for the controller: the wall clock in milliseconds since 1970 (the intent's stamp) and
/// one-shot waits on the main loop, dropped when their context goes.
class RailClock {
public:
    virtual ~RailClock() = default;
    virtual std::int64_t wallMs() const = 0;
    virtual void after(double seconds, QObject* context, std::function<void()> work) = 0;
    /// QTimer and the system clock.
    static std::shared_ptr<RailClock> system();
};

/// A clock that moves only when told; due waits run in time order inside advance().
class ManualRailClock final : public RailClock {
public:
    std::int64_t wallMs() const override { return wallMs_ + static_cast<std::int64_t>(now_ * 1000); }
    void after(double seconds, QObject* context, std::function<void()> work) override;
    void advance(double seconds);
    double now() const { return now_; }
    /// Waits not run yet whose context still exists.
    int pending() const;

private:
    struct Wait {
        double due;
        long order;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    std::vector<Wait> waits_;
    double now_ = 0;
    long order_ = 0;
    std::int64_t wallMs_ = 1'800'000'000'000;
};

/// The helper daemon's registration as the service manager reports it.
enum class DaemonStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

/// The helper daemon's service item through the login-item gate. Blocking: called off the main
/// thread only (except `openLoginItems`, `bundlePath` and `explain`).
class RailDaemonGate {
public:
    virtual ~RailDaemonGate() = default;
    /// Whether this copy counts as installed (only such a copy asks the service manager).
    virtual bool mayAsk() = 0;
    /// Logs once per action that this copy does not ask.
    virtual void skip(const std::string& action) = 0;
    /// The item's status; none when the gate gives no service (its self-test mode).
    virtual std::optional<int> status() = 0;
    /// Registers the item; a failure shows in the next status read.
    virtual void registerDaemon() = 0;
    /// Sends the person to where the item is approved.
    virtual void openLoginItems() = 0;
    /// Where this copy runs from.
    virtual std::string bundlePath() = 0;
    /// A plain sentence on a status that keeps the rail down at launch (none: not asked).
    virtual std::string explain(std::optional<int> status) = 0;
};

/// One answer of the helper daemon; `transportError` when the call itself failed.
struct HelperAnswer {
    bool ok = false;
    std::string text;
    std::optional<std::string> transportError;
};

/// The helper daemon's calls: "railUp", "railDown", "railAddHomeRoute".
class RailHelperProtocol {
public:
    virtual ~RailHelperProtocol() = default;
    /// `done` runs once on `context`'s thread, not at all once `context` is gone.
    virtual void call(const std::string& method, QObject* context, std::function<void(HelperAnswer)> done)
        = 0;
};

/// The helper's socket: {"call": method} → {"ok": bool, "text": string}.
std::shared_ptr<RailHelperProtocol> makeSocketHelperLink(std::string socketPath);

/// The outcome of the hub probe.
struct ProbeResult {
    bool reached = false;
    bool timedOut = false;
    std::string error;
};

struct RailParts {
    platform::Defaults defaults = platform::Defaults::standard();
    /// The diagnostics ring and, with "[host] ", the engine log.
    std::function<void(const std::string&)> log;
    std::shared_ptr<RailClock> clock;
    std::function<std::optional<std::vector<InterfaceAddress>>()> interfaces;
    std::shared_ptr<RailDaemonGate> gate;
    /// None: no helper can be reached.
    std::shared_ptr<RailHelperProtocol> helper;
    /// Runs blocking work on a utility-priority thread.
    std::function<void(std::function<void()>)> offMain;
    /// Sends the intent to the account.
    std::function<void()> pushDeviceState;
    /// Opens a URL through the workspace; false when it cannot.
    std::function<bool(const std::string&)> openUrl;
    /// The still-render run: the controller neither reads interfaces nor changes state in refresh().
    bool heroShot = false;

    /// The extension engine: the app bundle folder and a file test (the extension's bundle is
    /// looked for in it), the system's parts, the identity and the hub probe.
    std::string bundleFolder;
    std::function<bool(const std::string&)> fileExists;
    std::shared_ptr<platform::SystemExtensions> extensions;
    std::shared_ptr<platform::TunnelProvider> provider;
    /// The system itself carries the tunnel (NetworkManager on Linux): no extension bundle is
    /// looked for.
    bool systemTunnel = false;
    /// Throw RailIdentityError.
    std::function<std::optional<RailKeys>()> loadIdentity;
    std::function<RailKeys()> createIdentity;
    std::function<RailHub()> hub;
    std::function<void(const std::string& host, std::uint16_t port, double seconds, QObject* context,
        std::function<void(ProbeResult)>)>
        probe;
};

/// The running app's parts: the interfaces, the systemd helper gate, kovra-privd's socket
/// (setting "rail.helperSocket"), the shared keychain, and NetworkManager's WireGuard connections
/// as the system's tunnel where NetworkManager runs.
RailParts systemRailParts();

} // namespace kovra::rail
