// The update cards in real session windows. The viewer (kovra-desktop on its own Xvfb) watches a
// host that is an installed copy; a newer signed release is published, the host counts down out
// loud, and the viewer's session window shows "<name> is updating Kovra", then "Installing now".
// Then the viewer, an installed copy itself with a feed and a session bus of its own, opens the
// updated host from "Your Devices": its own build is held behind the session, the session window
// shows the relaunch card, the session is saved and the new copy takes the list after its relaunch.
// Grabs of the viewer's display go to KOVRA_UPDATE_CARD_GRABS (else "update-card-grabs" beside the
// test program).
#include "cloud_server.h"
#include "platform/process_runner.h"
#include "support/process_tree.h"
#include "support/signed_release.h"
#include "support/viewer_window_road.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <tuple>

using namespace std::chrono_literals;
using namespace kovra::test;

namespace {

namespace fs = std::filesystem;
using kovra::test::runningFrom;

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

// A session bus of the case's own: its address and process, or none. The keyring it starts on
// demand keeps its control socket in `runtime` (made private here): one runtime folder holds one
// keyring, and a keyring started where another test's runs hands over to that one and never
// answers on this bus (every call then waits out D-Bus's 25 s).
std::optional<std::pair<std::string, pid_t>> startSessionBus(const fs::path& runtime)
{
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto environment = kovra::platform::currentEnvironment();
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    const auto bus
        = tool("dbus-daemon", { "--session", "--fork", "--print-address=1", "--print-pid=1" }, environment);
    if (!bus.status.succeeded())
        return std::nullopt;
    const auto newline = bus.standardOutput.find('\n');
    return std::make_pair(
        bus.standardOutput.substr(0, newline), pid_t(std::stoi(bus.standardOutput.substr(newline + 1))));
}

class ViewerUpdateCardTest : public ViewerWindowTest {
protected:
    static void SetUpTestSuite()
    {
        // One session bus for both programs and this process: the host's check is asked on it.
        busRuntime_ = new QTemporaryDir;
        if (const auto bus = busRuntime_->isValid()
                ? startSessionBus(busRuntime_->path().toStdString() + "/run")
                : std::nullopt) {
            std::tie(busAddress_, busPid_) = *bus;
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
            if (!tool("cmake",
                    { "--install", std::string(KOVRA_BUILD_DIR) + part, "--prefix", installed_, "--strip" })
                     .status.succeeded())
                return std::nullopt;
        key_ = kovra::test::update::makeKey(root / "keys", "maker");
        releases_ = root / "releases";
        const std::string base = "http://127.0.0.1:" + std::to_string(cloud_->port());
        feedEntry_
            = kovra::test::update::signUpdate(key_, installed_, releases_, base + "/updates", "9.1.0", "2");
        if (!feedEntry_.is_object())
            return std::nullopt;
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("cloud.updateFeedBase", base);
        settings.setString("update.testPublicKey", key_.publicHex);
        return QString::fromStdString((installed_ / "bin/kovra-desktop").string());
    }

    static void TearDownTestSuite()
    {
        for (const pid_t copy : runningFrom(installed_ / "bin/kovra-desktop"))
            ::kill(copy, SIGTERM);
        pumpUntil([] { return runningFrom(installed_ / "bin/kovra-desktop").empty(); }, 20s);
        if (!viewerExe_.empty()) {
            for (const pid_t copy : runningFrom(viewerExe_))
                ::kill(copy, SIGTERM);
            pumpUntil([] { return runningFrom(viewerExe_).empty(); }, 20s);
        }
        makeHostProgram_ = nullptr;
        ViewerWindowTest::TearDownTestSuite();
        delete std::exchange(viewerFeed_, nullptr);
        for (const pid_t bus : { busPid_, viewerBusPid_ })
            if (bus > 0)
                ::kill(bus, SIGTERM);
        delete std::exchange(busRuntime_, nullptr);
    }

    // The viewer as an installed copy under its own HOME, with a feed server and a release of its
    // own; its program, or none.
    static std::optional<QString> installViewerCopy()
    {
        const fs::path root = viewerHome_->path().toStdString();
        const fs::path installed = root / ".local/opt/kovra-desktop";
        for (const char* part : { "/programs/kovra-desktop", "/standins/zadivur-server" })
            if (!tool("cmake",
                    { "--install", std::string(KOVRA_BUILD_DIR) + part, "--prefix", installed, "--strip" })
                     .status.succeeded())
                return std::nullopt;
        kovra::cloud::CloudSettings feedSettings;
        feedSettings.bearer = "viewer-feed-bearer";
        viewerFeed_ = new kovra::cloud::CloudServer(feedSettings, (root / "feed.json").string());
        if (!viewerFeed_->listenPlain(QHostAddress::LocalHost, 0))
            return std::nullopt;
        const std::string base = "http://127.0.0.1:" + std::to_string(viewerFeed_->port());
        viewerReleases_ = root / "releases";
        viewerFeedEntry_ = kovra::test::update::signUpdate(
            key_, installed, viewerReleases_, base + "/updates", "9.1.0", "2");
        if (!viewerFeedEntry_.is_object())
            return std::nullopt;
        writeViewerSettings([&](const kovra::platform::Defaults& settings) {
            settings.setString("cloud.updateFeedBase", base);
            settings.setString("update.testPublicKey", key_.publicHex);
            settings.setBool("viewer_native_seat", true); // the tile opens a native session window
        });
        const auto bus = startSessionBus(root / "bus-run");
        if (!bus)
            return std::nullopt;
        std::tie(viewerBusAddress_, viewerBusPid_) = *bus;
        viewerExe_ = installed / "bin/kovra-desktop";
        return QString::fromStdString(viewerExe_.string());
    }

    // Asks a copy on `bus` for a check until `said` shows it heard.
    static bool askForCheck(const std::string& bus, const std::function<bool()>& said)
    {
        for (int i = 0; i < 30; ++i) {
            auto environment = kovra::platform::currentEnvironment();
            environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
            tool("dbus-send",
                { "--session", "--type=signal", "/vqupdate/kovra_my_mac",
                    "vqupdate.kovra_my_mac.checkForUpdates" },
                environment);
            if (pumpUntil(said, 1s))
                return true;
        }
        return false;
    }

    static QImage grabViewer(const QString& name)
    {
        const QString dir = qEnvironmentVariableIsSet("KOVRA_UPDATE_CARD_GRABS")
            ? qEnvironmentVariable("KOVRA_UPDATE_CARD_GRABS")
            : QCoreApplication::applicationDirPath() + "/update-card-grabs";
        QDir().mkpath(dir);
        const QString file = dir + "/" + name + ".png";
        tool("import", { "-display", viewerDisplay_->display(), "-window", "root", file.toStdString() });
        return QImage(file);
    }

    inline static fs::path installed_, releases_;
    inline static nlohmann::json feedEntry_;
    inline static std::string busAddress_, viewerBusAddress_;
    inline static pid_t busPid_ = 0, viewerBusPid_ = 0;
    inline static QTemporaryDir* busRuntime_ = nullptr; // the first bus's runtime folder
    inline static fs::path viewerReleases_, viewerExe_;
    inline static kovra::test::update::TestKey key_;
    inline static nlohmann::json viewerFeedEntry_;
    inline static kovra::cloud::CloudServer* viewerFeed_ = nullptr;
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

    // The updated host comes back and the picture with it.
    ASSERT_TRUE(pumpUntil(
        [] { return output(viewer_, viewerOut_).find("tarnwell: PICTURE BACK") != std::string::npos; }, 120s))
        << output(viewer_, viewerOut_);
    const auto paired = viewerWindow();
    ASSERT_TRUE(paired);
    // The grant won by pairing goes with the run unless it is stored: a keyring that answers late
    // holds it in memory until its records could be read.
    ASSERT_TRUE(pumpUntil(
        [] {
            return output(viewer_, viewerOut_).find("grant: the grant records are stored (1 grant(s))")
                != std::string::npos;
        },
        120s))
        << output(viewer_, viewerOut_);
    ASSERT_TRUE(closeViewerWindow(*paired)) << "the pairing run kept running";
    output(viewer_, viewerOut_);
    delete std::exchange(viewer_, nullptr);

    // The viewer as an installed copy, launched as a person launches it (its home window shows),
    // opens the host from "Your Devices".
    const auto program = installViewerCopy();
    ASSERT_TRUE(program) << "the viewer's copy could not be put in place";
    QProcessEnvironment environment = *viewerEnv_;
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(viewerBusAddress_));
    environment.remove(QStringLiteral("KOVRA_LAUNCH_QUIET"));
    const std::string display = viewerDisplay_->display();
    viewerOut_.clear();
    // The copy's own log (its keyring and grant lines among them), shown where a step fails.
    const fs::path viewerLog = environment.value(QStringLiteral("XDG_STATE_HOME")).toStdString()
        + std::string("/KovraDesktop/Logs/kovra-desktop.log");
    const auto logText = [&] {
        std::ifstream in(viewerLog, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    viewer_ = startOn(display, *program, {}, environment);
    const auto devices = viewerWindow("Your Devices");
    ASSERT_TRUE(devices) << output(viewer_, viewerOut_);
    const auto viewerSaid
        = [](const std::string& text) { return output(viewer_, viewerOut_).find(text) != std::string::npos; };
    // The host's tile is the first card a person sees down the grid's first column; should no card
    // there open it, the click walks down that column until the viewer starts opening it.
    std::vector<int> rows;
    for (const auto& [top, bottom] : cardsDown(display, *devices, 330, 1, 10s))
        rows.push_back((top + bottom) / 2);
    for (int y = 50; y <= 400; y += 15)
        rows.push_back(y);
    for (const int y : rows) {
        if (viewerSaid("viewer: ladder"))
            break;
        ASSERT_TRUE(xdotool(display,
            { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(*devices),
                QStringLiteral("330"), QString::number(y), QStringLiteral("click"), QStringLiteral("1") }));
        pumpUntil([&] { return viewerSaid("viewer: ladder"); }, 2s);
    }
    ASSERT_TRUE(pumpUntil([&] { return viewerSaid("tarnwell: FIRST PICTURE"); }, 90s)) << output(
        viewer_, viewerOut_) << "\n--- the copy's log ---\n" << logText();

    // Its own build is held behind the session: the session window shows the relaunch card.
    viewerFeed_->updateFolder = viewerReleases_.string();
    viewerFeed_->updateFeed = viewerFeedEntry_;
    ASSERT_TRUE(askForCheck(viewerBusAddress_, [&] {
        return viewerSaid("[VQUpdate] background check requested");
    })) << output(viewer_, viewerOut_);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return viewerSaid(
                "update: v9.1.0 (2) is held behind live work; relaunching in 15s to install it");
        },
        120s))
        << output(viewer_, viewerOut_);
    pumpUntil([] { return false; }, 2s);
    EXPECT_FALSE(grabViewer(QStringLiteral("session-window-relaunch-card")).isNull());

    // At zero the session is saved; the new copy takes the list after its relaunch.
    ASSERT_TRUE(pumpUntil(
        [&] { return viewerSaid("update: relaunching now to install v9.1.0 (2) (the countdown ended)"); },
        60s))
        << output(viewer_, viewerOut_);
    EXPECT_TRUE(viewerSaid("update: saved 1 session(s) to reopen after the relaunch"))
        << output(viewer_, viewerOut_);
    EXPECT_TRUE(pumpUntil(
        [&] {
            const std::string log = logText();
            return log.find("update: reopening 1 session(s) closed by the update relaunch")
                != std::string::npos
                || log.find("update: offering 1 session(s) as a one-tap Reopen") != std::string::npos;
        },
        120s))
        << logText();
    EXPECT_EQ(logText().find("update: ignored a reopen list"), std::string::npos) << logText();
}

} // namespace
