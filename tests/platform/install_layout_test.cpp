// The installed-copy rule: where a program counts as installed, by text and by file identity, and
// a build tree laid out like an install that still does not count.
#include "platform/install_layout.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

TEST(InstallLayout, TextRuleTable)
{
    struct Case {
        const char* path;
        const char* prefix; ///< empty: not installed
    };
    const Case cases[] = {
        { "/usr/bin/kovra-desktop", "/usr" },
        { "/usr/local/bin/kovra-desktop", "/usr/local" },
        { "/usr/libexec/kovra-privd", "/usr" },
        { "/usr/libexec/kovra-desktop/zadivur-server", "/usr" },
        { "/home/person/.local/bin/kovra-desktop", "/home/person/.local" },
        { "/opt/kovra/bin/kovra-desktop", "/opt/kovra" },
        { "/home/person/.local/opt/kovra/bin/kovra-desktop", "/home/person/.local/opt/kovra" },
        // Refused: build folders, staging and temporary copies, other folders and spellings.
        { "/home/person/src/kovra/build/programs/kovra-desktop/kovra-desktop", "" },
        { "/tmp/kovra-desktop", "" },
        { "/tmp/stage/usr/bin/kovra-desktop", "" },
        { "/home/person/.local/stage/usr/bin/kovra-desktop", "" },
        { "/usr/../home/person/kovra-desktop", "" },
        { "/usr/bin/../bin/kovra-desktop", "" },
        { "/usr//bin/kovra-desktop", "" },
        { "usr/bin/kovra-desktop", "" },
        { "/usr/bin/old/kovra-desktop", "" },
        { "/usr/lib/kovra-desktop", "" },
        { "/USR/bin/kovra-desktop", "" },
        { "/usr/Bin/kovra-desktop", "" },
        { "/opt/bin/kovra-desktop", "" },
        { "/opt/a/b/bin/kovra-desktop", "" },
        { "/home/other/.local/bin/kovra-desktop", "" },
        { "/home/person.local/bin/kovra-desktop", "" },
    };
    for (const Case& c : cases) {
        const auto prefix = InstallLayout::prefixOf(c.path, "/home/person");
        EXPECT_EQ(prefix.value_or("").string(), c.prefix) << c.path;
        EXPECT_EQ(InstallLayout::installed(c.path, "/home/person"), *c.prefix != 0) << c.path;
    }
    // A home that is no folder of its own gives no home prefix.
    for (const char* home : { "", "/", "relative/home", "/home/../etc" })
        EXPECT_FALSE(InstallLayout::installed(std::string(home) + "/.local/bin/kovra-desktop", home)) << home;
    // Against one given prefix only (the privileged helper's).
    const std::vector<fs::path> own { "/tmp/t/usr" };
    EXPECT_EQ(InstallLayout::prefixAmong("/tmp/t/usr/bin/kovra-mictool", own), fs::path("/tmp/t/usr"));
    EXPECT_FALSE(InstallLayout::prefixAmong("/usr/bin/kovra-mictool", own));
}

TEST(InstallLayout, RunningCopyOnDisk)
{
    QTemporaryDir dir;
    const fs::path root = fs::canonical(dir.path().toStdString());
    const fs::path home = root / "home";
    fs::create_directories(home / ".local/bin");
    std::ofstream(home / ".local/bin/kovra-desktop") << "";
    EXPECT_TRUE(InstallLayout::runningCopyInstalled(home / ".local/bin/kovra-desktop", home));

    // Reached through a link: the resolved place decides.
    fs::create_symlink(home / ".local", root / "linked");
    EXPECT_TRUE(InstallLayout::runningCopyInstalled(root / "linked/bin/kovra-desktop", home));
    EXPECT_FALSE(InstallLayout::prefixOf(root / "linked/bin/kovra-desktop", home)) << "text alone says no";
    EXPECT_TRUE(InstallLayout::installedOnDisk(root / "linked/bin/kovra-desktop", home)) << "same folder";
    EXPECT_FALSE(InstallLayout::installedOnDisk(root / "missing/bin/kovra-desktop", home));

    // A build tree whose output folder is laid out like an install.
    std::ofstream(home / ".local/CMakeCache.txt") << "";
    EXPECT_FALSE(InstallLayout::runningCopyInstalled(home / ".local/bin/kovra-desktop", home));

    // The running test program sits in the build folder.
    EXPECT_FALSE(InstallLayout::runningCopyInstalled(InstallLayout::runningProgram(), home));
    EXPECT_FALSE(InstallLayout::runningProgram().empty());
}

} // namespace
} // namespace kovra::platform
