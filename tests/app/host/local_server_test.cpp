#include "app/account/lan_auth.h"
#include "app/account/server_key_file.h"
#include "app/host/host_controller.h"
#include "app/host/local_server.h"
#include "kovra_build_paths.h"
#include "platform/sim/sim_permissions.h"
#include "server_options.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using kovra::HostController;
using kovra::LinkClass;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

void writeScript(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
}

struct ServerFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    kovra::platform::Defaults defaults { root / "config" / "KovraDesktop.ini" };
    // A server's stop may still be running when the case ends (the controller hands it to a
    // coroutine that owns it): what it logs then goes to a sink that outlives the fixture.
    std::shared_ptr<std::vector<std::string>> sink = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& lines = *sink;

    HostController::Services services()
    {
        HostController::Services s { defaults };
        s.log = [sink = sink](const std::string& line) { sink->push_back(line); };
        s.quitLog = s.log;
        s.permissions = std::make_shared<kovra::platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        s.environment = kovra::platform::currentEnvironment();
        return s;
    }
    bool logged(const std::string& fragment) const
    {
        return std::any_of(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
    // A stand-in server that records its arguments and, when asked, shrugs off SIGTERM.
    void fakeServer(bool ignoresTerm)
    {
        writeScript(root / "bin" / "zadivur-server",
            std::string("#!/bin/sh\n") + (ignoresTerm ? "trap '' TERM\n" : "") + "printf '%s\\n' \"$@\" > \""
                + (root / "argv").string()
                + "\"\necho \"keys=$ZADIVUR_KEYS\"\nwhile :; do sleep 0.05; done\n");
    }
};

TEST_F(ServerFixture, FallbackExecutableMustBeTrustworthy)
{
    const auto beside = root / "app";
    const auto fallback = root / "fallback" / "zadivur-server";
    struct Case {
        const char* what;
        bool besidePresent;
        mode_t fallbackMode;
        std::optional<uid_t> owner;
        std::optional<std::filesystem::path> chosen;
    };
    const Case cases[] = {
        { "beside the app wins", true, 0755, std::nullopt, beside / "zadivur-server" },
        { "fallback owned by us, not writable by others", false, 0755, std::nullopt, fallback },
        { "group-writable fallback", false, 0775, std::nullopt, std::nullopt },
        { "world-writable fallback", false, 0757, std::nullopt, std::nullopt },
        { "fallback that cannot run", false, 0644, std::nullopt, std::nullopt },
        { "fallback of another user", false, 0755, 54321, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(beside);
        if (c.besidePresent)
            writeScript(beside / "zadivur-server", "#!/bin/sh\n");
        writeScript(fallback, "#!/bin/sh\n", c.fallbackMode);
        if (c.owner && (::getuid() != 0 || ::chown(fallback.c_str(), *c.owner, *c.owner) != 0))
            continue; // only root can hand a file to another user
        EXPECT_EQ(kovra::chooseServerExecutable(beside, fallback, ::getuid()), c.chosen);
    }
}

TEST_F(ServerFixture, PlayoutFloorFollowsSwitchAndRefusesBadValues)
{
    struct Case {
        const char* what;
        std::optional<std::string> env;
        std::optional<bool> setting;
        std::optional<int> min, max;
        bool args;
        const char* line;
    };
    const Case cases[] = {
        { "off by default", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, nullptr },
        { "setting on, default min", std::nullopt, true, std::nullopt, std::nullopt, true, nullptr },
        { "environment 0 beats the setting", "0", true, std::nullopt, std::nullopt, false, nullptr },
        { "environment 1 beats the setting", "1", false, 120, 400, true, nullptr },
        { "min of zero", "1", std::nullopt, 0, std::nullopt, false, "refused — min 0 ms" },
        { "max below min", "1", std::nullopt, 200, 100, false, "refused — max 100 ms is below min 200 ms" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        for (const char* key :
            { "lan_playout_floor", "lan_playout_floor_min_ms", "lan_playout_floor_max_ms" })
            defaults.remove(key);
        if (c.setting)
            defaults.setBool("lan_playout_floor", *c.setting);
        if (c.min)
            defaults.setInteger("lan_playout_floor_min_ms", *c.min);
        if (c.max)
            defaults.setInteger("lan_playout_floor_max_ms", *c.max);
        kovra::platform::Environment env;
        if (c.env)
            env["KOVRA_PLAYOUT_FLOOR"] = *c.env;
        const auto args = kovra::playoutFloorArgs(LinkClass::cable, defaults, env, root / "support",
            [this](const std::string& l) { lines.push_back(l); });
        ASSERT_EQ(!args.empty(), c.args);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
        if (!c.args)
            continue;
        const auto file = root / "support" / "kovra-playout-floor-cable.yaml";
        EXPECT_EQ(args, (std::vector<std::string> { "--config", file.string() }));
        // The server reads what the host writes.
        const auto parsed = kovra::zadivur_server::parseConfigText(readFile(file));
        ASSERT_TRUE(std::holds_alternative<kovra::zadivur_server::ServerConfig>(parsed));
        const auto& delay = *std::get<kovra::zadivur_server::ServerConfig>(parsed).playoutDelay;
        EXPECT_TRUE(delay.enabled());
        EXPECT_EQ(delay.min(), static_cast<unsigned>(c.min.value_or(80)));
        EXPECT_EQ(delay.max(), static_cast<unsigned>(c.max.value_or(0)));
    }
}

TEST_F(ServerFixture, LaunchPassesTheLanArgumentsAndLogsToTheServerLog)
{
    fakeServer(false);
    HostController host(services());
    host.startServer();
    ASSERT_TRUE(host.hasServer());
    EXPECT_EQ(host.serverNodeIP(), "127.0.0.1");
    EXPECT_TRUE(logged("server launch: node-ip=127.0.0.1 keys via key-file"));
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return readFile(root / "argv").find("yaml") != std::string::npos; }));
    const auto keyFile = kovra::ServerKeyFile::directory() / "zadivur-keys-wifi.yaml";
    EXPECT_EQ(readFile(root / "argv"),
        "--bind\n0.0.0.0\n--node-ip\n127.0.0.1\n--key-file\n" + keyFile.string() + "\n");
    struct stat info { };
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The stand-in writes its environment's keys line after its arguments: stopped before that,
    // the log would have no line to read.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return readFile(kovra::lanServerLogPath()).find("keys=") != std::string::npos; }));

    const pid_t pid = host.serverPid();
    host.startServer(); // one server at a time
    EXPECT_EQ(host.serverPid(), pid);

    host.stopServerOnQuit(5000ms); // returns as soon as the server exits
    EXPECT_TRUE(logged("quit: bundled server (pid " + std::to_string(pid) + ") exited"));
    EXPECT_TRUE(logged("server: zadivur-server (lan) ended with signal 15 after "));
    const std::string serverLog = readFile(kovra::lanServerLogPath());
    EXPECT_NE(serverLog.find("[lan] launching\n"), std::string::npos);
    EXPECT_NE(serverLog.find("keys=\n"), std::string::npos) << "no secret in the environment with a key file";
}

