// Whole-file replacement: owner-only, folder made, a link in the way never followed.
#include "platform/atomic_file.h"
#include "support/temp_home.h"

#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kovra::platform {
namespace {

std::string readAll(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST(AtomicFile, ReplacesOwnerOnlyAndMakesTheFolder)
{
    test::TempHome home;
    const auto folder = std::filesystem::path(home.path().toStdString()) / "a" / "b";
    const auto path = folder / "f.json";
    ASSERT_TRUE(writeFileAtomically(path, "one"));
    ASSERT_TRUE(writeFileAtomically(path, "two"));
    EXPECT_EQ(readAll(path), "two");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Only the target remains: no temporary files are left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(AtomicFile, ALinkAtTheTargetIsReplacedNotFollowed)
{
    test::TempHome home;
    const auto root = std::filesystem::path(home.path().toStdString());
    const auto victim = root / "victim";
    ASSERT_TRUE(writeFileAtomically(victim, "keep"));
    std::filesystem::create_symlink(victim, root / "link");
    ASSERT_TRUE(writeFileAtomically(root / "link", "new"));
    EXPECT_EQ(readAll(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(root / "link"));
    EXPECT_FALSE(writeFileAtomically(root / "missing" / "", "x"));
}

} // namespace
} // namespace kovra::platform
