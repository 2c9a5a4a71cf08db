#include "app/shell/screen_sharing_link.h"

#include <arpa/inet.h>
#include <cctype>

namespace kovra::ui {
namespace {

bool isHostLabel(std::string_view label)
{
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (const char c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    }
    return true;
}

bool isHostName(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        if (!isHostLabel(
                name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) {
            // An all-digit last label is no name ("999.1.1.1" is a broken address, not a host).
            const std::string_view last = name.substr(start);
            return last.find_first_not_of("0123456789") != std::string_view::npos;
        }
        start = dot + 1;
    }
}

bool isIPv4(std::string_view text)
{
    in_addr address {};
    return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// The bare IPv6 address and its zone, or nullopt.
std::optional<std::pair<std::string, std::string>> splitIPv6(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::string_view zone;
    if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
        zone = text.substr(percent + 1);
        text = text.substr(0, percent);
        if (zone.empty() || zone.size() > 15)
            return std::nullopt;
        for (const char c : zone) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                return std::nullopt;
        }
    }
    in6_addr address {};
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN
        || inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1)
        return std::nullopt;
    return std::make_pair(std::string(text), std::string(zone));
}

} // namespace

std::optional<std::string> screenSharingUrl(std::string_view address)
{
    if (isIPv4(address) || isHostName(address))
        return "vnc://" + std::string(address);
    if (const auto v6 = splitIPv6(address))
        return "vnc://[" + v6->first + (v6->second.empty() ? "" : "%25" + v6->second) + "]";
    return std::nullopt;
}

bool openScreenSharing(std::string_view address, const DetachedStarter& start)
{
    const auto url = screenSharingUrl(address);
    if (!url)
        return false;
    platform::ProcessSpec launch;
    launch.program = "xdg-open";
    launch.arguments = { *url };
    return start(launch);
}

} // namespace kovra::ui
