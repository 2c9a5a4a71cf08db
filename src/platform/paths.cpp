#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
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

} // namespace

std::filesystem::path Paths::home()
{
    if (const char* value = std::getenv("HOME"); value && *value)
        return value;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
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
