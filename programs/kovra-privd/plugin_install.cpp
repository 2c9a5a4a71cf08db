#include "plugin_install.h"

#include "platform/code_signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::privd {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxBytes = 256ull << 20;
constexpr int kMaxDepth = 16;

const char* kSoundConfigText
    = "# Made by kovra-privd with the Kovra Mic plug-in: the \"Kovra Mic\" device at every start.\n"
      "pulse.cmd = [\n"
      "  { cmd = \"load-module\" args = \"module-null-sink sink_name=KovraMicrophoneDevice_UID "
      "sink_properties=device.description=Kovra\\\\ Mic\" flags = [ \"nofail\" ] }\n"
      "]\n";

struct Fd {
    int fd = -1;
    explicit Fd(int f)
        : fd(f)
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
};

// a followed by b (without GCC 12's false -Warray-bounds on literal + pointer).
std::string joined(std::string a, const char* b)
{
    a.append(b);
    return a;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct CopyState {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
};

// Copies the folder open at `from` into the (new, empty) folder open at `to`, refusing anything
// that is not a plain folder or a regular file with one name.
std::string copyTree(int from, int to, int depth, CopyState& state)
{
    if (depth > kMaxDepth)
        return "the bundle is nested too deep";
    const int listFd = ::dup(from);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return joined("cannot read a folder: ", std::strerror(errno));
    }
    std::unique_ptr<DIR, DirCloser> guard(dir);
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (++state.entries > kMaxEntries)
            return "the bundle has too many files";
        struct stat info { };
        if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return name + ": " + std::strerror(errno);
        if (S_ISDIR(info.st_mode)) {
            Fd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0 || ::mkdirat(to, name.c_str(), 0700) != 0)
                return name + ": " + std::strerror(errno);
            Fd made(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.fd < 0)
                return name + ": " + std::strerror(errno);
            if (auto error = copyTree(sub.fd, made.fd, depth + 1, state); !error.empty())
                return error;
            continue;
        }
        if (!S_ISREG(info.st_mode))
            return name + " is a link or a special file";
        Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened { };
        if (in.fd < 0 || ::fstat(in.fd, &opened) != 0)
            return name + ": " + std::strerror(errno);
        if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1)
            return name + " is a link or a special file";
        Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0)
            return name + ": " + std::strerror(errno);
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return name + ": " + std::strerror(errno);
            if (got == 0)
                break;
            state.bytes += static_cast<std::uint64_t>(got);
            if (state.bytes > kMaxBytes)
                return "the bundle is too large";
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(out.fd, buffer + done, static_cast<std::size_t>(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put < 0)
                    return name + ": " + std::strerror(errno);
                done += put;
            }
        }
        if (::fsync(out.fd) != 0)
            return name + ": " + std::strerror(errno);
    }
    return {};
}

// Root owns everything under `root` (which only root can write), mode 0755; links are never
// followed, and there are none in a staged copy.
bool ownAndMode(const fs::path& root)
{
    std::error_code error;
    auto set = [](const fs::path& path) {
        return ::lchown(path.c_str(), 0, 0) == 0 && ::fchmodat(AT_FDCWD, path.c_str(), 0755, 0) == 0;
    };
    if (!set(root))
        return false;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_symlink() || !set(it->path()))
            return false;
    }
    return !error;
}

} // namespace

bool bundleVerifies(const fs::path& bundle, const std::string& key)
{
    return platform::CodeSignature::checkBundle(bundle, kManifest, key).holds;
}

PluginInstaller::PluginInstaller(PluginSetup setup)
    : setup_(std::move(setup))
{
}

