// Remote nudge verbs, the app's relaunch without a shell, and the diagnostics bundle reaching the
// feedback route of the cloud stand-in with no secret in it.
#include "app/account/lan_auth.h"
#include "app/host/host_controller.h"
#include "app/host/mac_diag.h"
#include "app/shell/app_relaunch.h"
#include "app/shell/diag_log.h"
#include "engine/input/clipboard_fidelity.h"
#include "cloud_fixture.h"
#include "platform/sim/sim_permissions.h"
#include "platform/sim/sim_power.h"
#include "platform/sim/sim_power_events.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/inotify.h>
#include <unistd.h>

using kovra::HostController;
using namespace std::chrono_literals;

namespace {

struct NudgeFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    kovra::platform::Defaults defaults { root / "config" / "KovraDesktop.ini" };
    std::shared_ptr<kovra::platform::SimPower> power = std::make_shared<kovra::platform::SimPower>();
    std::vector<std::string> lines;
    std::map<std::string, int> calls;

    HostController::Services services()
    {
        HostController::Services s { defaults };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.quitLog = s.log;
        s.permissions = std::make_shared<kovra::platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        // Free ports: another program on this machine may hold the standard ones, and a held
        // server port stops the heal from respawning.
        s.serverPort = kovra::test::freeLoopbackPort();
        s.gatewayPort = kovra::test::freeLoopbackPort();
        s.power = power;
        s.version = "1.4.2";
        const auto count = [this](const char* name) { return [this, name] { ++calls[name]; }; };
        s.hooks.registerDevice = count("register");
        s.hooks.publishLanHint = [this](const std::vector<std::string>&, int) { ++calls["hint"]; };
        s.hooks.checkForUpdateNow = count("update");
        s.hooks.autoSendDiagnostics = [this](const std::string& reason) { ++calls["diag:" + reason]; };
        s.timings.wakeAssertion = 100ms;
        return s;
    }
};

TEST_F(NudgeFixture, VerbsAnswerWithTheirNotesAndStartTheirWork)
{
    struct Case {
        const char* action;
        bool ok;
        std::string note;
        const char* call; // the work it started (none: empty)
    };
    const Case cases[] = {
        { "ping", true, "pong v1.4.2 publishing=false viewers=0 screenOK=false", "" },
        { "Ping", false, "action not supported by host v1.4.2", "" },
        { "re-register", true, "re-registered + lan hint refreshed", "register" },
        { "upload-diag", true, "diagnostics upload started", "diag:nudge" },
        { "wake-display", true, "screen woken; the screen saver is held off for 60s", "" },
        { "update-now", true, "update check started (v1.4.2 → feed); installs per policy", "update" },
        { "format-disk", false, "action not supported by host v1.4.2", "" },
    };
    HostController host(services());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        calls.clear();
        EXPECT_EQ(host.performNudge(c.action), std::make_pair(c.ok, c.note));
        if (*c.call)
            EXPECT_EQ(calls[c.call], 1);
        else
            EXPECT_TRUE(calls.empty());
    }
    // A capture restart would cut every viewer: refused while more than one watches.
    calls.clear();
    host.setViewers(2);
    EXPECT_EQ(host.performNudge("restart-capture"),
        std::make_pair(
            false, std::string("restart-capture refused: 2 viewers are live (restart-server restarts all)")));
    EXPECT_TRUE(calls.empty());
    host.setViewers(0);
    // With the LAN toggle off, re-register registers but sends no LAN hint.
    host.setLanEnabled(false);
    calls.clear();
    host.performNudge("re-register");
    EXPECT_EQ(calls, (std::map<std::string, int> { { "register", 1 } }));
}

