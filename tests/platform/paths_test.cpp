#include "platform/paths.h"
#include "support/temp_home.h"

#include <QDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kovra::platform::Paths;

namespace {

mode_t pathMode(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(PathsTest, MapsTheAppFoldersOntoTheXdgFolders)
{
    kovra::test::TempHome home;
    const std::filesystem::path root = home.path().toStdString();
    EXPECT_EQ(Paths::home(), root);
    // The test home's XDG folders are not HOME's defaults: each folder follows its variable.
    EXPECT_EQ(Paths::applicationSupport(), root / "xdg-data/KovraDesktop");
    EXPECT_EQ(Paths::logs(), root / "xdg-state/KovraDesktop/Logs");
    EXPECT_EQ(Paths::caches(), root / "xdg-cache/KovraDesktop");
    EXPECT_EQ(Paths::config(), root / "xdg-config/KovraDesktop");

    // A relative XDG value is not a base folder: the default under HOME applies.
    {
        ScopedEnv relative("XDG_STATE_HOME", "state");
        EXPECT_EQ(Paths::logs(), root / ".local/state/KovraDesktop/Logs");
    }
    // Unset, each is HOME's default.
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const char* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
        unset.push_back(std::make_unique<ScopedEnv>(name, ""));
        ::unsetenv(name);
    }
    EXPECT_EQ(Paths::applicationSupport(), root / ".local/share/KovraDesktop");
    EXPECT_EQ(Paths::caches(), root / ".cache/KovraDesktop");
    EXPECT_EQ(Paths::config(), root / ".config/KovraDesktop");
}

TEST(PathsTest, CreatesMissingFoldersOwnerOnlyOnAFreshAccount)
{
    kovra::test::TempHome home;
    const std::filesystem::path root = home.path().toStdString();
    // A fresh account: not even the XDG base folders exist yet, and the umask is permissive.
    ScopedEnv state("XDG_STATE_HOME", (root / "fresh/state").string());
    ScopedEnv cache("XDG_CACHE_HOME", (root / "fresh/cache").string());
    const mode_t previousMask = ::umask(0);
    const auto logs = Paths::logs();
    const auto caches = Paths::caches();
    ::umask(previousMask);

    for (const auto& folder : { root / "fresh", root / "fresh/state", root / "fresh/state/KovraDesktop", logs,
             root / "fresh/cache", caches }) {
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
        EXPECT_EQ(pathMode(folder), 0700u) << folder;
    }
}

TEST(PathsTest, LeavesExistingFoldersAsTheyAre)
{
    kovra::test::TempHome home;
    const std::filesystem::path root = home.path().toStdString();
    const auto folder = root / "xdg-cache/KovraDesktop";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0750);
    EXPECT_EQ(Paths::caches(), folder);
    EXPECT_EQ(pathMode(folder), 0750u);

    // Even an owner-stripping umask yields a usable folder.
    const mode_t previousMask = ::umask(0777);
    EXPECT_TRUE(Paths::ensurePrivateFolder(root / "masked/inner"));
    ::umask(previousMask);
    EXPECT_EQ(pathMode(root / "masked/inner"), 0700u);
    EXPECT_FALSE(Paths::ensurePrivateFolder({}));
}

// A test without a TempHome of its own still runs in the program's temporary home: the real
// account's settings are neither read nor written, and a TempHome gives that home back after it.
TEST(PathsTest, ATestProgramNeverUsesTheAccountsOwnHome)
{
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::filesystem::path real = account->pw_dir;
    const std::filesystem::path programHome = Paths::home();
    EXPECT_NE(programHome, real);
    EXPECT_EQ(programHome.parent_path(), std::filesystem::path(QDir::tempPath().toStdString()));
    for (const auto& folder :
        { Paths::config(), Paths::applicationSupport(), Paths::logs(), Paths::caches() }) {
        SCOPED_TRACE(folder.string());
        EXPECT_NE(folder.string().rfind(programHome.string() + "/", 0), std::string::npos);
    }
    {
        kovra::test::TempHome own;
        EXPECT_EQ(Paths::home(), std::filesystem::path(own.path().toStdString()));
    }
    EXPECT_EQ(Paths::home(), programHome);
    EXPECT_EQ(Paths::config(), programHome / "xdg-config/KovraDesktop");
}

// The account's home is its password record's, whatever $HOME says: the app's files follow $HOME
// (and the XDG folders), the question "is this copy installed for this person" does not.
TEST(PathsTest, TheAccountHomeIsTheRecordsWhereverHomePoints)
{
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(account->pw_dir, error);
    kovra::test::TempHome moved;
    EXPECT_EQ(Paths::home(), std::filesystem::path(moved.path().toStdString()));
    EXPECT_EQ(Paths::accountHome(), real);
}

TEST(PathsTest, TheSharedFilesFollowXdgConfigHomeAndAnOlderBuildsFilesMoveOnce)
{
    namespace fs = std::filesystem;
    kovra::test::TempHome home;
    const fs::path root = home.path().toStdString();
    EXPECT_EQ(Paths::sharedConfig(), root / "xdg-config/kovramymac");
    EXPECT_TRUE(Paths::carrySharedConfigFromHome().empty()) << "no older build's folder: nothing to move";

    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    const auto read = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path old = root / ".config/kovramymac";
    write(old / "lan.json", "old secret");
    write(old / "road-displays.json", "old screens");
    write(old / "elsewhere", "not ours");
    fs::create_symlink(old / "elsewhere", old / "user-quit");

    ScopedEnv config("XDG_CONFIG_HOME", (root / "xdg").string());
    const fs::path now = root / "xdg/kovramymac";
    EXPECT_EQ(Paths::sharedConfig(), now);
    ASSERT_TRUE(Paths::ensurePrivateFolder(now));
    write(now / "road-displays.json", "newer screens");

    auto moved = Paths::carrySharedConfigFromHome();
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, (std::vector<std::string> { "elsewhere", "lan.json" }));
    EXPECT_EQ(read(now / "lan.json"), "old secret");
    EXPECT_FALSE(fs::exists(old / "lan.json"));
    EXPECT_EQ(read(now / "road-displays.json"), "newer screens") << "a newer file is never replaced";
    EXPECT_EQ(read(old / "road-displays.json"), "old screens");
    EXPECT_FALSE(fs::exists(fs::symlink_status(now / "user-quit"))) << "a link is not followed or moved";
    EXPECT_EQ(pathMode(now), 0700u);
    EXPECT_TRUE(Paths::carrySharedConfigFromHome().empty()) << "once moved, a later start has nothing to do";
}
