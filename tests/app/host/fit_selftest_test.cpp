// The fit self-test's options, and its whole cycle on the simulated display layer.
#include "app/host/fit_selftest.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(FitSelftest, Options)
{
    const auto ask = [](QStringList extra) { return FitSelftest::askedSize(QStringList { "app" } + extra); };
    using S = std::pair<int, int>;
    EXPECT_EQ(ask({ "--ask", "3840x2160" }), (S { 3840, 2160 }));
    EXPECT_EQ(ask({ "--ask", "3840xx2160" }), (S { 3840, 2160 }));
    EXPECT_EQ(ask({ "--ask", "3840X2160" }), (S { 3420, 2426 }));
    EXPECT_EQ(ask({ "--ask", "3840" }), (S { 3420, 2426 }));
    EXPECT_EQ(ask({ "--ask" }), (S { 3420, 2426 }));
    EXPECT_EQ(ask({}), (S { 3420, 2426 }));
    EXPECT_EQ(ask({ "--ask", "1280x800", "--ask", "640x480" }), (S { 1280, 800 })) << "the first one counts";
    EXPECT_EQ(FitSelftest::optionValue({ "app", "--out" }, "--out"), std::nullopt);
    EXPECT_EQ(FitSelftest::optionValue({ "app", "--out", "/x" }, "--out"), QString("/x"));
}

TEST(FitSelftest, CompletesItsCycleOnTheSimulatedLayer)
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/report.txt";
    testing::internal::CaptureStdout();
    const int code = FitSelftest::runCLI(
        { "app", "--fit-selftest", "--sim-displays", "--after-hostmode", "--out", out });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << printed;
    QFile report(out);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll().toStdString(), printed) << "the report holds exactly the printed lines";
    EXPECT_NE(printed.find("ON: panel mirrors 901 (want 901)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("OFF: separate desktops besides the screens: 0"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("FAIL"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("RESULT: PASS\n"));

    // No mirror to break: not measured at once, still with a report.
    testing::internal::CaptureStdout();
    EXPECT_EQ(FitSelftest::runCLI({ "app", "--sim-displays", "--extend-mirror", "--out", out }), 2);
    const std::string early = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        early.find("NOT MEASURED: --extend-mirror asked, but no screen is mirroring\nRESULT: NOT MEASURED\n"),
        std::string::npos)
        << early;
}

} // namespace
} // namespace kovra
