#include "platform/system_info.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace kovra::platform {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

SystemInfo::SystemInfo(std::filesystem::path root)
    : m_root(std::move(root))
{
}

OperatingSystemVersion SystemInfo::parseVersion(std::string_view text)
{
    OperatingSystemVersion version;
    int* parts[] = { &version.majorVersion, &version.minorVersion, &version.patchVersion };
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
            break;
        }
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
        if (ec != std::errc()) {
            break;
        }
        *parts[i] = value;
        pos = static_cast<std::size_t>(end - text.data());
        if (pos >= text.size() || text[pos] != '.') {
            break;
        }
        ++pos;
    }
    return version;
}

std::optional<std::string> SystemInfo::osReleaseValue(std::string_view osRelease, std::string_view key)
{
    std::size_t start = 0;
    while (start < osRelease.size()) {
        auto end = osRelease.find('\n', start);
        if (end == std::string_view::npos) {
            end = osRelease.size();
        }
        const auto line = trim(osRelease.substr(start, end - start));
        start = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
            continue;
        }
        auto value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return std::nullopt;
}

OperatingSystemVersion SystemInfo::operatingSystemVersion() const
{
    for (const char* file : { "etc/os-release", "usr/lib/os-release" }) {
        if (const auto text = readFile(m_root / file)) {
            if (const auto id = osReleaseValue(*text, "VERSION_ID"); id && !id->empty()) {
                return parseVersion(*id);
            }
        }
    }
    if (const auto release = readFile(m_root / "proc/sys/kernel/osrelease")) {
        return parseVersion(trim(*release));
    }
    if (m_root == std::filesystem::path("/")) {
        utsname names {};
        if (uname(&names) == 0) {
            return parseVersion(names.release);
        }
    }
    return {};
}

std::string SystemInfo::modelIdentifier() const
{
    if (auto text = readFile(m_root / "sys/class/dmi/id/product_name")) {
        if (const auto zero = text->find('\0'); zero != std::string::npos) {
            text->resize(zero);
        }
        const auto model = trim(*text);
        if (!model.empty()) {
            return std::string(model);
        }
    }
    return "Linux";
}

namespace {

// A one-line fact file: up to the first zero byte, trimmed; none when missing or empty.
std::optional<std::string> factFile(const std::filesystem::path& path)
{
    auto text = readFile(path);
    if (!text)
        return std::nullopt;
    if (const auto zero = text->find('\0'); zero != std::string::npos)
        text->resize(zero);
    const auto value = trim(*text);
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

} // namespace

std::optional<std::string> SystemInfo::machineId() const
{
    return factFile(m_root / "etc/machine-id");
}

std::optional<std::string> SystemInfo::dmiProductName() const
{
    return factFile(m_root / "sys/class/dmi/id/product_name");
}

std::optional<std::string> SystemInfo::dmiProductFamily() const
{
    if (auto family = factFile(m_root / "sys/class/dmi/id/product_family"))
        return family;
    return factFile(m_root / "sys/class/dmi/id/product_version");
}

std::optional<std::string> SystemInfo::prettyHostName() const
{
    if (const auto info = readFile(m_root / "etc/machine-info"))
        if (auto pretty = osReleaseValue(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty())
            return pretty;
    return factFile(m_root / "etc/hostname");
}

NetworkInterfaceType SystemInfo::activeInterfaceType() const
{
    const auto routes = readFile(m_root / "proc/net/route");
    if (!routes) {
        return NetworkInterfaceType::none;
    }
    std::istringstream lines(*routes);
    std::string line;
    std::getline(lines, line); // header
    std::string interfaceName;
    for (int guard = 0; guard < 4096 && std::getline(lines, line); ++guard) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flagsText;
        if (!(fields >> name >> destination >> gateway >> flagsText)) {
            continue;
        }
        unsigned flags = 0;
        std::from_chars(flagsText.data(), flagsText.data() + flagsText.size(), flags, 16);
        if (destination == "00000000" && (flags & 0x1U) != 0) {
            interfaceName = name;
            break;
        }
    }
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName == "..") {
        return NetworkInterfaceType::none;
    }
    const auto device = m_root / "sys/class/net" / interfaceName;
    const auto uevent = readFile(device / "uevent").value_or("");
    if (std::filesystem::exists(device / "wireless") || std::filesystem::exists(device / "phy80211")
        || uevent.find("DEVTYPE=wlan") != std::string::npos) {
        return NetworkInterfaceType::wifi;
    }
    if (uevent.find("DEVTYPE=wwan") != std::string::npos) {
        return NetworkInterfaceType::cellular;
    }
    // The file's text must outlive the trimmed view of it.
    const auto typeFile = readFile(device / "type").value_or("");
    const auto type = trim(typeFile);
    if (type == "772" || interfaceName == "lo") {
        return NetworkInterfaceType::loopback;
    }
    if (type == "1") {
        return NetworkInterfaceType::wired;
    }
    return NetworkInterfaceType::other;
}

double SystemInfo::systemUptime()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

const passwd* ownRecord()
{
    return ::getpwuid(::getuid());
}

} // namespace

std::string fullUserName()
{
    const passwd* record = ownRecord();
    if (!record)
        return {};
    std::string name = record->pw_gecos ? record->pw_gecos : "";
    name = name.substr(0, name.find(','));
    return name.empty() && record->pw_name ? record->pw_name : name;
}

std::optional<std::filesystem::path> userPicturePath()
{
    std::vector<std::filesystem::path> candidates;
    if (const char* home = std::getenv("HOME"); home && *home)
        candidates.push_back(std::filesystem::path(home) / ".face");
    if (const passwd* record = ownRecord(); record && record->pw_name)
        candidates.push_back(std::filesystem::path("/var/lib/AccountsService/icons") / record->pw_name);
    for (const auto& path : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0)
            return path;
    }
    return std::nullopt;
}

} // namespace kovra::platform