TEST_F(NudgeFixture, NudgeLaneForcesARegistrationOnlyWhenBothPollsWentSilent)
{
    std::optional<std::chrono::steady_clock::time_point> registeredAt;
    auto s = services();
    s.lastRegisterAt = [&] { return registeredAt; };
    HostController host(s);
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* what;
        std::optional<std::chrono::steady_clock::time_point> registered;
        bool lanHintNow;
        bool forced;
    };
    const Case cases[] = {
        // Silence counts from the controller's start, not from the machine's.
        { "never polled, just started", std::nullopt, false, false },
        { "registered 400 s ago", now - 400s, false, true },
        { "registered 100 s ago", now - 100s, false, false },
        { "an old registration but a fresh LAN hint", now - 400s, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registeredAt = c.registered;
        if (c.lanHintNow)
            host.performNudge("re-register"); // sends the LAN hint, which counts as a poll
        calls.clear();
        lines.clear();
        const int ticks = host.nudgeLaneTicks();
        host.nudgeLaneTick();
        EXPECT_EQ(calls["register"], c.forced ? 1 : 0);
        EXPECT_EQ(host.nudgeLaneTicks(), ticks + (c.forced ? 0 : 1)); // a silent tick does not count
        if (c.forced)
            EXPECT_EQ(lines,
                (std::vector<std::string> { "nudge-lane: SILENT for 400s (lanhint + register) — "
                                            "forcing /register so queued nudges can land" }));
        else
            EXPECT_TRUE(lines.empty()) << lines.front();
    }
    // Every fifth counted tick is a heartbeat line.
    lines.clear();
    while (host.nudgeLaneTicks() % 5 != 4)
        host.nudgeLaneTick();
    EXPECT_TRUE(lines.empty());
    host.nudgeLaneTick();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("nudge-lane: heartbeat ok (last poll ", 0), 0u);
}

TEST_F(NudgeFixture, ResetPairingRotatesTheSecretAndRestartsOnlyWhileHosting)
{
    auto s = services();
    s.hooks.start = [this] { ++calls["start"]; };
    s.timings.restartPause = 10ms;
    HostController host(s);
    const std::string first = kovra::LanAuth::secret(defaults, kovra::LanAuth::mirrorFile(), {});
    std::string previous = first;
    for (const bool hosting : { false, true }) {
        SCOPED_TRACE(hosting ? "hosting" : "not hosting");
        calls.clear();
        host.setPublishing(hosting);
        const QUuid pairing = host.pairingID();
        host.resetPairing();
        const std::string secret = defaults.string("lan_secret_v1").value_or("");
        EXPECT_NE(secret, previous);
        EXPECT_EQ(secret.size(), 43u);
        EXPECT_EQ(secret.find_first_of("+/="), std::string::npos);
        std::ifstream mirror(kovra::LanAuth::mirrorFile());
        const std::string mirrored(
            (std::istreambuf_iterator<char>(mirror)), std::istreambuf_iterator<char>());
        EXPECT_NE(mirrored.find(secret), std::string::npos);
        EXPECT_NE(host.pairingID(), pairing);
        if (hosting)
            EXPECT_TRUE(kovra::test::pumpUntil([&] { return calls["start"] == 1; }, 5s));
        else
            EXPECT_FALSE(kovra::test::pumpUntil([&] { return calls["start"] > 0; }, 100ms));
        previous = secret;
    }
}

TEST_F(NudgeFixture, WakeDisplayHoldsOneAssertionUntilAfterTheLastWake)
{
    HostController::Services s = services();
    s.timings.wakeAssertion = 400ms;
    HostController host(s);
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    host.performNudge("wake-display");
    const auto first = host.wakeAssertion();
    ASSERT_NE(first, 0u);
    kovra::test::pumpUntil([] { return false; }, 100ms);
    const bool renewedInTime = sinceFirst.elapsed() < 400;
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    host.performNudge("wake-display");
    EXPECT_EQ(power->heldCount(), 1u);
    if (renewedInTime) {
        // The same assertion, and the first wake's release (due now) leaves it held.
        EXPECT_EQ(host.wakeAssertion(), first);
        kovra::test::pumpUntil([&] { return sinceFirst.elapsed() >= 420; }, 1s);
        if (sinceSecond.elapsed() < 400) { // only observable while the second wake's time runs
            EXPECT_EQ(power->heldCount(), 1u);
        }
    }
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return power->heldCount() == 0; }, 3s));
    EXPECT_GE(sinceSecond.elapsed(), 400);
    EXPECT_EQ(host.wakeAssertion(), 0u);
}

TEST_F(NudgeFixture, HealTickRestartsTheHostWhenItsServerDied)
{
    // A stand-in server program beside the app that just waits.
    std::filesystem::create_directories(root / "bin");
    const auto script = root / "bin" / "zadivur-server";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    HostController::Services s = services();
    s.hooks.start = [this] { ++calls["start"]; };
    s.timings.restartPause = 10ms;
    HostController host(s);
    host.startServer();
    ASSERT_TRUE(host.hasServer()) << (lines.empty() ? "" : lines.back());
    host.healTickNow();
    EXPECT_EQ(calls["start"], 0) << "a running server needs nothing";

    ::kill(host.serverPid(), SIGKILL); // a server of ours
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return lines.back().find("ended with signal 9") != std::string::npos; }, 5s));
    host.healTickNow();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "heal: zadivur-server process died → restart"), lines.end());
    EXPECT_EQ(host.healState().healStreak, 1);
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return calls["start"] == 1 && !host.isRestarting(); }, 5s));
}

