// Fingerprint reads through the real fprintd on a private bus, its reader libfprint's virtual one:
// why no read can start (no fprintd, no reader, no finger), an enrolled finger matching and another
// not, each read letting the reader go, and a cancelled read's reply never coming.
#include "platform/linux/fprintd_biometrics.h"
#include "support/private_fprintd.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra::platform {
namespace {

using test::PrivateFprintd;

class FprintdBiometricsTest : public ::testing::Test {
protected:
    void start(PrivateFprintd::Options options = {})
    {
        if (const auto why = PrivateFprintd::missing())
            GTEST_SKIP() << *why;
        const std::filesystem::path folder = dir_.path().toStdString() + "/" + std::to_string(++started_);
        std::filesystem::create_directories(folder);
        fprintd_ = std::make_unique<PrivateFprintd>(KOVRA_FAKE_POLKIT, folder, options);
        ASSERT_TRUE(fprintd_->ready()) << "the private bus, polkit's stand-in or fprintd did not start";
        setenv("KOVRA_FPRINTD_BUS", fprintd_->address().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KOVRA_FPRINTD_BUS");
        fprintd_.reset();
    }

    struct Read {
        std::optional<bool> ok;
        std::string error;
    };
    // Starts a read whose reply lands in `into`.
    static uint64_t listen(FprintdBiometrics& reader, Read& into, std::string* whyNot = nullptr)
    {
        return reader.start(
            "unlock Kovra Lock",
            [&into](bool ok, const std::string& error) {
                into.ok = ok;
                into.error = error;
            },
            whyNot);
    }

    QTemporaryDir dir_;
    int started_ = 0;
    std::unique_ptr<PrivateFprintd> fprintd_;
};

TEST_F(FprintdBiometricsTest, NoReadStartsWithoutFprintdAReaderOrAnEnrolledFinger)
{
    struct Case {
        const char* what;
        PrivateFprintd::Options options;
        const char* why;
    };
    const Case cases[] = {
        { "no fprintd on the bus", { .fprintd = false }, "fprintd is not running" },
        { "fprintd without a reader", { .reader = false }, "no fingerprint reader" },
        { "a reader without a finger", {}, "no finger enrolled for this account (fprintd-enroll adds one)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fprintd_.reset();
        start(c.options);
        if (IsSkipped() || HasFatalFailure())
            return;
        FprintdBiometrics reader;
        EXPECT_EQ(reader.unavailable(), std::optional<std::string>(c.why));
        std::string whyNot;
        Read read;
        EXPECT_EQ(listen(reader, read, &whyNot), 0u);
        EXPECT_EQ(whyNot, c.why);
    }
}

TEST_F(FprintdBiometricsTest, AnEnrolledFingerMatchesAnotherDoesNotAndEachReadLetsTheReaderGo)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(fprintd_->enroll("right-index-finger", "the-persons-finger"), std::nullopt);
    FprintdBiometrics reader;
    EXPECT_EQ(reader.unavailable(), std::nullopt);

    // Another finger: the read ends without a match.
    Read first;
    std::string whyNot;
    ASSERT_NE(listen(reader, first, &whyNot), 0u) << whyNot;
    ASSERT_TRUE(fprintd_->touch("someone-elses-finger"));
    ASSERT_TRUE(test::pumpUntil([&] { return first.ok.has_value(); }));
    EXPECT_FALSE(*first.ok);
    EXPECT_EQ(first.error, "the finger did not match");

    // The reader was let go, so the next read claims it again; the enrolled finger matches.
    Read second;
    ASSERT_NE(listen(reader, second, &whyNot), 0u) << whyNot;
    ASSERT_TRUE(fprintd_->touch("the-persons-finger"));
    ASSERT_TRUE(test::pumpUntil([&] { return second.ok.has_value(); }));
    EXPECT_TRUE(*second.ok);
    EXPECT_EQ(second.error, "");
}

TEST_F(FprintdBiometricsTest, ACancelledReadNeverRepliesAndTheNextOneGetsTheFinger)
{
    start();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(fprintd_->enroll("left-thumb", "the-persons-thumb"), std::nullopt);
    FprintdBiometrics reader;
    Read cancelled, next;
    std::string whyNot;
    const uint64_t first = listen(reader, cancelled, &whyNot);
    ASSERT_NE(first, 0u) << whyNot;
    reader.cancel(first);
    // Another client could claim the reader now; this one's next read does.
    ASSERT_NE(listen(reader, next, &whyNot), 0u) << whyNot;
    ASSERT_TRUE(fprintd_->touch("the-persons-thumb"));
    ASSERT_TRUE(test::pumpUntil([&] { return next.ok.has_value(); }));
    EXPECT_TRUE(*next.ok);
    EXPECT_FALSE(cancelled.ok.has_value());
}

} // namespace
} // namespace kovra::platform
