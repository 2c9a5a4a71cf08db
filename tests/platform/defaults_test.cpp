#include "platform/defaults.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kovra::platform::Defaults;
using kovra::platform::Paths;

namespace {

struct stat statOf(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

std::string readFd(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    ::lseek(fd, 0, SEEK_SET);
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

} // namespace

TEST(DefaultsTest, StoresSecretsInAnOwnerOnlyFileInAnOwnerOnlyFolder)
{
    kovra::test::TempHome home;
    const mode_t previousMask = ::umask(022);
    const Defaults defaults = Defaults::standard();
    EXPECT_TRUE(defaults.setString("lan_secret_v1", "s3cr3t"));
    ::umask(previousMask);

    EXPECT_EQ(defaults.file(), Paths::config() / "KovraDesktop.ini");
    EXPECT_EQ(statOf(defaults.file()).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(defaults.file().parent_path()).st_mode & 07777, 0700u);
    EXPECT_EQ(Defaults::standard().string("lan_secret_v1"), "s3cr3t");

    // A file an older build left readable to others is made owner-only by the next write.
    ::chmod(defaults.file().c_str(), 0644);
    EXPECT_TRUE(defaults.setString("install_key_v1", "k"));
    EXPECT_EQ(statOf(defaults.file()).st_mode & 07777, 0600u);
}

TEST(DefaultsTest, ReplacesTheFileAtomicallyOnEveryWrite)
{
    kovra::test::TempHome home;
    const Defaults defaults = Defaults::standard();
    ASSERT_TRUE(defaults.setString("install_key_v1", "first"));
    const ino_t before = statOf(defaults.file()).st_ino;
    const int oldFile = ::open(defaults.file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFile, 0);
    const std::string oldText = readFd(oldFile);

    ASSERT_TRUE(defaults.setString("install_key_v1", "second"));
    // The old file was never rewritten in place: whoever had it open still reads it whole, and
    // the name now points at a new file holding the new value.
    EXPECT_EQ(readFd(oldFile), oldText);
    EXPECT_NE(statOf(defaults.file()).st_ino, before);
    EXPECT_EQ(statOf(defaults.file()).st_mode & 07777, 0600u);
    EXPECT_EQ(defaults.string("install_key_v1"), "second");
    ::close(oldFile);
    // No temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(defaults.file().parent_path()))
        EXPECT_TRUE(entry.path() == defaults.file() || entry.path().extension() == ".lock") << entry.path();
}

TEST(DefaultsTest, RoundTripsEachKindAndAnswersDefaultsForMissingKeys)
{
    kovra::test::TempHome home;
    const Defaults writer = Defaults::standard();
    ASSERT_TRUE(writer.setBool("autostart2", true));
    ASSERT_TRUE(writer.setBool("multi_device_lease", false));
    ASSERT_TRUE(writer.setInteger("appPresence", 2));
    ASSERT_TRUE(writer.setInteger("kmm.hostDeaf.lastRelaunchAsk", 1765870000123));
    ASSERT_TRUE(writer.setDouble("viewer.scale", 1.25));
    ASSERT_TRUE(writer.setString("pro_theme", "ocean"));
    ASSERT_TRUE(writer.setString("kmm.updateStatus", "a=b; [x] \"quoted\" \xc3\xa9\nsecond line"));
    ASSERT_TRUE(writer.setData("app_freq_v1", QByteArray("\x00\x01\xff{}", 5)));

    const Defaults reader = Defaults::standard(); // a separate instance reads what is on disk
    EXPECT_TRUE(reader.boolValue("autostart2"));
    EXPECT_FALSE(reader.boolValue("multi_device_lease"));
    EXPECT_TRUE(reader.contains("multi_device_lease"));
    EXPECT_EQ(reader.integer("appPresence"), 2);
    EXPECT_EQ(reader.integer("kmm.hostDeaf.lastRelaunchAsk"), 1765870000123);
    EXPECT_DOUBLE_EQ(reader.doubleValue("viewer.scale"), 1.25);
    EXPECT_EQ(reader.integer("viewer.scale"), 1);
    EXPECT_EQ(reader.string("pro_theme"), "ocean");
    EXPECT_EQ(reader.string("kmm.updateStatus"), "a=b; [x] \"quoted\" \xc3\xa9\nsecond line");
    EXPECT_EQ(reader.data("app_freq_v1"), QByteArray("\x00\x01\xff{}", 5));

    EXPECT_FALSE(reader.contains("never.set"));
    EXPECT_FALSE(reader.boolValue("never.set"));
    EXPECT_EQ(reader.integer("never.set"), 0);
    EXPECT_EQ(reader.doubleValue("never.set"), 0.0);
    EXPECT_EQ(reader.string("never.set"), std::nullopt);
    EXPECT_EQ(reader.integer("pro_theme"), 0); // not a number

    ASSERT_TRUE(writer.remove("pro_theme"));
    EXPECT_FALSE(reader.contains("pro_theme"));
}

TEST(DefaultsTest, SuitesAreSeparateFilesWithCheckedNames)
{
    kovra::test::TempHome home;
    const Defaults suite = Defaults::suite("com.morvith.kovramymac.mac");
    EXPECT_EQ(suite.file(), Paths::config() / "com.morvith.kovramymac.mac.ini");
    ASSERT_TRUE(suite.setBool("carried", true));
    EXPECT_FALSE(Defaults::standard().contains("carried"));
    for (const char* bad : { "", ".", "..", "../escape", "a/b" })
        EXPECT_THROW(Defaults::suite(bad), std::invalid_argument) << bad;
    EXPECT_THROW(Defaults::suite(std::string_view("a\0b", 3)), std::invalid_argument);
}

TEST(DefaultsTest, WritersOnSeveralThreadsLoseNothing)
{
    kovra::test::TempHome home;
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const Defaults defaults = Defaults::standard();
            for (int k = 0; k < kKeys; ++k)
                defaults.setInteger("t" + std::to_string(t) + ".k" + std::to_string(k), t * 1000 + k);
        });
    }
    for (auto& thread : threads)
        thread.join();
    const Defaults reader = Defaults::standard();
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(reader.integer("t" + std::to_string(t) + ".k" + std::to_string(k)), t * 1000 + k);
}

