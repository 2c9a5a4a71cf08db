#include "engine/access/screen_sharing_listener.h"

#include "platform/process_table.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace kovra {

namespace {

using Verdict = ScreenSharingListener::Verdict;
using Kind = Verdict::Kind;

std::vector<std::string_view> split(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(separators, at);
        if (start == std::string_view::npos)
            break;
        const size_t end = text.find_first_of(separators, start);
        out.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        at = end;
    }
    return out;
}

std::optional<std::int32_t> integer(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

bool endsWithPort(const std::string& address, std::uint16_t port)
{
    const std::string suffix = "." + std::to_string(port);
    return address.size() >= suffix.size()
        && address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

ScreenSharingListener::Providers ScreenSharingListener::live()
{
    Providers p;
    p.table = []() -> std::optional<std::vector<Row>> {
        auto sockets = platform::ProcessTable::tcpSockets();
        if (!sockets)
            return std::nullopt;
        std::vector<Row> rows;
        for (auto& s : *sockets)
            rows.push_back(
                { std::move(s.local), std::move(s.foreign), std::move(s.state), s.pid.value_or(-1) });
        return rows;
    };
    p.uid = [](std::int32_t pid) { return platform::ProcessTable::uid(pid); };
    p.path = [](std::int32_t pid) { return platform::ProcessTable::executable(pid); };
    p.pause = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    return p;
}

std::vector<ScreenSharingListener::Row> ScreenSharingListener::parse(std::string_view table)
{
    std::vector<Row> rows;
    for (const auto line : split(table, "\n")) {
        const auto fields = split(line, " \t\r");
        if (fields.size() < 11 || fields[0].rfind("tcp", 0) != 0)
            continue;
        std::optional<std::int32_t> pid;
        for (size_t i = 10; i < fields.size() && !pid; ++i) {
            const auto colon = fields[i].rfind(':');
            if (colon != std::string_view::npos)
                pid = integer(fields[i].substr(colon + 1));
        }
        if (!pid)
            pid = integer(fields[10]);
        if (!pid)
            continue;
        rows.push_back({ std::string(fields[3]), std::string(fields[4]), std::string(fields[5]), *pid });
    }
    return rows;
}

Verdict ScreenSharingListener::checkListening(const Providers& p, std::uint16_t port)
{
    const auto rows = p.table ? p.table() : std::nullopt;
    if (!rows)
        return { Kind::unmeasured, "netstat did not run" };
    if (rows->empty())
        return { Kind::unmeasured, "the socket table came back empty" };
    bool any = false;
    for (const auto& row : *rows) {
        if (row.state != "LISTEN" || !endsWithPort(row.local, port))
            continue;
        any = true;
        const auto uid = p.uid ? p.uid(row.pid) : std::nullopt;
        if (!uid)
            return { Kind::unmeasured, "no uid for pid " + std::to_string(row.pid) };
        if (*uid != 0) {
            const auto path = p.path ? p.path(row.pid) : std::nullopt;
            return { Kind::untrusted,
                "pid " + std::to_string(row.pid) + " uid " + std::to_string(*uid) + " "
                    + path.value_or("?") };
        }
    }
    return any ? Verdict { Kind::trusted, {} } : Verdict { Kind::none, {} };
}

Verdict ScreenSharingListener::checkPeer(const Providers& p, std::uint16_t localPort, std::uint16_t port)
{
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const auto rows = p.table ? p.table() : std::nullopt;
        if (!rows)
            return { Kind::unmeasured, "netstat did not run" };
        for (const auto& row : *rows) {
            if (row.state != "ESTABLISHED" || !endsWithPort(row.local, port)
                || !endsWithPort(row.foreign, localPort))
                continue;
            const auto uid = p.uid ? p.uid(row.pid) : std::nullopt;
            const auto path = p.path ? p.path(row.pid) : std::nullopt;
            if (!uid.has_value() || !path.has_value())
                return { Kind::unmeasured, "pid " + std::to_string(row.pid) + " unreadable" };
            const std::uint32_t owner = uid.value();
            if (owner == 0 && *path == daemonPath)
                return { Kind::trusted, {} };
            return { Kind::untrusted,
                "pid " + std::to_string(row.pid) + " uid " + std::to_string(owner) + " " + *path };
        }
        if (attempt < 5 && p.pause)
            p.pause(0.1);
    }
    return { Kind::none, {} };
}

} // namespace kovra
