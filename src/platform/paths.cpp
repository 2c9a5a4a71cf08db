#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kovra::platform {

namespace {

constexpr const char* kAppFolder = "KovraDesktop";

std::filesystem::path privateFolder(const std::filesystem::path& folder)
{
    Paths::ensurePrivateFolder(folder);
    return folder;
}

// The home folder of this user id's password record.

std::optional<std::filesystem::path> recordHome()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

} // namespace

std::filesystem::path Paths::home()
{
    if (const char* value = std::getenv("HOME"); value && *value)
        return value;
    return recordHome().value_or("/");
}

std::filesystem::path Paths::accountHome()
{
    std::filesystem::path home = recordHome().value_or("");
    if (home.empty()) {
        const char* value = std::getenv("HOME");
        home = value && *value ? value : "/";
    }
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(home, error);
    return error || resolved.empty() ? home : resolved;
}

std::filesystem::path Paths::xdgBase(const char* variable, const char* fallback)
{
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return value;
    return home() / fallback;
}

std::filesystem::path Paths::applicationSupport()
{
    return privateFolder(xdgBase("XDG_DATA_HOME", ".local/share") / kAppFolder);
}

std::filesystem::path Paths::logs()
{
    return privateFolder(xdgBase("XDG_STATE_HOME", ".local/state") / kAppFolder / "Logs");
}

std::filesystem::path Paths::caches()
{
    return privateFolder(xdgBase("XDG_CACHE_HOME", ".cache") / kAppFolder);
}

std::filesystem::path Paths::config()
{
    return privateFolder(xdgBase("XDG_CONFIG_HOME", ".config") / kAppFolder);
}

std::filesystem::path Paths::sharedConfig()
{
    return xdgBase("XDG_CONFIG_HOME", ".config") / "kovramymac";
}

std::filesystem::path Paths::lanPairingFile()
{
    return sharedConfig() / "lan.json";
}

std::vector<std::string> Paths::carrySharedConfigFromHome()
{
    namespace fs = std::filesystem;
    std::vector<std::string> moved;
    const fs::path from = home() / ".config" / "kovramymac";
    const fs::path to = sharedConfig();
    std::error_code ec;
    if (fs::equivalent(from, to, ec) || !fs::is_directory(fs::symlink_status(from, ec)))
        return moved;
    for (const auto& entry : fs::directory_iterator(from, ec)) {
        // Plain files only: a link or a folder stays where it is.
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        const fs::path target = to / entry.path().filename();
        if (fs::exists(fs::symlink_status(target, ec)) || !ensurePrivateFolder(to))
            continue;
        fs::rename(entry.path(), target, ec);
        if (ec) { // another file system: copy owner-only, then remove the old one
            ec.clear();
            fs::copy_file(entry.path(), target, fs::copy_options::none, ec);
            if (ec)
                continue;
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
            fs::remove(entry.path(), ec);
        }
        moved.push_back(entry.path().filename().string());
    }
    return moved;
}

bool Paths::ensurePrivateFolder(const std::filesystem::path& folder)
{
    if (folder.empty())
        return false;
    struct stat info { };
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    // Parents first; each folder made here gets 0700 whatever the umask (mkdir applies it).
    const auto parent = folder.parent_path();
    if (parent != folder && !parent.empty())
        ensurePrivateFolder(parent);
    if (::mkdir(folder.c_str(), 0700) == 0)
        ::chmod(folder.c_str(), 0700); // an owner-stripping umask must not leave it unusable
    else if (errno != EEXIST)
        return false;
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace kovra::platform
