// The session bar's statistics of the open session: the last statistics object a seat handed in
// (the keys the viewer page posts) and how many other viewers share the host. Main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace kovra {

class SessionTelemetry {
public:
    static SessionTelemetry& shared();
    /// Publishes one statistics object's values (kept as the latest).
    void update(const nlohmann::json& statistics) { latest_ = statistics; }
    const nlohmann::json& latest() const { return latest_; }
    /// Other viewers on the same host, when known (from the host's occupants news).
    std::optional<int> otherViewerCount;

private:
    nlohmann::json latest_ = nlohmann::json::object();
};

} // namespace kovra
