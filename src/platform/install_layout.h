// Where a program counts as installed: the one rule every registration with the system and the
// privileged helper's peer check go by. An installed copy is what `cmake --install` (or the
// package) made: the program directly in <prefix>/bin, <prefix>/libexec or
// <prefix>/libexec/kovra-desktop of an install prefix. Paths compare exactly (folders differing
// only in letter case are different folders here); a build folder, a staging (DESTDIR) copy or a
// copy in a temporary folder is never installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

class InstallLayout {
public:
    /// The install prefixes of a person with home folder `home`: "/usr", "/usr/local", the
    /// home's ".local" (the last only when `home` is an absolute path other than "/").
    static std::vector<std::filesystem::path> prefixes(const std::filesystem::path& home);

    /// The prefix `program` is installed under, by text alone (no file is read): the program's
    /// folder is bin, libexec or libexec/kovra-desktop of one of `prefixes`, or of a folder
    /// directly in "/opt" or in the home's ".local/opt". `program` must be absolute and already
    /// normal (no "." or ".." components, no doubled or trailing separators).
    static std::optional<std::filesystem::path> prefixOf(
        const std::filesystem::path& program, const std::filesystem::path& home);
    /// The same against the given prefixes only (the privileged helper knows its own).
    static std::optional<std::filesystem::path> prefixAmong(
        const std::filesystem::path& program, const std::vector<std::filesystem::path>& prefixes);
    static bool installed(const std::filesystem::path& program, const std::filesystem::path& home)
    {
        return prefixOf(program, home).has_value();
    }

    /// The same question by file identity: the program's folder exists and is (device and inode)
    /// the bin or libexec folder of "/usr", "/usr/local" or the home's ".local", under whatever
    /// spelling. A folder that cannot be read does not match.
    static bool installedOnDisk(const std::filesystem::path& program, const std::filesystem::path& home);

    /// Whether the running copy at `program` (links resolved) is installed: the text rule or the
    /// identity rule, and its prefix is not a build tree (no CMakeCache.txt in it).
    static bool runningCopyInstalled(const std::filesystem::path& program, const std::filesystem::path& home);

    /// This process's executable (/proc/self/exe), links resolved.
    static std::filesystem::path runningProgram();
};

} // namespace kovra::platform