// A pairing reset while the server is up but no leg publishes (the LAN leg failed to join, or a
// start is still joining): the server is relaunched on the new secret, so a device paired before
// cannot mint its own way in with the old one.
TEST_F(ServerFixture, ResetPairingRelaunchesAServerThatIsUpWhileNoLegPublishes)
{
    fakeServer(false);
    HostController::Services s = services();
    HostController* controller = nullptr;
    int starts = 0;
    s.hooks.start = [&] {
        ++starts;
        controller->startServer();
    };
    s.timings.restartPause = 10ms;
    HostController host(s);
    controller = &host;
    host.startServer();
    ASSERT_TRUE(host.hasServer());
    ASSERT_FALSE(host.publishing());
    const pid_t before = host.serverPid();
    const auto keyFile = kovra::ServerKeyFile::directory() / "zadivur-keys-wifi.yaml";
    const std::string old = kovra::LanAuth::secret(defaults, kovra::LanAuth::mirrorFile(), {});
    ASSERT_NE(readFile(keyFile).find(old), std::string::npos);

    host.resetPairing();
    const std::string fresh = kovra::LanAuth::secret(defaults, kovra::LanAuth::mirrorFile(), {});
    ASSERT_NE(fresh, old);
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return starts == 1 && host.hasServer(); }, 10s));
    EXPECT_NE(host.serverPid(), before);
    EXPECT_TRUE(logged("server: exited before relaunch"));
    const std::string keys = readFile(keyFile);
    EXPECT_NE(keys.find(fresh), std::string::npos);
    EXPECT_EQ(keys.find(old), std::string::npos);
    host.stopServerOnQuit(5000ms);
}

