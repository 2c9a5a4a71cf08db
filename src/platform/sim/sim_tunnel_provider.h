// Simulated packet-tunnel parts (Linux has none): saved configurations in memory with scripted
// failures and start/stop hooks, and system-extension activation requests answered by the test.
#pragma once

#include "platform/tunnel_provider.h"

#include <deque>
#include <mutex>

namespace kovra::platform {

/// Completions come later, from the main loop.
class SimTunnelProvider final : public TunnelProvider {
public:
    void loadAll(std::function<void(std::vector<TunnelManager>, std::optional<TunnelError>)> done) override;
    void save(const TunnelManager& manager,
        std::function<void(TunnelManager, std::optional<TunnelError>)> done) override;
    void reload(const TunnelManager& manager,
        std::function<void(TunnelManager, std::optional<TunnelError>)> done) override;
    std::optional<TunnelError> startTunnel(const TunnelManager& manager) override;
    void stopTunnel(const TunnelManager& manager) override;

    /// Scripted failures: the next loads, each next save in turn, reloads, starts.
    std::optional<TunnelError> loadError;
    std::deque<TunnelError> saveErrors;
    std::optional<TunnelError> reloadError;
    std::optional<TunnelError> startError;
    /// Run when a tunnel starts or stops (a test brings its interface up or down here).
    std::function<void()> onStart;
    std::function<void()> onStop;

    std::vector<TunnelManager> saved() const;
    int saves() const;
    int starts() const;
    int stops() const;

private:
    mutable std::mutex mutex_;
    std::vector<TunnelManager> saved_;
    int nextId_ = 1;
    int saves_ = 0;
    int starts_ = 0;
    int stops_ = 0;
};

/// Keeps every request; the test answers them.
class SimSystemExtensions final : public SystemExtensions {
public:
    void submitActivation(const std::string& identifier, SystemExtensionAnswers answers) override;

    struct Request {
        std::string identifier;
        SystemExtensionAnswers answers;
    };
    std::vector<Request> requests() const;
    /// Answers of the last request.
    SystemExtensionAnswers last() const;

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

} // namespace kovra::platform
