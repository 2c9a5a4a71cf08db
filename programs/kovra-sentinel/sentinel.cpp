#include "sentinel.h"

#include "platform/input_gate.h"
#include "platform/lock_screen_process.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "platform/system_log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kovra::sentinel {

namespace {

double clockNow(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wallNow()
{
    return clockNow(CLOCK_REALTIME);
}

double monotonicNow()
{
    return clockNow(CLOCK_MONOTONIC);
}

std::string utcText(const char* format)
{
    const time_t t = time(nullptr);
    tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

int pidfdOpen(int pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

class Agent {
public:
    explicit Agent(const Options& options)
        : options_(options)
        , log_(options.logFile, &monotonicNow)
        , locker_(platform::createScreenLocker(options.logindBus))
    {
    }

    ~Agent()
    {
        if (exitFd_ >= 0)
            close(exitFd_);
    }

    int run()
    {
        log_.line("Kovra Lock Watchdog started (pid " + std::to_string(getpid()) + ")");
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timer < 0) {
            log_.line("no timer descriptor: the watchdog cannot run");
            return 1;
        }
        itimerspec every {};
        every.it_value.tv_nsec = 1; // at once
        every.it_interval.tv_nsec = 200'000'000;
        timerfd_settime(timer, 0, &every, nullptr);
        for (;;) {
            pollfd fds[2] = { { timer, POLLIN, 0 }, { exitFd_, POLLIN, 0 } };
            const int n = poll(fds, exitFd_ >= 0 ? 2 : 1, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                log_.line("poll failed; the watchdog stops");
                close(timer);
                return 1;
            }
            if (exitFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                exited();
            if (fds[0].revents & POLLIN) {
                uint64_t ticks = 0;
                [[maybe_unused]] auto r = read(timer, &ticks, sizeof ticks);
                check();
            }
        }
    }

private:
    std::filesystem::path lockFile() const { return KovraLockFlag::lockFile(options_.dataFolder); }

    void unwatch()
    {
        if (exitFd_ >= 0)
            close(exitFd_);
        exitFd_ = -1;
        watchedPid_ = 0;
        still_.reset();
    }

    void check()
    {
        const double beatAt = wallNow();
        if (beatAt - lastBeat_ >= 1 || beatAt < lastBeat_) {
            lastBeat_ = beatAt;
            KovraLockFlag::write(KovraLockFlag::Watchdog { int32_t(getpid()), beatAt, 1 },
                KovraLockFlag::watchdogFile(options_.dataFolder));
        }
        const auto flag = KovraLockFlag::readState(lockFile());
        if (flag && flag->locked)
            handed_.reset(); // the app guards again
        else if (handed_)
            watchHandOver();
        // The flag's age is measured on a clock read after the flag itself: a time taken before
        // (the watchdog's own write and its flush to disk come between) makes a heartbeat written
        // meanwhile look younger than it is, and a hung app's silence shorter.
        const double now = wallNow();
        if (!flag || !flag->locked) {
            if (watchedPid_ != 0)
                unwatch();
            asking_ = false;
            return;
        }
        const int32_t pid = flag->pid;
        const auto boot = KovraLockFlag::bootTime();
        const bool beforeBoot = boot && flag->heartbeat < *boot;
        if (!beforeBoot && pid != watchedPid_) {
            unwatch();
            watchedPid_ = pid;
            exitFd_ = pid > 0 ? pidfdOpen(pid) : -1;
            log_.line("guarding Kovra Lock for pid " + std::to_string(pid));
        }
        const bool isAlive = alive(pid);
        const auto verdict
            = KovraLockFlag::verdict(flag, now, isAlive, KovraLockFlag::hangLimit, KovraLockFlag::bootTime());
        switch (verdict.action) {
        case KovraLockFlag::Action::lockNow:
            fallBack(verdict.reason, *flag);
            return;
        case KovraLockFlag::Action::waitForApp:
            if (!loggedWait_) {
                loggedWait_ = true;
                log_.line(verdict.reason + "; leaving it to Kovra Desktop for "
                    + KovraLockFlag::wholeSeconds(KovraLockFlag::bootGrace)
                    + " s after boot (skips the lock on a trusted network, locks otherwise)");
            }
            return;
        case KovraLockFlag::Action::guarding:
            // The wall clock may step back: a heartbeat that has not moved for longer than the hang
            // limit of monotonic time while the app lives is a hung app all the same.
            if (!beforeBoot && isAlive && still_.stale(pid, flag->heartbeat, monotonicNow())) {
                fallBack("Kovra Desktop stopped answering for more than "
                        + KovraLockFlag::wholeSeconds(KovraLockFlag::hangLimit)
                        + " s while Kovra Lock was on",
                    *flag);
            }
            return;
        case KovraLockFlag::Action::idle:
            return;
        }
    }

    void exited()
    {
        const int32_t pid = watchedPid_;
        if (exitFd_ >= 0)
            close(exitFd_);
        exitFd_ = -1; // the descriptor stays readable once the process ended
        const auto flag = KovraLockFlag::readState(lockFile());
        if (flag && flag->locked && flag->pid == pid)
            fallBack("Kovra Desktop (pid " + std::to_string(pid) + ") ended while Kovra Lock was on", *flag);
    }

    // Returns the display the devices were held on.
    std::string giveDevicesBack()
    {
        const auto recordFile = KovraLockFlag::floatRecordFile(options_.dataFolder);
        const auto record = platform::readFloatRecord(recordFile);
        std::string display = record && !record->display.empty() ? record->display : options_.display;
        auto hierarchy = platform::openX11Hierarchy(display);
        if (!hierarchy) {
            if (record)
                log_.line("could not reach the display to give held input devices back");
            return display;
        }
        const auto back = platform::reattachDevices(*hierarchy, record);
        if (!back.empty())
            log_.line("gave back " + std::to_string(back.size()) + " held input device(s)");
        if (record) {
            std::error_code ec;
            std::filesystem::remove(recordFile, ec);
        }
        return display;
    }

    // After a fall-back the session stays handed to the lock screen until the person unlocks it
    // there. logind tells only that the lock screen went away; how its process ended tells why.
    void watchHandOver()
    {
        const auto locked = locker_->isLocked();
        if (!locked)
            return; // unreadable: asked again next tick
        if (*locked) {
            if (!handed_->locker) {
                handed_->locker = platform::findLockScreenProcess(handed_->display);
                if (handed_->locker) {
                    handed_->lockerName
                        = platform::ProcessTable::name(handed_->locker->pid()).value_or("the lock screen")
                        + " (pid " + std::to_string(handed_->locker->pid()) + ")";
                    log_.line("the desktop's lock screen is " + handed_->lockerName
                        + "; watched until it is unlocked");
                }
            }
            return;
        }
        KovraLockFlag::LockScreenSeen seen;
        seen.locker = handed_->lockerName;
        if (handed_->locker) {
            seen.stillRuns = handed_->locker->running();
            if (const auto end = handed_->locker->end())
                (end->bySignal ? seen.signal : seen.exitStatus) = end->code;
        }
        const auto verdict = KovraLockFlag::judgeLockScreenEnd(seen);
        const std::string display = handed_->display;
        const bool untoldAsked = handed_->untoldAsked;
        handed_.reset();
        if (verdict.end == KovraLockFlag::LockScreenEnd::unlocked) {
            log_.line("the desktop's lock screen was unlocked at this computer (" + verdict.how
                + "); the fail-safe ends");
            return;
        }
        // An end nothing can read fails closed like a killed locker, once: a person who had
        // unlocked types the password a second time, as the app's own road asks in the same case.
        // The lock screen asked for again ending so too is taken for the person's: asking on for
        // ever would shut out someone who unlocks each time.
        if (verdict.end == KovraLockFlag::LockScreenEnd::untold && untoldAsked) {
            log_.line("FAIL-SAFE: the desktop's lock screen asked for again went away, and whether someone "
                      "unlocked it cannot be told either ("
                + verdict.how + "); it is not asked for again, as that could shut out the person");
            KovraLockFlag::write(
                KovraLockFlag::Broken { wallNow(),
                    "the lock screen went away twice, and whether someone unlocked it cannot be "
                    "told ("
                        + verdict.how + ")" },
                KovraLockFlag::brokenFile(options_.dataFolder));
            return;
        }
        const std::string what = verdict.end == KovraLockFlag::LockScreenEnd::broken
            ? "went away without an unlock"
            : "went away, and whether someone unlocked it cannot be told";
        const auto outcome = locker_->lockNow(std::chrono::seconds(2));
        log_.line("FAIL-SAFE: the desktop's lock screen " + what + " (" + verdict.how + "); the lock screen "
            + (outcome.engaged ? "is up again" : "COULD NOT BE ENGAGED again (" + outcome.detail + ")"));
        KovraLockFlag::write(KovraLockFlag::Broken { wallNow(),
                                 "the lock screen " + what + " (" + verdict.how + "); the watchdog "
                                     + (outcome.engaged ? "put it up again" : "could not put it up again") },
            KovraLockFlag::brokenFile(options_.dataFolder));
        if (outcome.engaged)
            handed_ = Handed { display, nullptr, {},
                untoldAsked || verdict.end == KovraLockFlag::LockScreenEnd::untold };
    }

    void fallBack(const std::string& reason, const KovraLockFlag::State& state)
    {
        if (monotonicNow() < retryAt_)
            return;
        const auto outcome = locker_->lockNow(std::chrono::seconds(2));
        if (!outcome.engaged) {
            // The guard holds on: the devices stay held and the flag locked, so the session is
            // never left open at the desk, and the lock screen is asked for again shortly.
            retryAt_ = monotonicNow() + lockRetryGap;
            // The reason is told once; the asks after it write one unchanging line, which the log
            // counts instead of repeating (a hung app's reason names a growing age).
            if (!asking_)
                log_.line("FAIL-SAFE: " + reason + "; the desktop's lock screen COULD NOT BE ENGAGED ("
                    + outcome.detail + "); input stays held and the lock screen is asked for again");
            else
                log_.line("FAIL-SAFE: the desktop's lock screen still COULD NOT BE ENGAGED (" + outcome.detail
                    + "); input stays held and the lock screen is asked for again");
            asking_ = true;
            return;
        }
        retryAt_ = 0;
        asking_ = false;
        // The lock screen reads the keyboard and mouse once they are back on their masters.
        handed_ = Handed { giveDevicesBack(), nullptr, {} };
        log_.line("FAIL-SAFE: " + reason + "; the desktop's lock screen engaged");
        KovraLockFlag::State unlocked = state;
        unlocked.locked = false;
        unlocked.note = "fell back to the desktop's lock screen at " + utcText("%Y-%m-%d %H:%M:%S +0000")
            + " (" + reason + ")";
        KovraLockFlag::write(unlocked, lockFile());
        unwatch();
    }

    static constexpr double lockRetryGap = 5; ///< seconds between asks while no lock screen comes up

    Options options_;
    SentinelLog log_;
    std::unique_ptr<platform::ScreenLocker> locker_;
    double lastBeat_ = 0;
    int32_t watchedPid_ = 0;
    double retryAt_ = 0; ///< monotonic: no lock screen is asked for before
    int exitFd_ = -1;
    bool loggedWait_ = false;
    bool asking_ = false; ///< a lock screen was asked for this locked flag and did not come up
    StillHeartbeat still_;
    // The lock screen the fail-safe put up, watched until it goes away.
    struct Handed {
        std::string display;
        std::shared_ptr<platform::PeerProcess> locker;
        std::string lockerName;
        bool untoldAsked = false; ///< asked for again once already after an end nothing could read
    };
    std::optional<Handed> handed_;
};

} // namespace

SentinelLog::SentinelLog(std::filesystem::path file, std::function<double()> monotonic)
    : file_(std::move(file))
    , monotonic_(std::move(monotonic))
{
}

void SentinelLog::line(const std::string& message)
{
    const double now = monotonic_();
    if (message == last_ && now - lastAt_ < 60) {
        ++held_;
        return;
    }
    std::string text = message;
    if (message == last_ && held_ > 0) {
        text += " (the same line " + std::to_string(held_) + " more time(s) in the last minute)";
    } else if (held_ > 0) {
        // Another line ends the run: how often the held one came is still told.
        append(last_ + " (the same line " + std::to_string(held_) + " more time(s) in the last minute)");
    }
    last_ = message;
    lastAt_ = now;
    held_ = 0;
    append(text);
}

void SentinelLog::append(const std::string& message)
{
    // Owner-only like every other file of the app; a log an older build left readable by others
    // is narrowed on the first line written.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(file_.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT && platform::Paths::ensurePrivateFolder(file_.parent_path()))
        fd = ::open(file_.c_str(), flags, 0600);
    if (fd < 0)
        return;
    if (!narrowed_) {
        ::fchmod(fd, 0600);
        narrowed_ = true;
    }
    platform::writeAll(fd, "[" + utcText("%Y-%m-%dT%H:%M:%SZ") + "] " + message + "\n");
    ::close(fd);
}

bool alive(int64_t pid)
{
    if (pid < 1 || pid > 0x7fffffff)
        return false;
    if (kill(pid_t(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

int selfTest()
{
    using F = KovraLockFlag;
    const double now = 1'000'000;
    const F::State flag { true, 4242, 999'999, 999'940, std::nullopt };
    auto with = [&](double heartbeat) {
        F::State s = flag;
        s.heartbeat = heartbeat;
        return s;
    };
    auto contains
        = [](const F::Verdict& v, const char* text) { return v.reason.find(text) != std::string::npos; };
    int failed = 0;
    auto report = [&](bool pass, const std::string& name) {
        std::printf("%s %s\n", pass ? "PASS" : "FAIL", name.c_str());
        failed += pass ? 0 : 1;
    };
    report(F::verdict(std::nullopt, now, false).action == F::Action::idle, "no file: idle");
    report(F::verdict(F::State { false, 1, 0, 0, std::nullopt }, now, false).action == F::Action::idle,
        "unlocked + dead app: idle (quitting while unlocked is fine)");
    report(F::verdict(flag, now, true).action == F::Action::guarding, "locked + live fresh app: guarding");
    report(F::verdict(flag, now, false).action == F::Action::lockNow, "locked + dead app: lock");
    report(F::verdict(with(999'989), now, true).action == F::Action::lockNow, "locked + frozen app: lock");
    report(F::verdict(with(999'991), now, true).action == F::Action::guarding,
        "locked + 9 s heartbeat: still guarding");
    {
        const auto v = F::verdict(flag, now, false, F::hangLimit, 999'999.5);
        report(v.action == F::Action::waitForApp && contains(v, "before this computer restarted"),
            "a flag older than this boot, just after boot: Kovra decides, and the reason says the computer "
            "restarted");
    }
    {
        const auto v
            = F::verdict(with(now - F::bootGrace - 10), now, false, F::hangLimit, now - F::bootGrace - 1);
        report(v.action == F::Action::lockNow && contains(v, "before this computer restarted"),
            "a previous boot's flag Kovra never answered locks " + F::wholeSeconds(F::bootGrace)
                + " s after boot");
    }
    {
        const auto v = F::verdict(flag, now, false, F::hangLimit, 996'400);
        report(v.action == F::Action::lockNow && contains(v, "ended while Kovra Lock was on"),
            "DECOY: a flag written this boot reads as Kovra ending");
    }
    const auto boot = F::bootTime();
    report(boot && *boot > 1'600'000'000, "boot time reads from the kernel");
    report(alive(getpid()), "pid probe: self is alive");
    report(!alive(0), "pid probe: pid 0 is not an app");
    if (failed == 0)
        std::printf("ALL PASS\n");
    else
        std::printf("%d FAILED\n", failed);
    return failed == 0 ? 0 : 1;
}

int runAgent(const Options& options)
{
    Agent agent(options);
    return agent.run();
}

} // namespace kovra::sentinel