TEST_F(ServerFixture, StopsOfAServerThatIgnoresSigtermEndWithSigkillInTheirBounds)
{
    fakeServer(true);
    {
        HostController host(services());
        host.startServer();
        ASSERT_TRUE(host.hasServer());
        kovra::test::pumpUntil([&] { return std::filesystem::exists(root / "argv"); });
        QElapsedTimer clock;
        clock.start();
        host.stopServerOnQuit(1000ms);
        EXPECT_GE(clock.elapsed(), 900);
        EXPECT_LT(clock.elapsed(), 2500);
        EXPECT_TRUE(logged("ignored SIGTERM for 1.0s; sent SIGKILL"));
        EXPECT_TRUE(logged("ended with signal 9"));
    }
    lines.clear();
    std::filesystem::remove(root / "argv");
    HostController host(services());
    host.startServer();
    kovra::test::pumpUntil([&] { return std::filesystem::exists(root / "argv"); });
    QElapsedTimer clock;
    clock.start();
    kovra::test::await(host.stopServerAwaiting(), 10s);
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_LT(clock.elapsed(), 6000);
    EXPECT_FALSE(host.hasServer());
    EXPECT_TRUE(logged("ended with signal 9"));
    EXPECT_TRUE(logged("server: exited before relaunch"));

    lines.clear();
    kovra::test::await(host.stopServerAwaiting(), 1s); // nothing held: no line
    EXPECT_TRUE(lines.empty());
}

TEST_F(ServerFixture, MissingOrBrokenExecutableIsReported)
{
    HostController host(services());
    host.startServer();
    // The person reads what is missing, and the host controller keeps it for the panel and the band.
    EXPECT_EQ(host.status(), "Not sharing: its media server (zadivur-server) is not installed");
    EXPECT_EQ(host.missingPart(), "its media server (zadivur-server) is not installed");
    EXPECT_FALSE(host.hasServer());

    writeScript(root / "bin" / "zadivur-server", "#!/nonexistent/interpreter\n");
    host.startServer();
    EXPECT_FALSE(host.hasServer());
    EXPECT_TRUE(logged("server: zadivur-server (lan) failed to launch: "));
    EXPECT_TRUE(logged("server launch: node-ip=127.0.0.1 keys via key-file"));
}

// The real server refuses a key file others can read; the refusal ends the child and is logged.
TEST_F(ServerFixture, RealServerRefusesAKeyFileOthersCanRead)
{
    const auto keyFile = root / "keys.yaml";
    std::ofstream(keyFile) << "kovrakey: \"c2VjcmV0LXNlY3JldC1mb3ItdGhlLWxhbi1zZXJ2ZXI\"\n";
    ::chmod(keyFile.c_str(), 0644);
    kovra::platform::ProcessSpec job;
    job.program = ZADIVUR_SERVER_PATH;
    job.arguments = { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port",
        std::to_string(kovra::test::freeLoopbackPort()), "--key-file", keyFile.string() };
    const auto logFile = root / "server.log";
    auto server = kovra::LocalServerProcess::launch(
        job, "lan", logFile, true, [this](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !server->running(); }, 10s));
    EXPECT_TRUE(logged("server: zadivur-server (lan) ended with exit status "));
    EXPECT_FALSE(logged("exit status 0 "));
    EXPECT_NE(readFile(logFile).find("key file"), std::string::npos) << readFile(logFile);
}

} // namespace