// A leg that reports itself connected and publishing.
class PublishingLeg : public kovra::HostLeg {
public:
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    kovra::LegHealth health() const override { return { .healthy = true }; }
};

// With the watchdog running (its period far beyond the case), a server that ends on its own is
// repaired at once by a heal tick, while the ends the host brings about itself (a stop, the
// relaunch of the LAN leg's restart) run none.
TEST_F(NudgeFixture, AServerEndingOnItsOwnIsRepairedAtOnceAndTheHostsOwnStopsAreNot)
{
    std::filesystem::create_directories(root / "bin");
    const auto script = root / "bin" / "zadivur-server";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const struct {
        const char* name;
        std::function<void(HostController&)> end;
        bool repaired;
    } cases[] = {
        { "killed", [](HostController& host) { ::kill(host.serverPid(), SIGKILL); }, true },
        { "stopped by the host", [](HostController& host) { kovra::test::await(host.stopServerAwaiting()); },
            false },
        { "relaunched by the LAN leg's restart",
            [](HostController& host) {
                host.setLanLeg(std::make_shared<PublishingLeg>());
                host.setRelayLeg(std::make_shared<PublishingLeg>());
                host.restartLAN();
                ASSERT_TRUE(kovra::test::pumpUntil([&] { return !host.isRestarting(); }, 10s));
            },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        calls.clear();
        HostController::Services s = services();
        s.hooks.start = [this] { ++calls["start"]; };
        s.hooks.publishLanLeg = []() -> QCoro::Task<std::shared_ptr<kovra::HostLeg>> {
            co_return std::make_shared<PublishingLeg>();
        };
        s.timings.restartPause = 10ms;
        s.timings.lazyStartWait = 10ms;
        s.timings.healTick = 1h;
        HostController host(s);
        host.startHealWatchdog();
        host.startServer();
        ASSERT_TRUE(host.hasServer()) << (lines.empty() ? "" : lines.back());
        const pid_t first = host.serverPid();
        c.end(host);
        const std::string ended = "server: zadivur-server (lan) ended with ";
        ASSERT_TRUE(kovra::test::pumpUntil(
            [&] {
                return std::any_of(
                    lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(ended, 0) == 0; });
            },
            5s));
        if (c.repaired) {
            EXPECT_TRUE(
                kovra::test::pumpUntil([&] { return calls["start"] == 1 && !host.isRestarting(); }, 5s))
                << "no repair before the next period";
            EXPECT_NE(std::find(lines.begin(), lines.end(), "heal: zadivur-server process died → restart"),
                lines.end());
            EXPECT_EQ(host.healState().healStreak, 1);
            continue;
        }
        kovra::test::drainEvents();
        EXPECT_EQ(calls["start"], 0);
        EXPECT_EQ(host.healState().healStreak, 0);
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind("heal: ", 0), std::string::npos) << line;
        if (host.hasServer()) {
            EXPECT_NE(host.serverPid(), first);
        }
    }
}

// A leg that records the server connections it is moved to; it ends up connected and
// publishing unless the move fails.
class MovingLeg : public kovra::HostLeg {
public:
    explicit MovingLeg(bool moves, std::vector<std::string> viewers = {})
        : moves_(moves)
        , viewers_(std::move(viewers))
    {
    }
    QCoro::Task<> shutdown() override
    {
        ++shutdowns;
        co_return;
    }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    QCoro::Task<> reconnectRoom(std::string url, std::string token) override
    {
        moves.emplace_back(std::move(url), std::move(token));
        if (!moves_)
            throw std::runtime_error("could not connect to the server");
        co_return;
    }
    kovra::LegHealth health() const override { return { .healthy = moves_ || moves.empty() }; }
    std::vector<std::string> viewerIds() const override { return viewers_; }
    std::vector<std::pair<std::string, std::string>> moves;
    int shutdowns = 0;

private:
    bool moves_;
    std::vector<std::string> viewers_;
};

