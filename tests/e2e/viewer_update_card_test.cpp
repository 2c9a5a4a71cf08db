// The host-updating card in a real session window: the viewer (kovra-desktop on its own Xvfb)
// watches a host that is an installed copy; a newer signed release is published, the host counts
// down out loud, and the viewer's session window shows "<name> is updating Kovra" with the seconds
// left, then "Installing now", until the updated host is back. Grabs of the viewer's display go to
// "update-card-grabs" beside the test program.
#include "platform/process_runner.h"
#include "support/viewer_window_road.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

namespace fs = std::filesystem;

kovra::platform::ProcessResult tool(const std::string& program, const std::vector<std::string>& arguments,
    const std::optional<kovra::platform::Environment>& environment = std::nullopt)
{
    kovra::platform::ProcessSpec job;
    job.program = program;
    job.arguments = arguments;
    job.environment = environment;
    job.combineOutput = true;
    return kovra::platform::runProcess(job, std::chrono::seconds(300));
}

std::vector<pid_t> runningFrom(const fs::path& exe)
{
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        std::error_code error;
        if (name.find_first_not_of("0123456789") == std::string::npos
            && fs::read_symlink(entry.path() / "exe", error) == exe)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

class ViewerUpdateCardTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite()
    {
        // One session bus for both programs and this process: the host's check is asked on it.
        const auto bus = tool("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" });
        if (bus.status.succeeded()) {
            busAddress_ = bus.standardOutput.substr(0, bus.standardOutput.find('\n'));
            busPid_ = std::stoi(bus.standardOutput.substr(bus.standardOutput.find('\n') + 1));
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(busAddress_));
        }
        makeHostProgram_ = [] { return installHostCopy(); };
        startBothRoles(QStringLiteral("h265"));
    }

    static std::optional<QString> installHostCopy()
    {
        const fs::path root = hostHome_->path().toStdString();
        installed_ = root / ".local/opt/kovra-desktop";
        for (const char* part : { "/programs/kovra-desktop", "/standins/zadivur-server" })
            if (!tool("cmake", { "--install", std::string(KOVRA_BUILD_DIR) + part, "--prefix", installed_ })
                     .status.succeeded())
                return std::nullopt;
        const fs::path pem = root / "keys/maker.pem";
        fs::create_directories(pem.parent_path());
        tool("openssl", { "genpkey", "-algorithm", "ed25519", "-out", pem.string() });
        const auto hex = tool("sh",
            { "-c",
                "openssl pkey -in '" + pem.string()
                    + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'" });
        releases_ = root / "releases";
        const std::string base = "http://127.0.0.1:" + std::to_string(cloud_->port());
        const auto release = tool(std::string(KOVRA_SOURCE_DIR) + "/scripts/sign-update",
            { "--key", pem.string(), "--tree", installed_.string(), "--out", releases_.string(), "--url-base",
                base + "/updates", "--key-id", "V2PLM8QXT5", "--version", "9.1.0", "--build", "2" });
        const auto brace = release.standardOutput.rfind('{');
        feedEntry_ = nlohmann::json::parse(
            brace == std::string::npos ? std::string() : release.standardOutput.substr(brace), nullptr,
            false);
        if (!feedEntry_.is_object())
            return std::nullopt;
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("cloud.updateFeedBase", base);
        settings.setString("update.testPublicKey", hex.standardOutput);
        return QString::fromStdString((installed_ / "bin/kovra-desktop").string());
    }

    static void TearDownTestSuite()
    {
        for (const pid_t copy : runningFrom(installed_ / "bin/kovra-desktop"))
            ::kill(copy, SIGTERM);
        pumpUntil([] { return runningFrom(installed_ / "bin/kovra-desktop").empty(); }, 20s);
        makeHostProgram_ = nullptr;
        ViewerWindowTest::TearDownTestSuite();
        if (busPid_ > 0)
            ::kill(busPid_, SIGTERM);
    }

    static QImage grabViewer(const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + "/update-card-grabs";
        QDir().mkpath(dir);
        const QString file = dir + "/" + name + ".png";
        tool("import", { "-display", viewerDisplay_->display(), "-window", "root", file.toStdString() });
        return QImage(file);
    }

    inline static fs::path installed_, releases_;
    inline static nlohmann::json feedEntry_;
    inline static std::string busAddress_;
    inline static pid_t busPid_ = 0;
};

TEST_F(ViewerUpdateCardTest, TheSessionWindowShowsThatTheHostIsUpdating)
{
    ASSERT_FALSE(busAddress_.empty()) << "no session bus";
    openViewerOnce();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(viewerWindow());
    ASSERT_TRUE(pumpUntil(
        [] { return output(viewer_, viewerOut_).find("tarnwell: FIRST PICTURE") != std::string::npos; }, 90s))
        << output(viewer_, viewerOut_);

    // The release appears, and the host is asked to look for it.
    cloud_->updateFolder = releases_.string();
    cloud_->updateFeed = feedEntry_;
    bool asked = false;
    for (int i = 0; i < 30 && !asked; ++i) {
        auto environment = kovra::platform::currentEnvironment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        tool("dbus-send",
            { "--session", "--type=signal", "/vqupdate/kovra_my_mac",
                "vqupdate.kovra_my_mac.checkForUpdates" },
            environment);
        asked = pumpUntil(
            [] {
                return output(host_, hostOut_).find("[VQUpdate] background check requested by notification")
                    != std::string::npos;
            },
            1s);
    }
    ASSERT_TRUE(asked) << output(host_, hostOut_);

    ASSERT_TRUE(pumpUntil(
        [] {
            return output(viewer_, viewerOut_).find("announced an update relaunch in 15s")
                != std::string::npos;
        },
        120s))
        << output(host_, hostOut_);
    pumpUntil([] { return false; }, 2s); // the card slides in with the window's next refresh
    const QImage counting = grabViewer(QStringLiteral("session-window-host-updating"));
    ASSERT_FALSE(counting.isNull());

    // The host relaunches at zero; the card says it installs until the new host is back.
    ASSERT_TRUE(pumpUntil(
        [] {
            return output(host_, hostOut_).find("update: relaunching now to install v9.1.0 (2)")
                != std::string::npos;
        },
        60s))
        << output(host_, hostOut_);
    pumpUntil([] { return false; }, 2s);
    const QImage installing = grabViewer(QStringLiteral("session-window-host-installing"));
    ASSERT_FALSE(installing.isNull());
    EXPECT_NE(counting, installing);
}

} // namespace
