#include "app/lock/lock_selftest.h"

#include "app/lock/cover_look.h"
#include "app/lock/lock_controller.h"
#include "app/lock/secure_input_rule.h"
#include "app/lock/watchdog_link.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_switches.h"
#include "kovra_build_paths.h"
#include "platform/input_gate.h"
#include "platform/password_check.h"

#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace kovra {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

void secureInputCases(const std::function<void(const std::string&, bool)>& check)
{
    using namespace KovraLockSecureInput;
    const auto driving = [](double remote, double local) {
        return Reading { true, false, false, true, remote, local };
    };
    check("secure input: a driving viewer's password field keeps the keyboard",
        decide(driving(5, 60)) == Verdict::yieldToViewer);
    check("secure input: remote input exactly 120 s ago still drives",
        decide(driving(120, 60)) == Verdict::yieldToViewer);
    check("secure input: 120.5 s ago is an idle viewer", decide(driving(120.5, 60)) == Verdict::viewerIdle);
    check("secure input: a negative remote age never drives", decide(driving(-1, 60)) == Verdict::viewerIdle);
    check("secure input: the remote age skips a stepped-back clock", sinceRemoteInput(7, -3) == 7);
    check("secure input: no remote input on either clock is an idle viewer",
        sinceRemoteInput(inf, inf) == inf && decide(driving(inf, 60)) == Verdict::viewerIdle);
    check("secure input: an unreadable local clock is someone here",
        decide(driving(5, std::nan(""))) == Verdict::touchedHere);
    check("secure input: 15 s is someone here, 15.5 s is not",
        decide(driving(5, 15)) == Verdict::touchedHere && decide(driving(5, 15.5)) == Verdict::yieldToViewer);
    check("secure input: nobody connected takes the keyboard back",
        decide({ true, false, false, false, 5, 1 }) == Verdict::nobodyConnected);
    check("secure input: the strict setting outranks a driving viewer",
        decide({ true, false, true, true, 5, 60 }) == Verdict::strictSetting);
    check("secure input: off or already active is nothing to do",
        decide({ false, false, true, true, 5, 60 }) == Verdict::nothingToDo
            && decide({ true, true, true, true, 5, 60 }) == Verdict::nothingToDo);
}

void lockRuleCases(const std::function<void(const std::string&, bool)>& check)
{
    KovraLockBackoff b;
    bool handed = false;
    for (int i = 0; i < 3; ++i)
        handed |= b.fail(100);
    check("back-off: three free tries", !handed && b.blockedUntil <= 100);
    b.fail(100);
    check("back-off: the fourth failure waits 5 s", std::abs(b.blockedUntil - 105) < 1e-9);
    for (int i = 0; i < 5; ++i)
        handed |= b.fail(100);
    check("back-off: the tenth failure hands over", !handed && b.fail(100));
    check("back-off: the wait words",
        lockWaitMessage(5).rfind("Too many tries. Try again in 5 second", 0) == 0
            && lockWaitMessage(125).find("3 minute") != std::string::npos);
    const auto battery = [](bool has, bool charger, int percent) {
        platform::BatteryState s;
        s.hasBattery = has;
        s.providing = charger ? platform::PowerSource::charger : platform::PowerSource::battery;
        s.percent = percent;
        return s;
    };
    check("power: no battery allows", KovraLockPower::from(battery(false, false, 0)).mayEngage(false));
    check("power: the charger at 75% allows, 74% does not",
        KovraLockPower::from(battery(true, true, 75)).mayEngage(false)
            && !KovraLockPower::from(battery(true, true, 74)).mayEngage(false));
    check("power: a viewer holds on battery at 40%, not at 39% even on the charger",
        KovraLockPower::from(battery(true, false, 40)).mayEngage(true)
            && !KovraLockPower::from(battery(true, true, 39)).mayEngage(true));
    check("keys: Return submits", LockKey::classify(36, "\r", 0).kind == LockKey::Kind::submit);
    check("keys: an accented character types",
        LockKey::classify(14, "é", LockFlags::option) == LockKey { LockKey::Kind::character, "é" });
    check("keys: a Control chord does not type",
        LockKey::classify(0, "a", LockFlags::control).kind == LockKey::Kind::other);
    check("ages: never, and whole seconds",
        lockAge(inf) == "never" && lockAge(400 * 86400.0) == "never" && lockAge(12.7) == "12 s");
    check("idle minutes: unset 5, 1 stays, 500 is 240",
        lockIdleMinutes(0) == 5 && lockIdleMinutes(-2) == 5 && lockIdleMinutes(1) == 1
            && lockIdleMinutes(500) == 240);
    check("foreground asks: a flicker is not fought, then 1 s apart, 10 s from the sixth",
        !foregroundAskDue(10.1, 10, 0, 0) && foregroundAskDue(10.2, 10, 0, 0)
            && !foregroundAskDue(20, 10, 5, 15) && foregroundAskDue(25, 10, 5, 15));
}

