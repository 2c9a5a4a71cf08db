// Remote unlock on the road the host installs: kovra-desktop on Xvfb with its own media server,
// the stand-in logind on a private bus and the "kovra-lock" PAM service from a test folder
// (pam_matrix); a scripted viewer holding the floor seals its password and sends "unlock".
#include "host_role_fixture.h"
#include "support/locked_session.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <fstream>
#include <pwd.h>

namespace host_role {
namespace {

class RemoteUnlockHostTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new QTemporaryDir;
        bus_ = new QProcess;
        logind_ = new QProcess;
        address_ = kovra::test::startLockedSessionBus(*bus_, *logind_, logindReady_);
        kovra::test::writeKovraLockPamService(folder_->path().toStdString(), "right horse");
        hostExtraEnv_ = { { QStringLiteral("KOVRA_LOGIND_BUS"), address_ },
            { QStringLiteral("KOVRA_PAM_SERVICE_DIR"), folder_->path() } };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.clear();
        kovra::test::endLockedSessionBus(bus_, logind_);
        delete folder_;
    }

    // A call to the stand-in logind, as the session's own locker or the test's switch.
    static bool callLogind(const QString& member, const QVariant& argument)
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("remote-unlock-test"));
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            member);
        call << argument;
        return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

    // The messages of one type that arrived after the first `skip` of them.
    std::vector<nlohmann::json> after(const std::string& type, size_t skip) const
    {
        auto all = received(*viewer_, type);
        return std::vector<nlohmann::json>(all.begin() + std::min(skip, all.size()), all.end());
    }

    nlohmann::json unlockAnswer(const std::string& password)
    {
        const size_t before = received(*viewer_, "unlockResult").size();
        await(viewer_->sendUnlock(password, hostSecret().value_or("")), 10s);
        // Typing and settling take up to 8 s twice on a locker that does not honour the unlock.
        EXPECT_TRUE(pumpUntil([&] { return !after("unlockResult", before).empty(); }, 40s)) << hostOutput();
        const auto answers = after("unlockResult", before);
        return answers.empty() ? nlohmann::json::object() : answers.front();
    }

    // Locks the session at the stand-in and waits for the "hoststate" that says so; prints how
    // long the signal took to reach the viewer.
    void lockAndSeeIt()
    {
        const size_t before = received(*viewer_, "hoststate").size();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(callLogind(QStringLiteral("LockSession"), QStringLiteral("c1")));
        std::optional<std::chrono::steady_clock::time_point> seen;
        ASSERT_TRUE(pumpUntil(
            [&] {
                size_t index = 0;
                for (const auto& m : viewer_->messages()) {
                    if (m.type != "hoststate" || index++ < before)
                        continue;
                    if (nlohmann::json::parse(m.data, nullptr, false).value("state", "") == "locked")
                        seen = m.at;
                }
                return seen.has_value();
            },
            20s))
            << hostOutput();
        std::fprintf(stderr, "lock to \"hoststate\" at the viewer: %lld ms\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*seen - asked).count()));
    }

    size_t lockedStatesSince(size_t skip) const
    {
        size_t n = 0;
        for (const auto& state : after("hoststate", skip))
            n += state.value("state", "") == "locked" ? 1 : 0;
        return n;
    }

    inline static QTemporaryDir* folder_ = nullptr;
    inline static QProcess* bus_ = nullptr;
    inline static QProcess* logind_ = nullptr;
    inline static QString address_;
    inline static bool logindReady_ = false;
};

TEST_F(RemoteUnlockHostTest, TheFloorHoldersPasswordUnlocksAndEveryOtherAnswerSaysWhy)
{
    if (access(kovra::test::kPamMatrix, R_OK) != 0)
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    ASSERT_TRUE(logindReady_) << "dbus-daemon or the stand-in logind did not start";
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();

    // Keys the viewer types are not a person at this computer: the idle time does not drop.
    for (int i = 0; i < 3; ++i) {
        for (const bool down : { true, false })
            send(*viewer_, { { "t", "key" }, { "code", 0 }, { "down", down }, { "flags", 0 } });
    }
    const size_t statesBefore = received(*viewer_, "hoststate").size();
    lockAndSeeIt();
    const auto lockedStates = after("hoststate", statesBefore);
    ASSERT_FALSE(lockedStates.empty());
    const auto& locked = lockedStates.back();
    EXPECT_EQ(locked.value("capturable", true), false);
    EXPECT_EQ(locked.value("headline", ""), "Your computer is locked.");
    if (locked.contains("idleSeconds")) {
        EXPECT_GE(locked["idleSeconds"].get<long long>(), 2) << "the viewer's own typing counted as a person";
    }

    pumpUntil([] { return false; }, 2500ms); // a poll or two: a change is told once, not at each
    EXPECT_EQ(lockedStatesSince(statesBefore), 1u) << "one change, one \"hoststate\"";
    const size_t statesBeforeUnlock = received(*viewer_, "hoststate").size();
    const auto unlocked = unlockAnswer("right horse");
    EXPECT_EQ(unlocked.value("code", ""), "unlocked") << hostOutput();
    EXPECT_EQ(unlocked.value("ok", false), true);
    EXPECT_EQ(unlocked.value("message", ""),
        "Your computer is unlocked. It locks again 10 minutes after you leave Kovra.");
    EXPECT_EQ(unlocked.value("to", ""), identityOf(*viewer_));
    EXPECT_FALSE(unlocked.contains("retryAfter"));
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (const auto& state : after("hoststate", statesBeforeUnlock)) {
                if (state.value("state", "") == "active")
                    return true;
            }
            return false;
        },
        10s))
        << "a fresh host state follows the unlock";
    EXPECT_NE(hostOutput().find("unlock[lan]: attempt from " + identityOf(*viewer_)
                  + " -> unlocked (hoststate locked -> active"),
        std::string::npos)
        << hostOutput();
    EXPECT_EQ(hostOutput().find("right horse"), std::string::npos) << "the password reached the log";

    lockAndSeeIt();
    const auto wrong = unlockAnswer("wrong horse");
    EXPECT_EQ(wrong.value("code", ""), "wrong_password");
    EXPECT_EQ(wrong.value("message", ""), "Your computer did not accept that password.");

    ASSERT_TRUE(callLogind(QStringLiteral("SetUnlockMode"), QStringLiteral("silent")));
    const auto ignored = unlockAnswer("right horse");
    EXPECT_EQ(ignored.value("code", ""), "typed_still_locked");
    EXPECT_EQ(ignored.value("ok", true), false);
    EXPECT_NE(hostOutput().find("(typed twice; the first did not take)"), std::string::npos);
}

// logind goes away under the running host: it can no longer tell whether its session is the
// console's, so it says "unknown" to the viewers and to the unlock verb, never "active".
TEST_F(RemoteUnlockHostTest, WithoutLogindTheHostSaysItsStateIsUnknown)
{
    ASSERT_TRUE(logindReady_) << "dbus-daemon or the stand-in logind did not start";
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    logind_->kill();
    ASSERT_TRUE(logind_->waitForFinished(5000));
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto states = received(*viewer_, "hoststate");
            return !states.empty() && states.back().value("state", "") == "unknown";
        },
        20s))
        << hostOutput();
    const auto answer = unlockAnswer("right horse");
    EXPECT_EQ(answer.value("code", ""), "not_locked") << hostOutput();
    EXPECT_NE(hostOutput().find(" -> not_locked (hoststate unknown -> unknown"), std::string::npos)
        << hostOutput();
}

} // namespace
} // namespace host_role
