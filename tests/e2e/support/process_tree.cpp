#include "support/process_tree.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace kovra::test {

std::optional<std::pair<pid_t, std::string>> processFacts(pid_t pid)
{
    std::string text;
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt; // it ended while being read
    }
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
        return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == "Z")
        return std::nullopt; // a zombie has ended
    return std::make_pair(parent, text.substr(open + 1, close - open - 1));
}

std::vector<pid_t> descendantsOf(pid_t root)
{
    // A process that has ended reads as pid 0 (QProcess::processId): below 0 and 1 is every
    // process of the machine, which the callers would kill.
    if (root <= 1)
        return {};
    std::map<pid_t, pid_t> parents;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (const auto facts = processFacts(pid))
            parents[pid] = facts->first;
    }
    std::vector<pid_t> out { root };
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == out[i])
                out.push_back(pid);
    out.erase(out.begin());
    return out;
}

std::optional<pid_t> descendantNamed(pid_t root, const std::string& name)
{
    for (const pid_t pid : descendantsOf(root))
        if (const auto facts = processFacts(pid); facts && facts->second == name)
            return pid;
    return std::nullopt;
}

std::vector<pid_t> runningFrom(const std::filesystem::path& exe)
{
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        std::error_code error;
        if (name.find_first_not_of("0123456789") == std::string::npos
            && std::filesystem::read_symlink(entry.path() / "exe", error) == exe)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

} // namespace kovra::test