void watchdogCases(const std::function<void(const std::string&, bool)>& check)
{
    using S = platform::ServiceStatus;
    check("watchdog: a build copy registers nothing",
        decideWatchdogStep(false, S::notRegistered, true, true, true) == WatchdogStep::leaveAlone);
    check("watchdog: enabled and beating is healthy",
        decideWatchdogStep(true, S::enabled, false, true, true) == WatchdogStep::healthy);
    check("watchdog: just registered waits",
        decideWatchdogStep(true, S::enabled, true, false, true) == WatchdogStep::wait);
    check("watchdog: enabled and dead re-registers after the gap",
        decideWatchdogStep(true, S::enabled, true, true, true) == WatchdogStep::rebind
            && decideWatchdogStep(true, S::enabled, true, true, false) == WatchdogStep::broken);
    check("watchdog: a live process never excuses a missing unit",
        decideWatchdogStep(true, S::notRegistered, false, true, true) == WatchdogStep::registerIt);
    check("watchdog: attempts 300 s apart, 3600 s from the fourth",
        watchdogAttemptGap(2) == 300 && watchdogAttemptGap(3) == 3600);
    const double now = 1'700'000'000;
    check("watchdog: no heartbeat file needs repair",
        watchdogNeedsRepair(std::nullopt, now) && !watchdogAlive(std::nullopt, now));
    check("watchdog: 5 s old from a live process is left alone",
        !watchdogNeedsRepair(WatchdogBeat { now - 5, true }, now)
            && !watchdogAlive(WatchdogBeat { now - 5, true }, now));
    check("watchdog: 31 s old is stuck", watchdogNeedsRepair(WatchdogBeat { now - 31, true }, now));
    check("watchdog: a gone process needs repair", watchdogNeedsRepair(WatchdogBeat { now - 1, false }, now));
    check("installed copy: /usr/bin and ~/.local/bin are, a build tree is not",
        isInstalledCopy("/usr/bin", "/home/a") && isInstalledCopy("/home/a/.local/bin", "/home/a")
            && !isInstalledCopy("/home/a/kovra/build/programs/kovra-desktop", "/home/a"));
    timespec boot {}, wall {};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_REALTIME, &wall);
    check("clock: the boot-time clock places the boot in the past",
        boot.tv_sec > 0 && wall.tv_sec - boot.tv_sec > 0);
}

// The gate reads characters on its own thread with xkbcommon, never with the toolkit: a
// detached thread reads what the French layout's 2 key types; the main thread waits up to 5 s.
void gateReadingCase(const std::function<void(const std::string&, bool)>& check)
{
    struct Result {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> text;
        bool finished = false;
    };
    auto result = std::make_shared<Result>();
    std::thread([result] {
        auto text = platform::typedTextOnLayout("fr", 3 + 8); // evdev KEY_2, the AE02 position
        std::lock_guard guard(result->mutex);
        result->text = std::move(text);
        result->finished = true;
        result->done.notify_all();
    }).detach();
    std::unique_lock lock(result->mutex);
    const bool finished
        = result->done.wait_for(lock, std::chrono::seconds(5), [&] { return result->finished; });
    check("gate reading: characters are read off the main thread without the toolkit",
        finished && result->text == std::optional<std::string>("é"));
}

std::filesystem::path shippedPam()
{
    const std::filesystem::path installed
        = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
        / "../share/kovra-desktop/pam";
    std::error_code ec;
    return std::filesystem::is_directory(installed, ec)
        ? installed
        : std::filesystem::path(KOVRA_SOURCE_SHARE_DIR) / "pam";
}

// Every rule of the service is pam_unix: a wrong password then counts toward no lockout module.
bool onlyPamUnix(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    int rules = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string type, control, module;
        if (!(words >> type) || type[0] == '#')
            continue;
        if (!(words >> control >> module) || module != "pam_unix.so")
            return false;
        ++rules;
    }
    return rules > 0;
}

void passwordCase(const std::function<void(const std::string&, bool)>& check)
{
    const std::string name = "password: a wrong password is refused by the kovra-lock PAM service";
    platform::PasswordCheckSetup setup;
    setup.shippedFolder = shippedPam();
    const auto folder = platform::PasswordCheck::serviceFolder(setup);
    if (!folder || !onlyPamUnix(*folder / setup.service)) {
        check(name + " (fixture could not be set up: no kovra-lock service holding pam_unix only)", false);
        return;
    }
    bool accepted = true;
    std::thread([&] {
        std::string wrong = "kovra lock self-test: certainly not the password";
        accepted = platform::PasswordCheck::verify(wrong, setup);
    }).join();
    check(name, !accepted);
}

} // namespace

int runLockSelftest(const std::function<void(const std::string&, bool)>& check)
{
    int failures = 0;
    const auto counted = [&](const std::string& name, bool ok) {
        failures += ok ? 0 : 1;
        check(name, ok);
    };
    secureInputCases(counted);
    localKeyWatchSelftest([&](const std::string& name, bool ok) { counted("local key watch: " + name, ok); });
    lockRuleCases(counted);
    gateReadingCase(counted);
    watchdogCases(counted);
    passwordCase(counted);
    return failures;
}

int lockSelftestCLI()
{
    const int failures = runLockSelftest([](const std::string& name, bool ok) {
        std::fprintf(stdout, "%s %s\n", ok ? "PASS" : "FAIL", name.c_str());
        std::fflush(stdout);
    });
    if (failures == 0)
        std::fprintf(stdout, "ALL PASS\n");
    else
        std::fprintf(stdout, "%d FAILED\n", failures);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

void installLockSelftestSwitch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--kovra-lock-selftest"), [](const QStringList&) { return lockSelftestCLI(); },
        QStringLiteral(
            "run the host lock's decisions as named cases, print PASS or FAIL for each, and exit"));
}

} // namespace kovra