Answer PluginInstaller::install(const std::string& sourcePath)
{
    std::lock_guard lock(mutex_);
    Fd source(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sourcePath.empty() || sourcePath.front() != '/' || source.fd < 0)
        return { false, "no driver bundle at that path" };
    if (sourcePath.size() < 7 || sourcePath.compare(sourcePath.size() - 7, 7, ".driver") != 0)
        return { false, "not a .driver bundle" };

    std::error_code error;
    fs::create_directories(setup_.folder, error);
    // Root works in this folder only when no one else can plant anything in it.
    struct stat folder { };
    if (::lstat(setup_.folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0
        || (folder.st_mode & (S_IWGRP | S_IWOTH)))
        return { false,
            "could not stage the driver: " + setup_.folder.string() + " is not a folder only root writes" };
    fs::remove_all(staging(), error);
    if (::mkdir(staging().c_str(), 0700) != 0)
        return { false, joined("could not stage the driver: ", std::strerror(errno)) };
    Fd stage(::open(staging().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    CopyState state;
    std::string copyError = stage.fd < 0 ? std::strerror(errno) : copyTree(source.fd, stage.fd, 0, state);
    if (!copyError.empty()) {
        fs::remove_all(staging(), error);
        return { false, "could not stage the driver: " + copyError };
    }
    // What was copied is what is checked and installed: a source changed now changes nothing.
    if (!bundleVerifies(staging(), setup_.key)) {
        fs::remove_all(staging(), error);
        return { false, "that bundle is not signed by this team; refusing to install it as root" };
    }
    if (!ownAndMode(staging())) {
        fs::remove_all(staging(), error);
        return { false, std::string("could not stage the driver: cannot set its owner and modes") };
    }
    if (fs::exists(fs::symlink_status(installed(), error))) {
        // Swap the two, so the old bundle stays in place until the new one is.
        if (::renameat2(AT_FDCWD, staging().c_str(), AT_FDCWD, installed().c_str(), RENAME_EXCHANGE) != 0) {
            const std::string why = std::strerror(errno);
            fs::remove_all(staging(), error);
            return { false, "could not place the driver: " + why };
        }
        fs::remove_all(staging(), error);
    } else if (::rename(staging().c_str(), installed().c_str()) != 0) {
        const std::string why = std::strerror(errno);
        fs::remove_all(staging(), error);
        return { false, "could not place the driver: " + why };
    }
    if (!setup_.soundConfig.empty()) {
        fs::create_directories(setup_.soundConfig.parent_path(), error);
        const fs::path temporary = setup_.soundConfig.string() + ".incoming";
        fs::remove(temporary, error);
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << kSoundConfigText;
        }
        ::chmod(temporary.c_str(), 0644);
        if (::rename(temporary.c_str(), setup_.soundConfig.c_str()) != 0)
            return { true,
                "installed, but the sound server's configuration could not be placed. audio daemon not "
                "restarted (no "
                "audio server on Linux loads this plug-in)" };
    }
    return { true, "installed. audio daemon not restarted (no audio server on Linux loads this plug-in)" };
}

Answer PluginInstaller::uninstall()
{
    std::lock_guard lock(mutex_);
    std::error_code error;
    const bool configThere
        = !setup_.soundConfig.empty() && fs::exists(fs::symlink_status(setup_.soundConfig, error));
    if (!fs::exists(fs::symlink_status(installed(), error)) && !configThere)
        return { true, "nothing to remove" };
    fs::remove_all(installed(), error);
    if (error)
        return { false, "could not remove it: " + error.message() };
    if (configThere)
        fs::remove(setup_.soundConfig, error);
    return { true, "removed. audio daemon not restarted (no audio server on Linux loads this plug-in)" };
}

Answer PluginInstaller::status()
{
    std::lock_guard lock(mutex_);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(installed(), error)))
        return { false, "not installed" };
    if (!bundleVerifies(installed(), setup_.key))
        return { true,
            "installed, but its signature does NOT verify — install it again with kovra-mictool install" };
    if (!setup_.soundConfig.empty() && !fs::exists(setup_.soundConfig, error))
        return { true, "installed, signature valid; the sound server's configuration is missing" };
    return { true, "installed, signature valid" };
}

} // namespace kovra::privd
