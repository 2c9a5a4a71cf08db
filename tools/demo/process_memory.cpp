#include "process_memory.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace kovra::glass {

namespace {

// glibc's thread arenas are heaps of 64 MB reserved at 64 MB boundaries, their used part first.
constexpr uint64_t kArenaSpan = 64ull << 20;

struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string perms;
    std::string path;
    double rssKb = 0;
    double pssKb = 0;
    double privateKb = 0;
    double hugeKb = 0;
};

bool isHeader(const std::string& line)
{
    // "start-end perms offset dev inode [path]": the first field holds a '-' between hex digits.
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    return dash != std::string::npos && space != std::string::npos && dash < space
        && std::all_of(line.begin(), line.begin() + long(dash), [](char c) { return std::isxdigit(c); });
}

Mapping headerOf(const std::string& line)
{
    Mapping m;
    std::istringstream in(line);
    std::string range, offset, device, inode;
    in >> range >> m.perms >> offset >> device >> inode;
    const size_t dash = range.find('-');
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    std::getline(in, m.path);
    m.path.erase(0, m.path.find_first_not_of(' '));
    return m;
}

double kbOf(const std::string& line)
{
    return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
}

std::string ownerOf(const std::vector<Mapping>& all, size_t i)
{
    const Mapping& m = all[i];
    if (m.path.rfind("/SYSV", 0) == 0)
        return "[shm]";
    if (!m.path.empty() && m.path[0] == '/') {
        std::string name = m.path.substr(m.path.rfind('/') + 1);
        if (const size_t deleted = name.find(" (deleted)"); deleted != std::string::npos)
            name.erase(deleted);
        return name;
    }
    if (!m.path.empty())
        return m.path; // [heap], [stack], [vdso], memfd: names …
    const bool guardBefore = i > 0 && all[i - 1].path.empty() && all[i - 1].end == m.start
        && all[i - 1].perms.rfind("---", 0) == 0 && all[i - 1].end - all[i - 1].start <= (64u << 10);
    if (m.perms.rfind("rw", 0) == 0 && guardBefore)
        return "[stacks]";
    if (m.start % kArenaSpan == 0 && m.end - m.start <= kArenaSpan)
        return "[arenas]";
    return "[anon]";
}

} // namespace

ProcessMemory memoryOfSmaps(const std::string& smaps)
{
    std::vector<Mapping> all;
    std::istringstream in(smaps);
    std::string line;
    while (std::getline(in, line)) {
        if (isHeader(line)) {
            all.push_back(headerOf(line));
        } else if (!all.empty()) {
            if (line.rfind("Rss:", 0) == 0)
                all.back().rssKb = kbOf(line);
            else if (line.rfind("Pss:", 0) == 0)
                all.back().pssKb = kbOf(line);
            else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                all.back().privateKb += kbOf(line);
            else if (line.rfind("AnonHugePages:", 0) == 0)
                all.back().hugeKb = kbOf(line);
        }
    }
    ProcessMemory out;
    std::map<std::string, MemoryOwner> owners;
    for (size_t i = 0; i < all.size(); ++i) {
        MemoryOwner& o = owners[ownerOf(all, i)];
        o.rssKb += all[i].rssKb;
        o.pssKb += all[i].pssKb;
        o.hugeKb += all[i].hugeKb;
        ++o.mappings;
        out.rssKb += all[i].rssKb;
        out.pssKb += all[i].pssKb;
        out.ussKb += all[i].privateKb;
    }
    for (auto& [name, owner] : owners) {
        owner.name = name;
        out.owners.push_back(owner);
    }
    std::sort(out.owners.begin(), out.owners.end(),
        [](const MemoryOwner& a, const MemoryOwner& b) { return a.rssKb > b.rssKb; });
    return out;
}

ProcessMemory processMemory(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    if (!file)
        return {};
    std::stringstream text;
    text << file.rdbuf();
    ProcessMemory out = memoryOfSmaps(text.str());
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            out.peakKb = kbOf(line);
    return out;
}

std::string peakPssUssText(const ProcessMemory& memory)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f MB", memory.peakKb / 1024.0, memory.pssKb / 1024.0,
        memory.ussKb / 1024.0);
    return text;
}

} // namespace kovra::glass
