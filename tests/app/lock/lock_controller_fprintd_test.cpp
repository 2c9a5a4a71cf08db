// The lock's fingerprint half on the reader it finds by itself: the real fprintd on a private bus
// with libfprint's virtual reader. Without an enrolled finger the lock says why and takes the
// password only; with one, another finger ends the read, the tick starts the next, and the
// enrolled finger releases the lock.
#include "lock_controller_fixture.h"
#include "support/private_fprintd.h"

#include <cstdlib>

namespace kovra {
namespace {

using test::PrivateFprintd;

class LockFingerprintTest : public test::LockControllerTest {
protected:
    void SetUp() override
    {
        if (const auto why = PrivateFprintd::missing())
            GTEST_SKIP() << *why;
        fprintd = std::make_unique<PrivateFprintd>(
            KOVRA_FAKE_POLKIT, fprintdHome.path().toStdString(), PrivateFprintd::Options {});
        ASSERT_TRUE(fprintd->ready()) << "the private bus, polkit's stand-in or fprintd did not start";
        setenv("KOVRA_FPRINTD_BUS", fprintd->address().c_str(), 1);
        LockControllerTest::SetUp();
    }
    // The controller's own reader, as the running program makes it.
    void adjust(KovraLockController::Dependencies& d) override { d.biometrics = nullptr; }
    void TearDown() override
    {
        if (controller)
            LockControllerTest::TearDown();
        unsetenv("KOVRA_FPRINTD_BUS");
        fprintd.reset();
    }
    size_t times(const std::string& text) const
    {
        return size_t(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    QTemporaryDir fprintdHome;
    std::unique_ptr<PrivateFprintd> fprintd;
};

TEST_F(LockFingerprintTest, TheEnrolledFingerReleasesTheLockAndAnotherOneDoesNot)
{
    // No finger enrolled yet: the cover offers the password alone and the log says why.
    controller->engage("the menu-bar menu", false, false);
    EXPECT_TRUE(logged("fingerprint reader not listening: no finger enrolled for this account (fprintd-enroll adds one)"));
    EXPECT_FALSE(covers.last.touchID);
    controller->release("next");

    ASSERT_EQ(fprintd->enroll("right-index-finger", "the-persons-finger"), std::nullopt);
    lines.clear();
    controller->engage("the menu-bar menu", false, false);
    EXPECT_TRUE(logged("fingerprint reader listening"));
    EXPECT_TRUE(covers.last.touchID) << "the cover shows no fingerprint hint";

    // Another finger ends the read; two seconds on, the tick starts the next one.
    ASSERT_TRUE(fprintd->touch("someone-elses-finger"));
    ASSERT_TRUE(test::pumpUntil([&] { return logged("fingerprint read ended: the finger did not match"); }));
    EXPECT_TRUE(controller->engaged());
    EXPECT_FALSE(covers.last.touchID);
    clock += 2.1;
    controller->tick();
    EXPECT_EQ(times("fingerprint reader listening"), 2u);
    EXPECT_TRUE(covers.last.touchID);

    ASSERT_TRUE(fprintd->touch("the-persons-finger"));
    ASSERT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }));
    EXPECT_TRUE(logged("unlocked at the computer with a fingerprint"));
}

} // namespace
} // namespace kovra
