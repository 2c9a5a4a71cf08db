#include "app/agent/agent_token.h"

#include "engine/agent/agent_ids.h"
#include "engine/log/engine_log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::AgentToken {

std::filesystem::path path()
{
    return platform::Paths::sharedConfig() / "agent-verbs.token";
}

bool write(const std::string& token, const std::filesystem::path& file)
{
    const auto folder = file.parent_path();
    if (!platform::Paths::ensurePrivateFolder(folder))
        return false;
    // A folder of ours that others may list or enter is narrowed; someone else's is not used.
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return platform::writeFileAtomically(file, token);
}

std::string current()
{
    static std::mutex lock;
    static std::string token;
    static bool made = false;
    std::lock_guard guard(lock);
    if (made)
        return token;
    made = true;
    try {
        token = AgentIds::randomHex(24);
    } catch (const std::exception& error) {
        log(std::string("agentwatch: no agent token (") + error.what() + "); agent requests are refused");
        return token;
    }
    if (!write(token, path()))
        log("agentwatch: the agent token could not be written to " + path().string());
    return token;
}

} // namespace kovra::AgentToken
