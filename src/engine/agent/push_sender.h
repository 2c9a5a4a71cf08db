// Alerts and Live Activity updates to the person's phones through the Apple Push Notification
// service when a coding-agent session needs them or has finished. Provider tokens are ES256 JWTs
// made from the key file the person places in the product's shared folder ("AuthKey_<kid>.p8",
// described by "apns.json"); the phones' device tokens live in "push-devices.json" (owner-only),
// each bound to the host's media room (PushTenancy). Neither the key nor a provider token is ever
// logged. Thread-safe; one process-wide instance.
#pragma once

#include "engine/agent/agent_state_event.h"
#include "engine/agent/push_tenancy.h"
#include "platform/crypto.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

class PushSender : public std::enable_shared_from_this<PushSender> {
public:
    struct Request {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    struct Reply {
        int status = -1; ///< -1: no HTTP answer
        std::string body;
        std::string error; ///< the transport's description when there was no answer
    };
    /// Sends one POST and calls `done` once, on any thread.
    using Transport = std::function<void(Request request, std::function<void(Reply)> done)>;

    struct Options {
        /// Where "apns.json", the key file and "push-devices.json" are (default: the shared folder).
        std::filesystem::path folder;
        /// The service's production and development origins ("https://host[:port]").
        std::string productionOrigin = "https://api.push.apple.com";
        std::string developmentOrigin = "https://api.sandbox.push.apple.com";
        /// Plain "http://" origins are used only when this test setting is on.
        bool allowPlain = false;
        Transport transport;
        /// Seconds since 1970.
        std::function<double()> now;
        std::function<void(const std::string&)> log;
    };

    /// The process's sender over the shared folder, the settings "push.productionOrigin",
    /// "push.developmentOrigin" and "cloud.allowPlainForTests", the main thread's network access
    /// (HTTP/2 allowed) and the engine log.
    static PushSender& shared();
    static std::shared_ptr<PushSender> create(Options options);

    void setHostRoom(const std::string& room);
    void registerDevice(const std::string& token, const std::string& env,
        const std::optional<std::string>& topic, const std::string& room, const std::string& viewer);
    void registerLiveActivity(const std::string& token, const std::string& env,
        const std::optional<std::string>& topic, const std::string& room, const std::string& viewer);
    void endLiveActivity();
    /// The alerts to every eligible phone, then the Live Activity update; returns at once.
    void pushAgentEvent(const AgentStateEvent& event);

    /// The phones' push tokens are hexadecimal; anything else would reach the request's path.
    static bool isPushToken(const std::string& token);
    static const std::set<std::string>& knownTopics();
    static std::string apnsTopic(
        const std::optional<std::string>& stored, const std::string& fallback, const std::string& pushType);
    static nlohmann::json alertPayload(const AgentStateEvent& event);
    static nlohmann::json liveActivityPayload(const AgentStateEvent& event, int64_t now);

    // Read by tests and the host's own checks.
    bool configured();
    std::optional<std::string> mintJWT();
    PushTokens devices() const;
    PushTokens liveActivities() const;
    std::string hostRoom() const;

private:
    struct Config {
        std::string keyId;
        std::string teamId;
        std::string keyPath;
        std::string bundleId;
        bool sandbox = false;
    };
    explicit PushSender(Options options);
    void loadConfig();
    void loadDevices();
    void saveDevicesLocked();
    PushRecord recordFor(const std::string& env, const std::optional<std::string>& topic,
        const std::string& room, const std::string& viewer) const;
    void pushLiveActivityUpdate(const AgentStateEvent& event);
    void send(const nlohmann::json& payload, const std::string& token, const std::string& pushType,
        bool sandbox, const std::optional<std::string>& topic);
    void handleReply(const Reply& reply, const std::string& token, const std::string& pushType);
    std::string deviceFile() const;
    void log(const std::string& line) const;

    Options options_;
    mutable std::mutex lock_;
    std::optional<Config> config_;
    std::optional<platform::crypto::P256SigningKey> signingKey_;
    std::optional<std::pair<std::string, double>> jwt_;
    PushTokens devices_;
    PushTokens laTokens_;
    std::string hostRoom_;
    std::optional<std::string> refusedOrigin_; // logged once
};

} // namespace kovra
