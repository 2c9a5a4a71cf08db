// The audit trail of remote commands and tunnels: "exec-audit.log" in the app's logs folder, one
// compact JSON object and a line feed per event, appended (never rotated) to an owner-only file
// that is never written through a link. Failures are silent. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

class RemoteAudit {
public:
    /// Paths::logs() / "exec-audit.log".
    static std::filesystem::path file();
    /// {"ts","id","event","cmd","cwd"[,"detail"]}.
    static nlohmann::json execLine(std::chrono::system_clock::time_point at, const std::string& id,
        const std::string& event, const std::vector<std::string>& cmd, const std::string& cwd,
        const std::optional<std::string>& detail);
    /// {"ts","kind":"tunnel","id","event","port"[,"detail"]}.
    static nlohmann::json tunnelLine(std::chrono::system_clock::time_point at, const std::string& id,
        const std::string& event, int port, const std::optional<std::string>& detail);
    static void appendExec(const std::string& id, const std::string& event,
        const std::vector<std::string>& cmd, const std::string& cwd,
        const std::optional<std::string>& detail = std::nullopt);
    static void appendTunnel(const std::string& id, const std::string& event, int port,
        const std::optional<std::string>& detail = std::nullopt);
};

} // namespace kovra
