#include "platform/install_layout.h"

#include <sys/stat.h>

namespace kovra::platform {

namespace fs = std::filesystem;

namespace {

// Absolute, with no ".", "..", empty or trailing components: the form a resolved path has.
bool plainAbsolute(const fs::path& path)
{
    const std::string text = path.string();
    if (text.size() < 2 || text.front() != '/' || text.back() == '/' || text.find("//") != std::string::npos)
        return false;
    for (auto it = std::next(path.begin()); it != path.end(); ++it) {
        const std::string part = it->string();
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

// The home folder as a prefix base: absolute, normal and not the root itself.
std::optional<fs::path> usableHome(const fs::path& home)
{
    if (!plainAbsolute(home))
        return std::nullopt;
    return home;
}

// The folders a program of an install sits in, below its prefix.
constexpr const char* kProgramFolders[] = { "bin", "libexec", "libexec/kovra-desktop" };

bool sameFolder(const struct stat& a, const fs::path& path)
{
    struct stat b { };
    return ::stat(path.c_str(), &b) == 0 && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev
        && a.st_ino == b.st_ino;
}

std::optional<fs::path> prefixOnDisk(const fs::path& program, const fs::path& home);

} // namespace

std::vector<fs::path> InstallLayout::prefixes(const fs::path& home)
{
    std::vector<fs::path> out { "/usr", "/usr/local" };
    if (const auto h = usableHome(home))
        out.push_back(*h / ".local");
    return out;
}

std::optional<fs::path> InstallLayout::prefixAmong(
    const fs::path& program, const std::vector<fs::path>& prefixes)
{
    if (!plainAbsolute(program))
        return std::nullopt;
    const fs::path folder = program.parent_path();
    for (const fs::path& prefix : prefixes) {
        for (const char* below : kProgramFolders) {
            if (folder == prefix / below)
                return prefix;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> InstallLayout::prefixOf(const fs::path& program, const fs::path& home)
{
    std::vector<fs::path> candidates = prefixes(home);
    // A self-contained install: one folder directly in /opt (or the home's .local/opt).
    const auto optPrefix = [&](const fs::path& opt) {
        const auto rel = program.lexically_relative(opt);
        if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".")
            candidates.push_back(opt / *rel.begin());
    };
    if (plainAbsolute(program)) {
        optPrefix("/opt");
        if (const auto h = usableHome(home))
            optPrefix(*h / ".local/opt");
    }
    return prefixAmong(program, candidates);
}

namespace {

// The prefix whose program folder is `program`'s folder by identity.
std::optional<fs::path> prefixOnDisk(const fs::path& program, const fs::path& home)
{
    struct stat folder { };
    if (!program.has_parent_path() || ::stat(program.parent_path().c_str(), &folder) != 0)
        return std::nullopt;
    for (const fs::path& prefix : InstallLayout::prefixes(home)) {
        for (const char* below : kProgramFolders) {
            if (sameFolder(folder, prefix / below))
                return prefix;
        }
    }
    return std::nullopt;
}

} // namespace

bool InstallLayout::installedOnDisk(const fs::path& program, const fs::path& home)
{
    return prefixOnDisk(program, home).has_value();
}

bool InstallLayout::runningCopyInstalled(const fs::path& program, const fs::path& home)
{
    std::error_code error;
    const fs::path resolvedHome = home.empty() ? home : fs::weakly_canonical(home, error);
    const fs::path resolved = fs::weakly_canonical(program, error);
    if (error)
        return false;
    std::optional<fs::path> prefix = prefixOf(resolved, resolvedHome);
    if (!prefix)
        prefix = prefixOnDisk(resolved, resolvedHome);
    if (!prefix)
        return false;
    // A build folder laid out like an install is still a build folder.
    return !fs::exists(*prefix / "CMakeCache.txt", error);
}

fs::path InstallLayout::runningProgram()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

} // namespace kovra::platform
