// The relaunch countdown with a real viewer room: kovra-desktop installed into ~/.local/opt of the
// test's home hosts its screen through its own media server, a scripted viewer watches it, and the
// cloud stand-in then publishes a newer signed release. The host holds the build behind its viewer,
// counts down to it out loud on the control channel ("hostUpdate"), withdraws the count when a
// setting says a viewer holds it, counts again and installs at zero; the new copy comes back.
#include "host_role_fixture.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "support/process_tree.h"
#include "support/signed_release.h"

#include <csignal>
#include <filesystem>
#include <fstream>

namespace host_role {
namespace {

namespace fs = std::filesystem;
using kovra::test::runningFrom;

kovra::platform::ProcessResult tool(const std::string& program, const std::vector<std::string>& arguments)
{
    kovra::platform::ProcessSpec job;
    job.program = program;
    job.arguments = arguments;
    job.combineOutput = true;
    return kovra::platform::runProcess(job, std::chrono::seconds(300));
}

std::string fileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostUpdateCountdownTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        // Before the host starts, inside the suite's home: the installed copy, a signed newer
        // release (not yet published), the test key and a session bus of the suite's own.
        prepareDisplay_ = [](const std::string&) { prepareInstall(); };
        HostRoleTest::SetUpTestSuite();
    }

