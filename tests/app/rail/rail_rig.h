// The tunnel controller over sims on a manual clock: interfaces the test edits, a recording
// helper whose answers are scripted or held, the scripted service gate, the simulated system
// extension and tunnel parts, and the log lines.
#pragma once

#include "app/rail/rail_daemon_gate.h"
#include "app/rail/rail_tunnel.h"
#include "platform/sim/sim_tunnel_provider.h"
#include "support/async_wait.h"

#include <QPointer>
#include <QTemporaryDir>

#include <algorithm>
#include <map>

namespace kovra::rail::test {

constexpr int kEnabled = static_cast<int>(DaemonStatus::enabled);
constexpr int kApproval = static_cast<int>(DaemonStatus::requiresApproval);
constexpr int kNotFound = static_cast<int>(DaemonStatus::notFound);
constexpr int kNotRegistered = static_cast<int>(DaemonStatus::notRegistered);

/// A scripted answer: the reply, and what it does to the interfaces first.
struct Script {
    HelperAnswer answer;
    std::optional<std::string> addsAddress;
    bool removesAddresses = false;
    bool silent = false;
};

class SimHelper final : public RailHelperProtocol {
public:
    void call(const std::string& method, QObject* context, std::function<void(HelperAnswer)> done) override
    {
        calls.push_back(method);
        auto it = scripts.find(method);
        if (it == scripts.end() || it->second.silent)
            return;
        const Script script = it->second;
        if (onScript)
            onScript(script);
        QMetaObject::invokeMethod(
            context, [done, answer = script.answer] { done(answer); }, Qt::QueuedConnection);
    }
    int count(const std::string& method) const
    {
        return static_cast<int>(std::count(calls.begin(), calls.end(), method));
    }

    std::map<std::string, Script> scripts;
    std::vector<std::string> calls;
    std::function<void(const Script&)> onScript;
};

struct Rig {
    Rig()
        : defaults(std::filesystem::path(dir.path().toStdString()) / "settings.ini")
    {
        helper->onScript = [this](const Script& s) {
            if (s.removesAddresses)
                std::erase_if(interfaces, [](const auto& i) { return i.address.rfind("10.77.0.", 0) == 0; });
            if (s.addsAddress)
                interfaces.push_back({ "wg0", *s.addsAddress });
        };
        provider->onStart = [this] {
            if (extensionBringsAddress)
                interfaces.push_back({ "utun4", "10.77.0.5" });
        };
        provider->onStop
            = [this] { std::erase_if(interfaces, [](const auto& i) { return i.address == "10.77.0.5"; }); };
    }

    RailParts parts()
    {
        RailParts p;
        p.defaults = defaults;
        p.log = [this](const std::string& line) { lines.push_back(line); };
        p.clock = clock;
        p.interfaces = [this] { return std::optional(interfaces); };
        p.gate = gate;
        p.helper = helper;
        p.offMain = [](std::function<void()> work) { work(); };
        p.pushDeviceState = [this] { ++pushes; };
        p.openUrl = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        p.heroShot = heroShot;
        p.bundleFolder = "/opt/Kovra Desktop.app";
        p.fileExists = [this](const std::string& path) {
            return bundle
                && path
                == "/opt/Kovra "
                   "Desktop.app/Contents/Library/SystemExtensions/"
                   "com.ostrel.kovradesktop.tunnel.systemextension";
        };
        p.extensions = sysex;
        p.provider = provider;
        p.loadIdentity = [this]() -> std::optional<RailKeys> {
            if (identityError)
                throw *identityError;
            return identity;
        };
        p.createIdentity = [this] {
            identity = RailKeys { "cHJpdmF0ZS1rZXktb2YtdGhpcy1tYWMtMzItYnl0ZXM=",
                "cHVibGljLWtleS1vZi10aGlzLW1hYy0zMi1ieXRlcyE=" };
            ++created;
            return *identity;
        };
        p.hub = [] {
            return RailHub { "relay.example.net", "ojiP5LkHzZF09g9BIAQRiGbcBDT8yWSN4XkeQuGJ37s=" };
        };
        p.probe = [this](const std::string& host, std::uint16_t port, double, QObject*,
                      std::function<void(ProbeResult)> done) {
            probes.push_back(host + ":" + std::to_string(port));
            done(probeResult);
        };
        return p;
    }

    RailTunnel& make()
    {
        tunnel = std::make_unique<RailTunnel>(parts());
        return *tunnel;
    }

    /// Moves the clock in 0.1 s steps, running the loop's posted work between them.
    void advance(double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            pump();
            clock->advance(0.1);
        }
        pump();
    }
    /// Posted work and deferred deletions.
    void pump()
    {
        for (int pass = 0; pass < 5; ++pass) {
            kovra::test::drainEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    int linesWith(const std::string& text) const
    {
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }
    std::string allLines() const
    {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }

    QTemporaryDir dir;
    platform::Defaults defaults;
    std::shared_ptr<ManualRailClock> clock = std::make_shared<ManualRailClock>();
    std::vector<InterfaceAddress> interfaces { { "eth0", "10.1.2.3" } };
    std::shared_ptr<SimRailDaemonGate> gate = std::make_shared<SimRailDaemonGate>();
    std::shared_ptr<SimHelper> helper = std::make_shared<SimHelper>();
    std::shared_ptr<platform::SimTunnelProvider> provider = std::make_shared<platform::SimTunnelProvider>();
    std::shared_ptr<platform::SimSystemExtensions> sysex = std::make_shared<platform::SimSystemExtensions>();
    bool bundle = false;
    bool heroShot = false;
    bool extensionBringsAddress = true;
    std::optional<RailKeys> identity;
    std::optional<RailIdentityError> identityError;
    int created = 0;
    ProbeResult probeResult { true, false, {} };
    std::vector<std::string> probes;
    std::vector<std::string> lines;
    std::vector<std::string> opened;
    int pushes = 0;
    std::unique_ptr<RailTunnel> tunnel;
};

inline Script reply(bool ok, std::string text)
{
    Script s;
    s.answer = { ok, std::move(text), std::nullopt };
    return s;
}
inline Script upWith(std::string address, std::string text = "[#] wg-quick up wg0")
{
    Script s = reply(true, std::move(text));
    s.addsAddress = std::move(address);
    return s;
}
inline Script downOk(std::string text = "[#] wg-quick down wg0")
{
    Script s = reply(true, std::move(text));
    s.removesAddresses = true;
    return s;
}
inline Script silent()
{
    Script s;
    s.silent = true;
    return s;
}
inline Script brokenLink(std::string error)
{
    Script s;
    s.answer.transportError = std::move(error);
    return s;
}

} // namespace kovra::rail::test
