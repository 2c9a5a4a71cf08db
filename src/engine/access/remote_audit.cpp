#include "engine/access/remote_audit.h"

#include "engine/log/log_files.h"
#include "platform/paths.h"

#include <mutex>

namespace kovra {

namespace {

// One mutex per writer kind, as commands and tunnels append from their own threads; each line is
// a single append, so the two kinds never interleave within a line.
std::mutex execAuditLock;
std::mutex tunnelAuditLock;

void append(std::mutex& lock, const nlohmann::json& line)
{
    std::string text;
    try {
        text = line.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return; // not valid UTF-8: the line is skipped
    }
    std::lock_guard guard(lock);
    appendToFile(text, RemoteAudit::file(), true);
}

} // namespace

std::filesystem::path RemoteAudit::file()
{
    return platform::Paths::logs() / "exec-audit.log";
}

nlohmann::json RemoteAudit::execLine(std::chrono::system_clock::time_point at, const std::string& id,
    const std::string& event, const std::vector<std::string>& cmd, const std::string& cwd,
    const std::optional<std::string>& detail)
{
    nlohmann::json line
        = { { "ts", logTimestamp(at) }, { "id", id }, { "event", event }, { "cmd", cmd }, { "cwd", cwd } };
    if (detail)
        line["detail"] = *detail;
    return line;
}

nlohmann::json RemoteAudit::tunnelLine(std::chrono::system_clock::time_point at, const std::string& id,
    const std::string& event, int port, const std::optional<std::string>& detail)
{
    nlohmann::json line = { { "ts", logTimestamp(at) }, { "kind", "tunnel" }, { "id", id },
        { "event", event }, { "port", port } };
    if (detail)
        line["detail"] = *detail;
    return line;
}

void RemoteAudit::appendExec(const std::string& id, const std::string& event,
    const std::vector<std::string>& cmd, const std::string& cwd, const std::optional<std::string>& detail)
{
    append(execAuditLock, execLine(std::chrono::system_clock::now(), id, event, cmd, cwd, detail));
}

void RemoteAudit::appendTunnel(
    const std::string& id, const std::string& event, int port, const std::optional<std::string>& detail)
{
    append(tunnelAuditLock, tunnelLine(std::chrono::system_clock::now(), id, event, port, detail));
}

} // namespace kovra
