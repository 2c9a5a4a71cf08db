// Log rotation: above the limit the file becomes its one older generation, replacing the one
// before; a file of exactly the limit, a missing file and a folder in its place stay as they are.
#include "app/shell/log_rotation.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, std::size_t size, char fill)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, fill);
}

TEST(LogRotation, RotatesOnlyAboveTheLimit)
{
    QTemporaryDir dir;
    const fs::path log = fs::path(dir.path().toStdString()) / "server.log";
    const fs::path older = log.string() + ".1";
    struct Case {
        const char* what;
        std::size_t size;
        bool rotated;
    };
    const Case cases[] = {
        { "9,000,000 bytes", 9'000'000, true },
        { "exactly the limit", 8'388'608, false },
        { "one byte over", 8'388'609, true },
        { "empty", 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(older, 5, 'o'); // an earlier older generation
        writeBytes(log, c.size, 'n');
        EXPECT_EQ(LogRotation::rotateIfLarge(log, LogRotation::kDefaultLimit), c.rotated);
        EXPECT_EQ(fs::exists(log), !c.rotated) << "the next writer starts a new file";
        EXPECT_EQ(fs::file_size(older), c.rotated ? c.size : 5u);
    }

    fs::remove(log);
    fs::remove(older);
    EXPECT_FALSE(LogRotation::rotateIfLarge(log, 0)) << "a missing file";
    EXPECT_FALSE(fs::exists(older));

    // An empty folder where the older generation goes is replaced; a log that is a folder stays.
    writeBytes(log, 10, 'n');
    fs::create_directory(older);
    EXPECT_TRUE(LogRotation::rotateIfLarge(log, 1));
    EXPECT_TRUE(fs::is_regular_file(older));
    fs::create_directory(log);
    EXPECT_FALSE(LogRotation::rotateIfLarge(log, 0));
    EXPECT_TRUE(fs::is_directory(log));
}

} // namespace
} // namespace kovra