TEST(DefaultsTest, ReportsAFileItCannotWrite)
{
    kovra::test::TempHome home;
    // A folder where the file should be: no write can succeed, even as root.
    const auto blocked = Paths::config() / "blocked.ini";
    std::filesystem::create_directories(blocked);
    EXPECT_FALSE(Defaults(blocked).setBool("autostart2", true));
    EXPECT_FALSE(Defaults(blocked).contains("autostart2"));
}

// Keys made from ids and names may hold "/", "\" or "%": each stays one key of its own, never a
// group, and keys that differ only in those characters stay apart.
TEST(DefaultsTest, KeysWithSlashesBackslashesAndPercentsStayWhole)
{
    kovra::test::TempHome home;
    const Defaults writer = Defaults::standard();
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "winstate_room/a", "slash" },
        { "winstate_room", "plain" },
        { "winstate_room\\a", "backslash" },
        { "winstate_room%2Fa", "percent text" },
        { "winstate_/", "lone slash" },
    };
    for (const auto& [key, value] : cases)
        ASSERT_TRUE(writer.setString(key, value)) << key;
    const Defaults reader = Defaults::standard();
    for (const auto& [key, value] : cases)
        EXPECT_EQ(reader.string(key), value) << key;
    EXPECT_FALSE(reader.contains("winstate_room/a/b"));
    ASSERT_TRUE(writer.remove("winstate_room/a"));
    EXPECT_FALSE(reader.contains("winstate_room/a"));
    EXPECT_EQ(reader.string("winstate_room"), "plain");
}

// QSettings' lock file is made empty, then locked (flock), then given its maker's pid. Only one a
// maker left unfinished (empty, held by no process, past the moment a live maker locks it) is
// removed; anything a live maker could still be making, or that names its holder, stays.
TEST(DefaultsTest, ClearsOnlyALockFileItsMakerLeftUnfinished)
{
    kovra::test::TempHome home;
    const Defaults defaults = Defaults::standard();
    ASSERT_TRUE(defaults.setBool("made", true));
    const std::filesystem::path lock = defaults.file().string() + ".lock";
    const std::filesystem::path elsewhere = Paths::config() / "elsewhere";
    struct Case {
        const char* what;
        std::string contents;
        bool held; // a process holds the file's flock
        bool old; // made before the grace a live maker has to lock it
        bool link; // the name is a symbolic link to such a file
        bool removed;
    };
    const Case cases[] = {
        { "empty, held by no one, old: its maker is gone", "", false, true, false, true },
        { "empty but held: its maker lives (stopped before writing its pid)", "", true, true, false, false },
        { "empty, just made: a live maker may be about to lock it", "", false, false, false, false },
        { "names its holder: QSettings' own rule judges it", "4242\nkovra-desktop\nhost\n", false, true, false,
            false },
        { "a symbolic link is never followed", "", false, true, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path target = c.link ? elsewhere : lock;
        {
            std::ofstream out(target, std::ios::trunc);
            out << c.contents;
        }
        if (c.link)
            std::filesystem::create_symlink(elsewhere, lock);
        if (c.old) {
            timespec times[2] {};
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 2 * std::chrono::duration_cast<std::chrono::seconds>(Defaults::abandonedLockAge).count();
            times[1] = times[0];
            ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        }
        const int holder = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.held) {
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(Defaults::clearAbandonedLock(defaults.file()), c.removed);
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(lock)), !c.removed);
        ::close(holder);
        std::filesystem::remove(lock);
        std::filesystem::remove(elsewhere);
    }
    EXPECT_FALSE(Defaults::clearAbandonedLock(defaults.file())); // none there
    EXPECT_TRUE(Defaults::standard().boolValue("made"));
}