    static void prepareInstall()
    {
        const fs::path root = home_->path().toStdString();
        installed_ = root / ".local/opt/kovra-desktop";
        for (const char* part : { "/programs/kovra-desktop", "/standins/zadivur-server" }) {
            const auto done = tool("cmake",
                { "--install", std::string(KOVRA_BUILD_DIR) + part, "--prefix", installed_, "--strip" });
            if (!done.status.succeeded())
                prepareFailure_ += done.standardOutput;
        }
        const auto key = kovra::test::update::makeKey(root / "keys", "maker");
        releases_ = root / "releases";
        const std::string base = "http://127.0.0.1:" + std::to_string(cloud_->port());
        feedEntry_
            = kovra::test::update::signUpdate(key, installed_, releases_, base + "/updates", "9.1.0", "2");
        if (!feedEntry_.is_object())
            prepareFailure_ += "the release could not be signed";

        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("cloud.updateFeedBase", base);
        settings.setString("update.testPublicKey", key.publicHex);

        const auto bus = tool("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
        if (bus.status.succeeded()) {
            busAddress_ = bus.standardOutput.substr(0, bus.standardOutput.find('\n'));
            busPid_ = std::stoi(bus.standardOutput.substr(bus.standardOutput.find('\n') + 1));
            hostExtraEnv_[QStringLiteral("DBUS_SESSION_BUS_ADDRESS")] = QString::fromStdString(busAddress_);
        } else {
            prepareFailure_ += bus.standardOutput;
        }
        hostProgram_ = QString::fromStdString((installed_ / "bin/kovra-desktop").string());
    }

    static void TearDownTestSuite()
    {
        for (const pid_t copy : runningFrom(installed_ / "bin/kovra-desktop"))
            ::kill(copy, SIGTERM);
        pumpUntil([] { return runningFrom(installed_ / "bin/kovra-desktop").empty(); }, 20s);
        if (busPid_ > 0)
            ::kill(busPid_, SIGTERM);
        prepareDisplay_ = nullptr;
        hostExtraEnv_.clear();
        hostProgram_.clear();
        HostRoleTest::TearDownTestSuite();
    }

    // The "in" values of the viewer's "hostUpdate" messages, in order.
    std::vector<int> heard() const
    {
        std::vector<int> out;
        for (const auto& m : received(*viewer_, "hostUpdate")) {
            EXPECT_EQ(m.value("v", ""), "9.1.0") << m.dump();
            out.push_back(m.value("in", -1));
        }
        return out;
    }
    static bool hostSaid(const std::string& text) { return hostOutput().find(text) != std::string::npos; }

    inline static fs::path installed_, releases_;
    inline static nlohmann::json feedEntry_;
    inline static std::string prepareFailure_, busAddress_;
    inline static pid_t busPid_ = 0;
};

TEST_F(HostUpdateCountdownTest, TheViewerHearsTheCountdownItsWithdrawalAndTheHostInstallsAtZero)
{
    ASSERT_TRUE(prepareFailure_.empty()) << prepareFailure_;
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    // Counted as a viewer once its picture flows (the host leaves standby for counted viewers).
    ASSERT_TRUE(pumpUntil([&] { return viewer_->pictures().frames >= 3; }, 60s)) << hostOutput();

    // The release appears on the feed only now that someone watches, and the host is asked to look.
    cloud_->updateFolder = releases_.string();
    cloud_->updateFeed = feedEntry_;
    bool asked = false;
    for (int i = 0; i < 30 && !asked; ++i) {
        kovra::platform::ProcessSpec job;
        job.program = "dbus-send";
        job.arguments = { "--session", "--type=signal", "/vqupdate/kovra_my_mac",
            "vqupdate.kovra_my_mac.checkForUpdates" };
        auto environment = kovra::platform::currentEnvironment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        job.environment = environment;
        kovra::platform::runProcess(job, std::chrono::seconds(10));
        asked
            = pumpUntil([] { return hostSaid("[VQUpdate] background check requested by notification"); }, 1s);
    }
    ASSERT_TRUE(asked) << hostOutput();

    // Held behind the viewer, then counted down to it: 15 s, told to the room at once.
    ASSERT_TRUE(pumpUntil([&] { return !heard().empty(); }, 120s)) << hostOutput();
    EXPECT_EQ(heard().front(), 15);
    EXPECT_TRUE(hostSaid("[VQUpdate] holding v9.1.0: installing now would end live work")) << hostOutput();
    EXPECT_TRUE(hostSaid("update: v9.1.0 (2) is held behind live work; relaunching in 15s to install it (a "
                         "viewer is in this host's room)"))
        << hostOutput();

    // With "restart anytime" off a viewer of this host holds the build: withdrawn, the room told 0.
    const auto settings = kovra::platform::Defaults::standard();
    settings.setBool("kmm.restartAnytime", false);
    ASSERT_TRUE(pumpUntil([&] { return !heard().empty() && heard().back() == 0; }, 20s)) << hostOutput();
    EXPECT_TRUE(hostSaid("update: relaunch countdown withdrawn (nothing live)"));
    EXPECT_FALSE(hostSaid("update: relaunching now to install"));
    const std::size_t withdrawnAt = heard().size();

    // Allowed again: a fresh full countdown, its seconds at most every 5 s, the install at zero.
    settings.remove("kmm.restartAnytime");
    ASSERT_TRUE(pumpUntil([&] { return heard().size() > withdrawnAt; }, 20s)) << hostOutput();
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil(
        [] {
            return hostSaid("update: relaunching now to install v9.1.0 (2) (the countdown ended); open "
                            "sessions reopen after launch");
        },
        60s))
        << hostOutput();
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, 13s); // not before the count ran out
    const auto all = heard();
    const std::vector<int> second(all.begin() + std::ptrdiff_t(withdrawnAt), all.end());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), 15);
    EXPECT_LE(second.size(), 4u); // 15, then about 10 and 5: the seconds left every 5 s at most
    for (std::size_t i = 1; i < second.size(); ++i) {
        EXPECT_LT(second[i], second[i - 1]);
        EXPECT_GT(second[i], 0); // the start of the install is not announced
    }

    // The copy ends for the swap and the new build comes back.
    ASSERT_TRUE(host_->waitForFinished(60000)) << hostOutput();
    const fs::path updaterLog = kovra::platform::Paths::logs() / "kovra-desktop-updater.log";
    EXPECT_TRUE(
        pumpUntil([&] { return fileText(updaterLog).find("relaunched OK") != std::string::npos; }, 60s))
        << fileText(updaterLog);
    EXPECT_NE(
        fileText(installed_ / "share/kovra-desktop/bundle.info").find("CFBundleShortVersionString=9.1.0"),
        std::string::npos);
    // The new copy goes by the version the updater installed: its launch line and --version.
    EXPECT_TRUE(pumpUntil(
        [&] { return fileText(updaterLog).find("Kovra Desktop 9.1.0 (build 2), pid") != std::string::npos; }, 30s))
        << fileText(updaterLog);
    const auto version = tool((installed_ / "bin/kovra-desktop").string(), { "--version" });
    EXPECT_NE(version.standardOutput.find("kovra-desktop 9.1.0 (build 2)"), std::string::npos)
        << version.standardOutput;
}

} // namespace
} // namespace host_role
