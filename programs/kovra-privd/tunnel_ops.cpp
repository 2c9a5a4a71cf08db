#include "tunnel_ops.h"

#include "platform/root_path.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::privd {

namespace {

bool contains(const std::string& text, const char* phrase)
{
    return text.find(phrase) != std::string::npos;
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::string refuseConfigText(const std::string& text)
{
    // wg-quick's shell reads the file otherwise than a plain reader: it drops NUL bytes and takes
    // vertical tab and form feed for space, so "Pre\0Up" or "\vPreUp" is a hook to it. A WireGuard
    // configuration needs no control byte but tab and the line ends.
    for (const unsigned char c : text) {
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f)
            return "its configuration holds a control character (byte " + std::to_string(c) + ")";
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string stripped = trimmed(line.substr(0, line.find('#')));
        const auto equals = stripped.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = lowered(trimmed(stripped.substr(0, equals)));
        for (const char* hook : { "preup", "postup", "predown", "postdown" }) {
            if (key == hook)
                return "its configuration runs commands (" + trimmed(stripped.substr(0, equals)) + ")";
        }
    }
    return {};
}

std::string refuseConfig(const std::filesystem::path& config)
{
    if (!config.is_absolute())
        return "its configuration is not an absolute path";
    for (auto folder = config.parent_path();; folder = folder.parent_path()) {
        if (!platform::rootsFolder(folder))
            return "its configuration lies in " + folder.string() + ", which others may change";
        if (folder == folder.root_path())
            break;
    }
    const int fd = ::open(config.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return "cannot read its configuration " + config.string();
    struct stat info { };
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0
        && !(info.st_mode & (S_IWGRP | S_IWOTH)) && info.st_size < (1 << 20)) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
    } else {
        ::close(fd);
        return "its configuration " + config.string() + " is not a file only root writes";
    }
    return refuseConfigText(text);
}

Answer upAnswer(const ToolResult& tool)
{
    if (contains(tool.output, "already exists"))
        return { true, "already up" };
    return { tool.status == 0, tool.output };
}

Answer downAnswer(const ToolResult& tool)
{
    if (contains(tool.output, "is not a WireGuard interface") || contains(tool.output, "No such"))
        return { true, "already down" };
    return { tool.status == 0, tool.output };
}

std::string statusAnswer(const ToolResult& tool)
{
    if (tool.status == 0)
        return tool.output;
    return "down (" + trimmed(tool.output) + ")";
}

Answer routeAnswer(const ToolResult& wgSet, bool interfacePresent, const ToolResult* ipRoute)
{
    if (wgSet.status != 0)
        return { false, "wg set: " + wgSet.output };
    if (!interfacePresent || !ipRoute)
        return { false, "no wg0 interface — the rail is not up" };
    if (ipRoute->status == 0 || contains(ipRoute->output, "File exists"))
        return { true, "home route via wg0" };
    return { false, ipRoute->output };
}

TunnelOps::TunnelOps(Run run, std::filesystem::path sysNet, std::filesystem::path config)
    : run_(std::move(run))
    , sysNet_(std::move(sysNet))
    , config_(std::move(config))
{
}

std::string TunnelOps::wgQuickTarget(std::string& refusal) const
{
    if (config_.empty())
        return kTunnel;
    refusal = refuseConfig(config_);
    // The file checked, by its path: wg-quick names the tunnel after it ("wg0").
    return config_.string();
}

bool TunnelOps::interfacePresent() const
{
    std::ifstream uevent(sysNet_ / kTunnel / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wireguard")
            return true;
    }
    return false;
}

Answer TunnelOps::up()
{
    std::string refusal;
    const std::string target = wgQuickTarget(refusal);
    if (!refusal.empty())
        return { false, "refusing to bring wg0 up: " + refusal };
    return upAnswer(run_("wg-quick", { "up", target }));
}

Answer TunnelOps::down()
{
    std::string refusal;
    const std::string target = wgQuickTarget(refusal);
    if (!refusal.empty())
        return { false, "refusing to take wg0 down: " + refusal };
    return downAnswer(run_("wg-quick", { "down", target }));
}

std::string TunnelOps::status()
{
    return statusAnswer(run_("wg", { "show", kTunnel }));
}

Answer TunnelOps::addHomeRoute()
{
    // The hub is the tunnel's configured peer (wg-quick set it up from wg0's configuration).
    const ToolResult peers = run_("wg", { "show", kTunnel, "peers" });
    std::istringstream lines(peers.output);
    std::string hub;
    std::getline(lines, hub);
    hub = trimmed(hub);
    ToolResult set = peers;
    if (peers.status == 0 && hub.empty())
        set = { 1, "wg0 has no hub peer\n" };
    else if (peers.status == 0)
        set = run_("wg", { "set", kTunnel, "peer", hub, "allowed-ips", kHubAllowedIps });
    if (set.status != 0 || !interfacePresent())
        return routeAnswer(set, interfacePresent(), nullptr);
    const ToolResult route = run_("ip", { "route", "add", kHomeSubnet, "dev", kTunnel });
    return routeAnswer(set, true, &route);
}

} // namespace kovra::privd