namespace {

class QuickLeg : public kovra::HostLeg {
public:
    QCoro::Task<> shutdown() override
    {
        ++shutdowns;
        co_return;
    }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    const void* captureIdentity() const override { return capture; }
    int shutdowns = 0;
    const void* capture = nullptr;
};

QCoro::Task<std::shared_ptr<kovra::HostLeg>> readyLeg(std::shared_ptr<QuickLeg> leg)
{
    co_return leg;
}

TEST_F(ServerFixture, LazyServerStartsOnDemandAndSleepsWhenIdle)
{
    fakeServer(false);
    auto leg = std::make_shared<QuickLeg>();
    int legsMade = 0;
    auto s = services();
    s.timings.lazyStartWait = 20ms;
    s.timings.lazyTick = 20ms;
    s.timings.lazyIdleLimit = 300ms;
    s.hooks.publishLanLeg = [&] {
        ++legsMade;
        return readyLeg(leg);
    };
    std::vector<std::string> diagnostics;
    s.hooks.autoSendDiagnostics = [&](const std::string& reason) { diagnostics.push_back(reason); };
    HostController host(s);
    host.ensureLocalServerRunning("viewer"); // lazy mode off: nothing at all
    EXPECT_FALSE(host.hasServer());
    EXPECT_TRUE(lines.empty());

    defaults.setBool("lazyLocalServer", true);
    host.ensureLocalServerRunning("viewer");
    host.ensureLocalServerRunning("viewer");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.publishing(); }));
    EXPECT_EQ(legsMade, 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "lazy-server: started (viewer)"), 1);
    EXPECT_TRUE(logged("lazy-server: LAN leg published (viewer)"));
    EXPECT_EQ(host.status(), "Publishing · Wi-Fi");
    // Hosting came up: the start's diagnostics go out and the heartbeat runs.
    EXPECT_EQ(diagnostics, std::vector<std::string> { "host-start" });
    EXPECT_TRUE(host.diagHeartbeatRunning());

    // A watching viewer keeps it up past the idle limit; once gone, the idle limit stops it.
    host.setLocalViewers(1);
    kovra::test::pumpUntil([] { return false; }, 500ms);
    EXPECT_TRUE(host.hasServer());
    host.setLocalViewers(0);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !host.hasServer() && !host.publishing(); }, 5s));
    EXPECT_TRUE(logged("lazy-server: stopped after 0m idle"));
    EXPECT_EQ(leg->shutdowns, 1);
    EXPECT_EQ(host.status(), "Ready · local server sleeping (idle)");
}

// A stale server was reaped: its port comes free while the main loop goes on, and the launch
// follows the pause; a stop in the meantime means no launch at all.
TEST_F(ServerFixture, TheLaunchAfterReapingWaitsOnTheMainLoop)
{
    fakeServer(false);
    auto s = services();
    int reaped = 0;
    s.reapOrphans = [&](std::uint16_t) { return ++reaped > 0; };
    s.timings.reapPause = 200ms;
    HostController host(s);
    host.startServer();
    EXPECT_EQ(reaped, 1);
    EXPECT_FALSE(host.hasServer()) << "the launch held the main thread through the pause";
    host.startServer(); // a second ask while the first waits launches nothing more
    EXPECT_EQ(reaped, 1);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.hasServer(); }, 5s));
    EXPECT_TRUE(logged("server launch: node-ip=127.0.0.1"));
    kovra::test::await(host.stopServerAwaiting(), 10s);

    lines.clear();
    host.startServer();
    kovra::test::await(host.stopServerAwaiting(), 10s);
    kovra::test::pumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(host.hasServer()) << "a stop during the pause still launched the server";
    EXPECT_FALSE(logged("server launch:"));
}

TEST_F(ServerFixture, LazyIdleStopSparesACaptureAnotherLegStillUses)
{
    fakeServer(false);
    const int sharedCapture = 0;
    auto lan = std::make_shared<QuickLeg>();
    lan->capture = &sharedCapture;
    auto relay = std::make_shared<QuickLeg>();
    relay->capture = &sharedCapture;
    auto s = services();
    s.timings.lazyStartWait = 10ms;
    s.timings.lazyTick = 20ms;
    s.timings.lazyIdleLimit = 100ms;
    s.hooks.publishLanLeg = [&] { return readyLeg(lan); };
    defaults.setBool("lazyLocalServer", true);
    HostController host(s);
    host.setRelayLeg(relay);
    host.setLocalViewers(1); // watched until the LAN leg is up
    host.ensureLocalServerRunning("viewer");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.hasLanLeg(); }));
    host.setLocalViewers(0);

    // The relay leg takes its frames from the LAN leg's capture: every tick past the limit skips.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return logged("lazy-server: idle-stop skipped — 1 leg(s) share"); }, 5s));
    EXPECT_TRUE(host.hasServer());
    EXPECT_EQ(lan->shutdowns, 0);

    // With a capture of its own the relay leg no longer holds the LAN leg up; hosting goes on.
    const int ownCapture = 0;
    relay->capture = &ownCapture;
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !host.hasServer(); }, 5s));
    EXPECT_EQ(lan->shutdowns, 1);
    EXPECT_TRUE(host.publishing());
    EXPECT_FALSE(logged("local server sleeping"));
}

} // namespace