// The claims of a join token, when its signature holds under `secret`.
std::optional<nlohmann::json> verifiedClaims(const std::string& token, const std::string& secret)
{
    const auto parts = QByteArray::fromStdString(token).split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const QByteArray signature = QMessageAuthenticationCode::hash(
        parts[0] + "." + parts[1], QByteArray::fromStdString(secret), QCryptographicHash::Sha256);
    if (signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != parts[2])
        return std::nullopt;
    return nlohmann::json::parse(
        QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding).toStdString(), nullptr, false);
}

// The LAN leg's restart moves the running leg onto the relaunched server with a fresh LAN token,
// leaving the other legs and the shared capture alone; when the move fails the leg stays in place
// and the repair policy decides between a full restart and parking the Wi-Fi leg.
TEST_F(NudgeFixture, TheLanLegsRestartMovesTheRunningLegOntoTheRelaunchedServer)
{
    std::filesystem::create_directories(root / "bin");
    const auto script = root / "bin" / "zadivur-server";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const struct {
        const char* name;
        bool moves;
        std::vector<std::string> relayViewers;
        std::string line;
    } cases[] = {
        { "the move succeeds", true, {}, "restartLAN: LAN leg reconnected (other legs untouched: Rozeruva)" },
        { "it fails with a viewer on the relay leg", false, { "ios-viewer-1" },
            "restartLAN: LAN reconnect did not complete → Wi-Fi leg parked, no full restart (relay:ios-viewer-1 "
            "watching on another leg, so the Wi-Fi leg parks rather than take that leg down)" },
        { "it fails with nobody elsewhere", false, {},
            "restartLAN: LAN reconnect failed/timeout → full restart (no viewer on another leg, so the full "
            "restart drops nobody)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        HostController::Services s = services();
        s.hooks.start = [] {};
        s.timings.restartPause = 10ms;
        s.timings.lazyStartWait = 10ms;
        s.timings.lanReconnectSettle = 10ms;
        HostController host(s);
        auto lan = std::make_shared<MovingLeg>(c.moves);
        auto relay = std::make_shared<MovingLeg>(true, c.relayViewers);
        host.setLanLeg(lan);
        host.setRelayLeg(relay);
        host.startServer();
        host.restartLAN();
        ASSERT_TRUE(kovra::test::pumpUntil(
            [&] { return std::find(lines.begin(), lines.end(), c.line) != lines.end(); }, 10s))
            << (lines.empty() ? "" : lines.back());
        ASSERT_EQ(lan->moves.size(), 1u);
        EXPECT_EQ(lan->moves[0].first, "ws://127.0.0.1:" + std::to_string(s.serverPort));
        const auto claims = verifiedClaims(lan->moves[0].second,
            kovra::LanAuth::secret(defaults, kovra::LanAuth::mirrorFile(), [](const std::string&) {}));
        ASSERT_TRUE(claims) << "signed with the LAN secret";
        EXPECT_EQ((*claims)["sub"], "mac-host-0123456789ab");
        EXPECT_EQ((*claims)["video"]["canPublish"], true);
        EXPECT_TRUE(relay->moves.empty());
        if (c.relayViewers.empty() && !c.moves) {
            // The full restart takes the legs down in its own way; it ends before the host goes.
            EXPECT_TRUE(kovra::test::pumpUntil([&] { return !host.isRestarting(); }, 10s));
            continue;
        }
        EXPECT_EQ(lan->shutdowns, 0) << "the leg is moved, not replaced";
        EXPECT_EQ(relay->shutdowns, 0);
        const auto legs = host.allPublishers();
        ASSERT_FALSE(legs.empty());
        EXPECT_EQ(legs.front(), lan) << "the LAN leg stays in place";
        EXPECT_FALSE(host.isRestarting());
    }
}

// Each heal tick copies why pointer input is yielded to the local person, and its end.
TEST_F(NudgeFixture, HealTickPublishesThePointerYield)
{
    std::optional<std::string> yielding;
    HostController::Services s = services();
    s.yieldReason = [&yielding] { return yielding; };
    HostController host(s);
    int changes = 0;
    QObject::connect(&host, &HostController::stateChanged, [&changes] { ++changes; });
    host.healTickNow();
    EXPECT_EQ(host.glideYield(), std::nullopt);
    yielding = "a glide holds the pointer";
    host.healTickNow();
    EXPECT_EQ(host.glideYield(), yielding);
    const int afterYield = changes;
    EXPECT_GT(afterYield, 0);
    host.healTickNow();
    EXPECT_EQ(changes, afterYield) << "no change, no notice";
    yielding.reset();
    host.healTickNow();
    EXPECT_EQ(host.glideYield(), std::nullopt);
}

// A leg that records what the host announced to it.
class AnnouncedLeg : public kovra::HostLeg {
public:
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    void announceHostAway(const std::string& kind) override { kinds.push_back(kind); }
    std::vector<std::string> kinds;
};

TEST_F(NudgeFixture, SleepRestartShutdownLogOutAndWakeAreAnnouncedOnEveryLeg)
{
    HostController host(services());
    auto source = std::make_unique<kovra::platform::SimPowerEvents>();
    auto* events = source.get();
    host.watchForGoingAway(std::move(source));
    events->raise(kovra::platform::PowerEvent::willSleep); // no leg yet: nothing said
    kovra::test::drainEvents();
    EXPECT_TRUE(lines.empty());

    auto lan = std::make_shared<AnnouncedLeg>();
    auto relay = std::make_shared<AnnouncedLeg>();
    host.setLanLeg(lan);
    host.setRelayLeg(relay);
    using kovra::platform::PowerEvent;
    // The viewer's card names the way the host goes: "power" only when the system did not say.
    for (const auto event : { PowerEvent::willSleep, PowerEvent::didWake, PowerEvent::willRestart,
             PowerEvent::willShutDown, PowerEvent::willLogOut, PowerEvent::willPowerOff })
        events->raise(event);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return relay->kinds.size() == 6; }, 5s));
    EXPECT_EQ(
        lan->kinds, (std::vector<std::string> { "sleep", "", "restart", "shutdown", "logout", "power" }));
    EXPECT_EQ(relay->kinds, lan->kinds);
    EXPECT_EQ(lines.at(1), "host: going-away withdrawn sent to 0 viewer(s) on 2 leg(s) (this computer woke)");
}

