// The password check through the real PAM library, with a "kovra-lock" service in a private
// folder whose module (pam_matrix) checks a test password file; the machine's own PAM set-up is
// never read.
#include "kovra_build_paths.h"
#include "platform/password_check.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace kovra::platform {
namespace {

constexpr const char* matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

std::string me()
{
    const passwd* p = getpwuid(getuid());
    return p ? p->pw_name : "";
}

class PasswordCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(matrix, R_OK) != 0)
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
        folder = dir.path().toStdString();
        const auto passdb = folder / "passdb";
        std::ofstream(passdb) << me() << ":right horse:kovra-lock\n";
        std::ofstream(folder / "kovra-lock")
            << "auth required " << matrix << " passdb=" << passdb.string() << "\n"
            << "account required " << matrix << " passdb=" << passdb.string() << "\n";
        setup.configFolder = folder;
    }

    QTemporaryDir dir;
    std::filesystem::path folder;
    PasswordCheckSetup setup;
};

TEST_F(PasswordCheckTest, AcceptsOnlyTheAccountPasswordAndWipesEveryInput)
{
    struct Case {
        std::string password;
        bool ok;
    };
    const Case cases[] = { { "right horse", true }, { "right hors", false }, { "Right horse", false },
        { "right horse ", false }, { "", false } };
    for (const auto& c : cases) {
        std::string pw = c.password;
        EXPECT_EQ(PasswordCheck::verify(pw, setup), c.ok) << "'" << c.password << "'";
        EXPECT_TRUE(pw.empty()) << "the caller's copy is wiped";
    }
}

TEST_F(PasswordCheckTest, AZeroByteIsRefusedRatherThanCuttingThePasswordShort)
{
    // PAM takes a C string: "right horse" followed by a zero byte and more must not pass as
    // "right horse", whether the bytes come as text or as secret bytes.
    std::string pw("right horse\0more", 16);
    EXPECT_FALSE(PasswordCheck::verify(pw, setup));
    const std::string raw("right horse\0more", 16);
    EXPECT_FALSE(PasswordCheck::verify(SecretBytes::copyOf(raw.data(), raw.size()), setup));
    EXPECT_TRUE(PasswordCheck::verify(SecretBytes::copyOf("right horse", 11), setup));
}

TEST_F(PasswordCheckTest, NeverFallsBackToTheSystemsOtherService)
{
    PasswordCheckSetup missing;
    missing.configFolder = folder / "nowhere";
    EXPECT_FALSE(PasswordCheck::serviceFolder(missing));
    std::string pw = "right horse";
    EXPECT_FALSE(PasswordCheck::verify(pw, missing));
    PasswordCheckSetup traversal = setup;
    traversal.service = "../kovra-lock";
    EXPECT_FALSE(PasswordCheck::serviceFolder(traversal));
}

TEST(PasswordCheckWipe, OverwritesTheWholeBufferIncludingWhatAMoveLeftBehind)
{
    std::string secret = "short secret"; // in the string's own small buffer
    std::string moved = std::move(secret);
    const char* buffer = secret.data();
    const size_t capacity = secret.capacity();
    PasswordCheck::wipe(secret);
    EXPECT_TRUE(secret.empty());
    for (size_t i = 0; i < capacity; ++i)
        EXPECT_EQ(buffer[i], '\0') << "byte " << i;
    std::string longer(100, 'x');
    PasswordCheck::wipe(longer);
    EXPECT_TRUE(longer.empty());
    EXPECT_EQ(moved, "short secret");
}

TEST(PasswordCheckService, TheShippedServiceFileHoldsPamUnixOnly)
{
    std::ifstream in(std::filesystem::path(KOVRA_SOURCE_SHARE_DIR) / "pam" / "kovra-lock");
    ASSERT_TRUE(in);
    int rules = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ++rules;
        EXPECT_NE(line.find("pam_unix.so"), std::string::npos) << line;
        EXPECT_EQ(line.find("include"), std::string::npos) << line;
        EXPECT_EQ(line.find("@"), std::string::npos) << line;
    }
    EXPECT_EQ(rules, 2);
}

} // namespace
} // namespace kovra::platform
