// Facts about the machine the client reports to the media server: OS version, model, uptime, network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::platform {

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
};

// Kind of the interface that carries the default route.
enum class NetworkInterfaceType { none, wifi, cellular, wired, loopback, other };

// Reads the facts from a file-system root ("/" in production; a prepared folder in tests).
// Thread-safe: every call reads the files afresh and holds no state besides the root.
class SystemInfo {
public:
    explicit SystemInfo(std::filesystem::path root = "/");

    // VERSION_ID of os-release ("12", "22.04"), else the kernel release ("6.1.0-18-amd64").
    OperatingSystemVersion operatingSystemVersion() const;
    // DMI product name up to its first zero byte or line break, or "Linux" when there is none.
    std::string modelIdentifier() const;
    // The systemd machine id (etc/machine-id, trimmed), none when absent or empty (some containers).
    std::optional<std::string> machineId() const;
    // DMI product name (sys/class/dmi/id/product_name), none when absent or empty.
    std::optional<std::string> dmiProductName() const;
    // DMI product family, else product version: the machine's marketing name; none when neither.
    std::optional<std::string> dmiProductFamily() const;
    // PRETTY_HOSTNAME of etc/machine-info, else the static host name (etc/hostname), else none.
    std::optional<std::string> prettyHostName() const;
    // Type of the interface holding the default IPv4 route (none when there is no such route).
    NetworkInterfaceType activeInterfaceType() const;

    // Seconds on a monotonic clock since boot (not wall-clock time).
    static double systemUptime();
    // Leading "major[.minor[.patch]]" numbers of a version text; missing parts are 0.
    static OperatingSystemVersion parseVersion(std::string_view text);
    // Value of KEY=value (quotes removed) in os-release text, when present.
    static std::optional<std::string> osReleaseValue(std::string_view osRelease, std::string_view key);

private:
    std::filesystem::path m_root;
};

/// The logged-in account's full name: the first field of its user record's comment (GECOS),
/// else its login name.
std::string fullUserName();
/// The account's face picture: ~/.face, else AccountsService's icon for the login name; none
/// when neither is a readable file.
std::optional<std::filesystem::path> userPicturePath();

} // namespace kovra::platform