std::string procText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Processes of ours running `program`, by /proc/<pid>/exe.
std::vector<pid_t> processesRunning(const std::filesystem::path& program)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path() / "exe", linkError) == program)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Tells when some process has opened a file (inotify IN_OPEN): the sign that a program given the
// file has passed its exec and runs its own code, so its /proc entries are complete.
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& file)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool valid() const { return fd_ >= 0; }
    /// Whether an open was reported since the watch began (non-blocking).
    bool opened()
    {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0)
            seen_ = true;
        return seen_;
    }

private:
    int fd_;
    bool seen_ = false;
};

TEST_F(NudgeFixture, RestartAppRelaunchesFromAnArgumentVectorWithoutAShell)
{
    // A program path and an argument a shell command line would mangle or run.
    const std::filesystem::path folder = root / "Kovra \"app\" $(touch pwned) `touch pwned`";
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = folder / "kovra tail";
    std::filesystem::copy_file("/usr/bin/tail", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string argument = (folder / "watched; touch pwned").string();
    std::ofstream(argument).put('\n');
    // The relaunched tail opens the file it follows once it runs. Its /proc/<pid>/exe already names
    // it while the kernel is still setting up the exec, when its cmdline reads empty: the test
    // reads /proc only after that open, of a process known to be running.
    OpenWatch followed(argument);
    ASSERT_TRUE(followed.valid());

    bool quitAsked = false;
    kovra::AppRelaunch::Plan plan;
    plan.job.program = program.string();
    plan.job.arguments = { "-f", argument };
    plan.waitLimit = 200ms; // this test process does not end: the relauncher goes on after the limit
    plan.quitAfter = 10ms;
    kovra::AppRelaunch::configure(plan, [&] { quitAsked = true; });

    HostController host(services());
    EXPECT_EQ(host.performNudge("restart-app"), std::make_pair(true, std::string("relaunching v1.4.2")));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return quitAsked && followed.opened(); }, 10s));
    const std::vector<pid_t> started = processesRunning(program);
    ASSERT_EQ(started.size(), 1u);
    const pid_t pid = started.front();
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string expected = program.string() + '\0' + "-f" + '\0' + argument + '\0';
    const std::string cmdline = procText(proc + "/cmdline");
    // The relaunched program is detached in a session of its own, not our child and not a shell's.
    const std::string statText = procText(proc + "/stat");
    std::istringstream stat(statText.substr(statText.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0, group = 0, session = 0;
    stat >> state >> parent >> group >> session;
    const std::string parentName = procText("/proc/" + std::to_string(parent) + "/comm");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(cmdline, expected);
    EXPECT_NE(parent, ::getpid());
    EXPECT_EQ(session, pid);
    for (const char* shell : { "sh\n", "bash\n", "dash\n" })
        EXPECT_NE(parentName, shell);
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    kovra::AppRelaunch::configure(kovra::AppRelaunch::standardPlan(), {});
}

TEST_F(NudgeFixture, TheDiagnosticsReportCarriesThePasteTrail)
{
    // The app's ring takes the paste-fidelity lines once it exists; the host's snapshot carries
    // the trail into the bundle and the human-readable report alike.
    auto& ring = kovra::DiagLog::shared();
    auto& trail = kovra::PasteFidelity::shared();
    const std::string event = "host clip-write " + trail.note(std::string("paste me")) + " probe";
    trail.event(event);
    const auto ringLines = ring.lines();
    EXPECT_TRUE(std::any_of(ringLines.begin(), ringLines.end(),
        [&](const std::string& line) { return line.find(event) != std::string::npos; }));

    HostController host(services());
    const kovra::MacDiagSnapshot snapshot = host.diagSnapshot();
    ASSERT_FALSE(snapshot.pasteTrail.empty());
    EXPECT_NE(snapshot.pasteTrail.back().find(event), std::string::npos) << snapshot.pasteTrail.back();
    const auto bundle = nlohmann::json::parse(kovra::MacDiag::json(snapshot, "manual", "", {}));
    ASSERT_TRUE(bundle.contains("paste"));
    EXPECT_EQ(bundle.at("paste").back(), snapshot.pasteTrail.back());
    const std::string report = kovra::MacDiag::text(snapshot);
    EXPECT_NE(report.find("paste trail:\n"), std::string::npos) << report;
    EXPECT_NE(report.find(event), std::string::npos) << report;
    EXPECT_EQ(report.find("paste me"), std::string::npos) << "the trail never carries clipboard text";
}

TEST(Diagnostics, BundleReachesTheFeedbackRouteWithoutSecrets)
{
    kovra::test::CloudFixture cloud;
    auto defaults = kovra::platform::Defaults::standard();
    const std::string lanSecret = "q3J9xLrTz0aWvK2mNpBc7dEfGhIjKlMnOpQrStUvWxY";
    const std::string pin = "482913";
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJtYWMtaG9zdCJ9.c2lnbmF0dXJl";
    defaults.setString("lan_secret_v1", lanSecret);

    kovra::MacDiagSnapshot snapshot;
    snapshot.publishing = true;
    snapshot.viewers = 1;
    snapshot.status = "Publishing · Wi-Fi";
    snapshot.mode = "Home";
    snapshot.ringLines = { "12:00:01  server keys: secret " + lanSecret,
        "12:00:02  webviewer pin " + pin + " shown", "12:00:03  joined with " + jwt,
        "12:00:04  Authorization: Bearer " + std::string(kovra::test::kTestBearer),
        "12:00:05  register install key install-key-of-this-mac" };
    const auto secrets = kovra::MacDiag::knownSecrets(defaults, { pin });
    const std::string bundle = kovra::MacDiag::json(snapshot, "manual", "see " + pin, secrets);

    std::optional<std::optional<std::string>> answer;
    kovra::MacDiagUpload::sendBundle(
        bundle, "manual", [&](std::optional<std::string> code) { answer = code; });
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return answer.has_value(); }, 10s));
    ASSERT_TRUE(answer->has_value());
    ASSERT_EQ(cloud.server->diagnostics().size(), 1u);
    const kovra::cloud::DiagnosticsUpload& got = cloud.server->diagnostics().front();
    EXPECT_EQ(got.code, **answer);
    EXPECT_EQ(got.reason, "manual");
    EXPECT_EQ(got.device, "0a1b2c3d4e5f");
    for (const std::string& secret : { lanSecret, pin, jwt, std::string(kovra::test::kTestBearer),
             std::string("install-key-of-this-mac") })
        EXPECT_EQ(got.body.find(secret), std::string::npos) << secret;
    const auto parsed = nlohmann::json::parse(got.body);
    EXPECT_EQ(parsed.at("host").at("status"), "Publishing · Wi-Fi");
    EXPECT_EQ(parsed.at("log").at(1), "12:00:02  webviewer pin [redacted] shown");

    // Nowhere to send it: the completion says so with no code.
    defaults.setString("cloud.pairingBase", "https://127.0.0.1:1");
    answer.reset();
    kovra::MacDiagUpload::sendBundle(
        bundle, "manual", [&](std::optional<std::string> code) { answer = code; });
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return answer.has_value(); }, 10s));
    EXPECT_FALSE(answer->has_value());
}

} // namespace
