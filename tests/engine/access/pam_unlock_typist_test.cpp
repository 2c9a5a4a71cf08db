// The unlock road this host installs, against the real PAM library (a private "kovra-lock"
// service whose pam_matrix checks a test password file) and the stand-in logind on a private
// bus: what each password and each locker gives.
#include "engine/access/pam_unlock_typist.h"
#include "kovra_build_paths.h"
#include "support/async_wait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace kovra {
namespace {

using O = RFBUnlock::Outcome;
using platform::SecretBytes;
constexpr const char* matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

SecretBytes bytes(std::string_view text)
{
    return SecretBytes::copyOf(text.data(), text.size());
}

class PamUnlockTypistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(matrix, R_OK) != 0)
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
        const std::filesystem::path folder = dir.path().toStdString();
        const passwd* me = getpwuid(getuid());
        std::ofstream(folder / "passdb") << (me ? me->pw_name : "") << ":right horse:kovra-lock\n";
        std::ofstream(folder / "kovra-lock")
            << "auth required " << matrix << " passdb=" << (folder / "passdb").string()
            << "\naccount required " << matrix << " passdb=" << (folder / "passdb").string() << "\n";
        parts.setup.configFolder = folder;
        bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
        if (!bus.waitForStarted(5000)
            || !test::pumpUntil([&] { return bus.canReadLine(); }, std::chrono::seconds(5)))
            GTEST_SKIP() << "dbus-daemon did not start";
        address = QString::fromUtf8(bus.readLine()).trimmed().toStdString();
        parts.locker = [this] { return platform::createScreenLocker(address); };
    }
    void TearDown() override
    {
        for (QProcess* p : { &logind, &bus }) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
    bool startLogind(const QString& unlockMode)
    {
        logind.start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH),
            { QStringLiteral("--bus"), QString::fromStdString(address), QStringLiteral("--unlock-mode"),
                unlockMode });
        QByteArray out;
        if (!logind.waitForStarted(5000) || !test::pumpUntil([&] {
                out += logind.readAll();
                return out.contains("ready");
            }))
            return false;
        return platform::createScreenLocker(address)->lockNow(std::chrono::seconds(3)).engaged;
    }
    std::optional<bool> locked() { return platform::createScreenLocker(address)->isLocked(); }

    QTemporaryDir dir;
    QProcess bus, logind;
    std::string address;
    PamUnlockTypist::Parts parts;
};

TEST_F(PamUnlockTypistTest, OnlyTheAccountPasswordAsksLogindAndOnlyAnHonouringLockerUnlocks)
{
    struct Case {
        const char* what;
        QString mode;
        std::string password;
        O outcome;
        std::string note;
        bool lockedAfter;
    };
    const Case cases[] = {
        { "the right password", "confirm", "right horse", O::typed,
            "checked the password with PAM and asked logind to unlock the session", false },
        { "a wrong one", "confirm", "right hors", O::wrongPassword, "PAM refused the password", true },
        { "a zero byte inside", "confirm", std::string("right horse\0x", 13), O::badPassword,
            "password empty or holds a character that cannot be handed over", true },
        { "a locker that ignores the unlock", "silent", "right horse", O::typed, "", true },
        { "logind refuses", "refuse", "right horse", O::failed,
            "no logind to unlock the session: refused: refused by the test", true },
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(startLogind(c.mode)) << c.what;
        const auto result = PamUnlockTypist::run(parts, bytes(c.password), [] { return true; });
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        if (!c.note.empty()) {
            EXPECT_EQ(result.note, c.note) << c.what;
        }
        EXPECT_FALSE(result.session) << c.what;
        EXPECT_EQ(locked(), c.lockedAfter) << c.what;
        logind.kill();
        logind.waitForFinished(3000);
    }
}

TEST_F(PamUnlockTypistTest, AMissingServiceOrLogindFailsSayingWhich)
{
    auto noService = parts;
    noService.setup.configFolder = std::filesystem::path(dir.path().toStdString()) / "nowhere";
    const auto a = PamUnlockTypist::run(noService, bytes("right horse"), {});
    EXPECT_EQ(a.outcome, O::failed);
    EXPECT_EQ(a.note, "no PAM service \"kovra-lock\" to check the password with");
    const auto b = PamUnlockTypist::run(parts, bytes("right horse"), {}); // the bus has no logind
    EXPECT_EQ(b.outcome, O::failed);
    EXPECT_EQ(b.note, "no logind to unlock the session: no logind session for this user");
}

} // namespace
} // namespace kovra
