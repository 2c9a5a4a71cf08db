#include "engine/access/screen_sharing_presence.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace kovra {

namespace {

// The port of "a.b.c.d.port", "*.port" or "[v6].port".
std::optional<int> portOf(const std::string& address)
{
    const auto dot = address.rfind('.');
    if (dot == std::string::npos || dot + 1 >= address.size())
        return std::nullopt;
    int port = 0;
    for (std::size_t i = dot + 1; i < address.size(); ++i) {
        if (address[i] < '0' || address[i] > '9' || port > 65535)
            return std::nullopt;
        port = port * 10 + (address[i] - '0');
    }
    return port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

bool isServer(const std::string& name)
{
    const auto& servers = ScreenSharingPresence::serverNames();
    return std::find(servers.begin(), servers.end(), name) != servers.end();
}

} // namespace

ScreenSharingPresence& ScreenSharingPresence::shared()
{
    static ScreenSharingPresence* presence
        = new ScreenSharingPresence({ [] { return platform::ProcessTable::names(); },
            [] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            },
            [] { return platform::ProcessTable::tcpSockets(true); },
            [](std::int32_t pid) { return platform::ProcessTable::name(pid); } });
    return *presence;
}

ScreenSharingPresence::ScreenSharingPresence(Sources sources)
    : sources_(std::move(sources))
{
}

const std::vector<std::string>& ScreenSharingPresence::serverNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> cut;
        for (const char* name : { "gnome-remote-desktop-daemon", "krfb", "vino-server", "x11vnc", "wayvnc" })
            cut.push_back(platform::ProcessTable::commName(name));
        return cut;
    }();
    return names;
}

bool ScreenSharingPresence::sessionLive(const std::vector<std::string>& processNames)
{
    // The kernel keeps 15 bytes of a name: the 16-character prefix itself can never appear.
    static const std::string prefix = platform::ProcessTable::commName(agentPrefix);
    for (const auto& name : processNames) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

bool ScreenSharingPresence::serverConnected(const std::vector<platform::TcpSocketRow>& sockets,
    const std::function<std::optional<std::string>(std::int32_t pid)>& processName)
{
    std::set<int> listening;
    for (const auto& row : sockets) {
        if (row.state != "LISTEN" || !row.pid || !processName)
            continue;
        const auto port = portOf(row.local);
        const auto name = processName(*row.pid);
        if (port && name && isServer(*name))
            listening.insert(*port);
    }
    if (listening.empty())
        return false;
    // The server's side of a client's connection has the listening port as its own.
    return std::any_of(sockets.begin(), sockets.end(), [&](const platform::TcpSocketRow& row) {
        const auto port = portOf(row.local);
        return row.state == "ESTABLISHED" && port && listening.count(*port);
    });
}

bool ScreenSharingPresence::sessionLive()
{
    std::lock_guard guard(cacheLock_);
    const double now = sources_.uptime();
    if (cached_ && now - cached_->first < 3)
        return cached_->second;
    const auto names = sources_.processNames();
    bool live = sessionLive(names);
    // The TCP tables are read only while one of the servers runs at all.
    if (!live && sources_.tcpSockets
        && std::any_of(names.begin(), names.end(), [](const std::string& n) { return isServer(n); })) {
        if (const auto sockets = sources_.tcpSockets())
            live = serverConnected(*sockets, sources_.processName);
    }
    cached_ = { now, live };
    return live;
}

} // namespace kovra
