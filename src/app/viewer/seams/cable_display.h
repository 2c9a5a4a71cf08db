// The viewer's cable display driver as the session uses it. CableDisplayClientSim is never live
// (the cable link is not built yet) and records what the session asks of it; a test may turn its
// switch on and name a local link to see the session's eligibility.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class CableDisplayClientSim {
public:
    bool isLive() const { return false; }
    std::optional<double> liveSince() const { return std::nullopt; }
    /// Stops its viewer and presenter; the sim only records the reason.
    void teardown(const std::string& reason) { teardowns.push_back(reason); }
    /// The ask state the session clears after a rejoin.
    void clearAskState() { ++askStateClears; }

    /// The switch that lets sessions take the cable picture (the sim's is off).
    bool enabled() const { return enabledSwitch; }
    /// The name of the local interface that reaches `host` directly; the sim knows none.
    std::optional<std::string> localLink(const std::string& host) const
    {
        return localLinkFor ? localLinkFor(host) : std::nullopt;
    }
    /// One tick of the client: whether the session wants the cable picture and over which address.
    struct Tick {
        bool eligible = false;
        std::optional<std::string> via;
        bool windowVisible = false;
        double now = 0;
    };
    void tick(const Tick& facts, const std::function<void(const nlohmann::json&)>& send)
    {
        lastTick = facts;
        ++ticks;
        sendPath = send;
    }
    /// The viewed Mac's name, and the picture handler (told when the cable picture shows or ends).
    std::string deviceName;
    std::function<void(bool shown)> onPicture;

    bool enabledSwitch = false;
    std::function<std::optional<std::string>(const std::string& host)> localLinkFor;
    std::vector<std::string> teardowns;
    int askStateClears = 0;
    std::optional<Tick> lastTick;
    int ticks = 0;
    std::function<void(const nlohmann::json&)> sendPath;
};

} // namespace kovra
