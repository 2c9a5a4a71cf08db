#include "engine/access/remote_policy.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kovra {

namespace {

std::optional<std::string> environmentValue(const RemoteSwitchSources& from, const char* name)
{
    if (from.env) {
        const auto found = from.env->find(name);
        return found == from.env->end() ? std::nullopt : std::optional(found->second);
    }
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

platform::Defaults settingsOf(const RemoteSwitchSources& from)
{
    return from.settings ? *from.settings : platform::Defaults::standard();
}

bool switchOn(const RemoteSwitchSources& from, const char* variable, const char* key)
{
    if (const auto value = environmentValue(from, variable))
        return switchWordOn(*value);
    return settingsOf(from).boolValue(key);
}

std::string trimmed(const std::string& text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

bool switchWordOn(const std::string& value)
{
    std::string lower = value;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "1" || lower == "true" || lower == "yes";
}

bool ExecPolicy::isEnabled(const RemoteSwitchSources& from)
{
    return switchOn(from, "KOVRA_EXEC_ENABLED", "kovra.exec.enabled");
}

bool TunnelPolicy::isEnabled(const RemoteSwitchSources& from)
{
    return switchOn(from, "KOVRA_TUNNEL_ENABLED", "kovra.tunnel.enabled");
}

std::set<int> TunnelPolicy::allowedPorts(const RemoteSwitchSources& from)
{
    auto text = environmentValue(from, "KOVRA_TUNNEL_PORTS");
    if (!text)
        text = settingsOf(from).string("kovra.tunnel.ports");
    return parsePorts(text.value_or(""));
}

std::set<int> TunnelPolicy::parsePorts(const std::string& text)
{
    std::set<int> ports;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        std::string piece = trimmed(text.substr(begin, end - begin));
        begin = end + 1;
        // An optional sign, then digits only.
        bool negative = false;
        if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
            negative = piece[0] == '-';
            piece.erase(0, 1);
        }
        if (piece.empty()
            || !std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        int value = 0;
        const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc() && stop == piece.data() + piece.size())
            ports.insert(negative ? -value : value);
    }
    if (ports.empty())
        ports.insert(22);
    return ports;
}

} // namespace kovra
