#include "app/account/lan_auth.h"
#include "app/account/server_key_file.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

using kovra::LanAuth;
using kovra::ServerKeyFile;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

unsigned modeOf(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool holdsTemporaryFiles(const std::filesystem::path& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp")
            return true;
    return false;
}

struct KeyFileFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    std::vector<std::string> logged;
    ServerKeyFile::LogLine log = [this](const std::string& line) { logged.push_back(line); };
};

const std::string kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"; // 43 characters

TEST_F(KeyFileFixture, PlainSecretGoesThroughAnOwnerOnlyKeyFileWhateverTheUmask)
{
    for (const mode_t mask : { mode_t(022), mode_t(077), mode_t(0) }) {
        SCOPED_TRACE(mask);
        const mode_t previous = ::umask(mask);
        const auto file = root / ("fresh" + std::to_string(mask)) / "zadivur-keys-wifi.yaml";
        const auto inputs = ServerKeyFile::launchInputs("kovrakey", kSecret, file, { { "A", "1" } }, log);
        ::umask(previous);
        EXPECT_EQ(inputs.via, "key-file");
        EXPECT_EQ(inputs.arguments, (std::vector<std::string> { "--key-file", file.string() }));
        EXPECT_FALSE(inputs.environment.has_value());
        EXPECT_EQ(readFile(file), "kovrakey: \"" + kSecret + "\"\n");
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(modeOf(file.parent_path()), 0700u);
        EXPECT_FALSE(holdsTemporaryFiles(file.parent_path()));
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(KeyFileFixture, UnsafeKeysOrUnwritableFilesFallBackToTheEnvironment)
{
    std::ofstream(root / "blocker") << "a file where the folder should be";
    struct Case {
        const char* what;
        std::string key, secret;
        std::filesystem::path file;
        const char* line;
    };
    const Case cases[] = {
        { "padding", "kovrakey", kSecret + "=", root / "k.yaml", "not plain URL-safe base64" },
        { "plus", "kovrakey", "ab+cd", root / "k.yaml", "not plain URL-safe base64" },
        { "slash", "kovrakey", "ab/cd", root / "k.yaml", "not plain URL-safe base64" },
        { "empty secret", "kovrakey", "", root / "k.yaml", "not plain URL-safe base64" },
        { "empty key", "", kSecret, root / "k.yaml", "not plain URL-safe base64" },
        { "folder blocked by a file", "kovrakey", kSecret, root / "blocker" / "k.yaml",
            "could not write k.yaml (" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        const auto inputs = ServerKeyFile::launchInputs(c.key, c.secret, c.file, { { "A", "1" } }, log);
        EXPECT_EQ(inputs.via, "env");
        EXPECT_TRUE(inputs.arguments.empty());
        ASSERT_TRUE(inputs.environment.has_value());
        EXPECT_EQ(inputs.environment->at("A"), "1");
        EXPECT_EQ(inputs.environment->at("ZADIVUR_KEYS"), c.key + ": " + c.secret);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(c.line), std::string::npos) << logged[0];
        EXPECT_EQ(logged[0].find(kSecret), std::string::npos) << "the secret is never logged";
    }
}

TEST_F(KeyFileFixture, RewriteReplacesTheFileInsteadOfTruncatingIt)
{
    const auto file = root / "app" / "lan.json";
    ServerKeyFile::writePrivate("first", file);
    std::ifstream reader(file); // an open reader keeps seeing the old file
    ::chmod(file.c_str(), 0644);
    ServerKeyFile::writePrivate("second", file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "first");
    EXPECT_EQ(readFile(file), "second");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(holdsTemporaryFiles(file.parent_path()));
}

TEST_F(KeyFileFixture, LanSecretIsMadeOnceStoredPrivatelyAndMirroredOnlyOnChange)
{
    const kovra::platform::Defaults defaults(root / "config" / "KovraDesktop.ini");
    const auto mirror = root / ".config" / "kovramymac" / "lan.json";
    const std::string secret = LanAuth::secret(defaults, mirror, log);
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_TRUE(ServerKeyFile::isYAMLSafe(secret));
    EXPECT_EQ(LanAuth::secret(defaults, mirror, log), secret);
    EXPECT_EQ(defaults.string(LanAuth::kSecretKey), secret);
    EXPECT_EQ(modeOf(defaults.file()), 0600u) << "the settings hold the secret";

    const auto json = nlohmann::json::parse(readFile(mirror));
    EXPECT_EQ(json, (nlohmann::json { { "key", "kovrakey" }, { "secret", secret } }));
    EXPECT_EQ(modeOf(mirror), 0600u);

    // An unchanged mirror is left alone (same inode); a loosened one is written again.
    struct stat before {
    }, after {};
    ::stat(mirror.c_str(), &before);
    LanAuth::secret(defaults, mirror, log);
    ::stat(mirror.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    ::chmod(mirror.c_str(), 0644);
    LanAuth::secret(defaults, mirror, log);
    EXPECT_EQ(modeOf(mirror), 0600u);
    EXPECT_TRUE(logged.empty());

    // A second install (other settings) gets its own secret.
    const kovra::platform::Defaults other(root / "config2" / "KovraDesktop.ini");
    EXPECT_NE(LanAuth::secret(other, root / "other.json", log), secret);
}

} // namespace
