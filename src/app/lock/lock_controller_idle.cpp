// The controller's keyboard rule under another client's grab, and the ways the lock goes up by
// itself: idle locking, the boot decision and the hot key.
#include "app/lock/cover_look.h"
#include "app/lock/lock_controller.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <limits>
#include <thread>

namespace kovra {

// Who owns the keyboard while another client holds it. On X11 the gate keeps this computer's
// keys either way; the verdict decides whether the lock fights for the front (raising its covers
// over the prompt) or leaves a driving viewer's password prompt alone.
void KovraLockController::secureInputStep(double t)
{
    using namespace KovraLockSecureInput;
    const auto watchMode = deps_.keyWatchMode();
    const int64_t foundNow = localKeyWatchStep(t, watchMode);
    const auto counts = gate_->counts();
    const double inf = std::numeric_limits<double>::infinity();
    const double gateAge = counts.lastRemoteAt > 0 ? t - counts.lastRemoteAt : inf;
    const double sinceRemote = sinceRemoteInput(gateAge, deps_.engineRemoteAge());
    // A key the watch found here (enforce mode) counts as input at this computer, like the gate's.
    const double localAge = std::min(
        localKeyAt_ > 0 ? t - localKeyAt_ : inf, counts.lastLocalAt > 0 ? t - counts.lastLocalAt : inf);
    Reading reading;
    reading.secureInput = secureNow_;
    // The grab is this app's own (a menu or the tray panel opened under the covers): the app holds
    // the keyboard itself, as the active app would. The covers never take a prompt's grab away.
    reading.appActive = secureNow_ && deps_.ownKeyboardGrab();
    reading.strict = deps_.strictSecureInput();
    reading.viewerConnected = deps_.viewerConnected();
    reading.sinceRemoteInput = sinceRemote;
    reading.sinceLocalInput = localAge;
    const Verdict verdict = decide(reading);
    const auto seconds = [&] { return std::to_string(static_cast<long long>(t - secureYieldSince_)); };
    if (verdict == Verdict::nothingToDo) {
        foregroundWanted_ = false;
        if (secureYielding_) {
            secureYielding_ = false;
            log("secure keyboard input ended after " + seconds() + " s; the keyboard here is held again");
            logLocalKeyWatchStretch(watchMode);
        }
        return;
    }
    if (verdict == Verdict::yieldToViewer) {
        foregroundWanted_ = false;
        if (!secureYielding_) {
            secureYielding_ = true;
            secureYieldSince_ = t;
            log("another app took secure keyboard input (usually a password field) while a viewer is driving "
                "(remote input "
                + lockAge(sinceRemote) + " ago, input at this computer " + lockAge(localAge)
                + " ago); Kovra stays in the background so they can type. Until it ends, keys at this "
                  "computer's own keyboard reach that app");
            yieldFoundAtStart_ = foundNow;
            yieldPostedAtStart_ = deps_.postedKeyDowns();
            yieldReadingsAtStart_ = watchReadings_;
            yieldSkippedAtStart_ = watchSkipped_;
        }
        return;
    }
    if (fight_.over)
        return;
    const std::string why = reason(verdict);
    if (fight_.want(!foregroundWanted_)) {
        foregroundWanted_ = false;
        log("the person at this computer kept choosing another app: " + std::to_string(fight_.stretches)
            + " stretches and " + std::to_string(fight_.asks) + " reopen asks this lock (" + why
            + "); Kovra stops taking the foreground and hands this computer to the desktop's lock screen");
        fallBackToSystemLock(
            "the foreground was taken from Kovra " + std::to_string(fight_.stretches) + " times this lock");
        return;
    }
    if (secureYielding_) {
        secureYielding_ = false;
        log("secure keyboard input was left with the remote person for " + seconds()
            + " s; asking for the foreground now: " + why);
        logLocalKeyWatchStretch(watchMode);
    }
    if (!foregroundWanted_) {
        foregroundWanted_ = true;
        foregroundWantedSince_ = t;
        foregroundAsks_ = 0;
    }
    askForTheForeground(t);
    if (t - lastSecureLog_ > 10) {
        lastSecureLog_ = t;
        log("another app holds secure keyboard input; Kovra asked for the foreground so the keyboard here "
            "stays held ("
            + why + "; remote input " + lockAge(sinceRemote) + " ago, input at this computer " + lockAge(localAge)
            + " ago)");
    }
}

int64_t KovraLockController::localKeyWatchStep(double t, KovraLockLocalKeyWatch::Mode mode)
{
    using Mode = KovraLockLocalKeyWatch::Mode;
    if (lastWatchMode_ != mode) {
        lastWatchMode_ = mode;
        resetLocalKeyWatch();
    }
    if (mode != Mode::enforce)
        localKeyAt_ = 0;
    const int64_t foundBefore = localKeys_.found;
    if (mode == Mode::off)
        return foundBefore;
    // A press posted or seen by the gate while the counter is read makes the reading unusable.
    const uint64_t posted = deps_.postedKeyDowns();
    const int64_t gateOther = gate_->counts().otherKeyDowns;
    const auto system = deps_.systemKeyDowns();
    if (!system || deps_.postedKeyDowns() != posted || gate_->counts().otherKeyDowns != gateOther) {
        ++watchSkipped_;
        return foundBefore;
    }
    ++watchReadings_;
    const auto outcome = localKeys_.read({ posted, gateOther, *system, secureNow_, t });
    const std::string tally = "this lock the X server counted " + std::to_string(localKeys_.systemTotal)
        + " key press(es), Kovra posted " + std::to_string(posted - watchPostedAtLock_) + ", the gate saw "
        + std::to_string(gateOther - watchGateAtLock_);
    using Kind = KovraLockLocalKeyWatch::Outcome::Kind;
    if (outcome.kind == Kind::found) {
        if (mode == Mode::enforce)
            localKeyAt_ = t;
        if (localKeyLogs_ < 8) {
            ++localKeyLogs_;
            log("local key watch: " + std::to_string(outcome.presses)
                + " key press(es) Kovra did not post while another app held secure keyboard input ("
                + std::to_string(localKeys_.found) + " found this lock; " + tally
                + "; which key is never read). "
                + (mode == Mode::enforce ? "That counts as someone at this computer"
                                         : "Observing only: nothing was changed"));
        }
    } else if (outcome.kind == Kind::untrusted) {
        log("local key watch: off until the next lock. Outside another program's keyboard grab the X "
            "server counted "
            + std::to_string(outcome.presses) + " key press(es) that neither Kovra nor its input gate saw ("
            + tally + "), so the count cannot say who pressed a key on this computer");
    }
    return foundBefore;
}

void KovraLockController::resetLocalKeyWatch()
{
    localKeys_ = {};
    localKeyAt_ = 0;
    localKeyLogs_ = 0;
    watchReadings_ = 0;
    watchSkipped_ = 0;
    watchPostedAtLock_ = deps_.postedKeyDowns();
    watchGateAtLock_ = gate_->counts().otherKeyDowns;
}

// What the watch saw over one yield to a remote person's secure input, in one line.
void KovraLockController::logLocalKeyWatchStretch(KovraLockLocalKeyWatch::Mode mode)
{
    if (mode == KovraLockLocalKeyWatch::Mode::off)
        return;
    std::string line = "local key watch over that stretch: Kovra posted "
        + std::to_string(deps_.postedKeyDowns() - yieldPostedAtStart_) + " key press(es), and it found "
        + std::to_string(localKeys_.found - yieldFoundAtStart_) + " that Kovra did not post ("
        + std::to_string(watchReadings_ - yieldReadingsAtStart_) + " readings, "
        + std::to_string(watchSkipped_ - yieldSkippedAtStart_) + " skipped";
    if (!localKeys_.base)
        line += ", NOT MEASURED: its level was not set yet";
    if (!localKeys_.reliable)
        line += ", NOT MEASURED: the watch is off for this lock, its count could not be trusted";
    line += ")";
    if (localKeys_.neverLanded >= 1) {
        line.append("; ").append(std::to_string(localKeys_.neverLanded));
        line.append(" posted key press(es) had not shown in the system's count after ");
        line.append(std::to_string(int(KovraLockLocalKeyWatch::settle))).append(" s this lock");
    }
    if (mode != KovraLockLocalKeyWatch::Mode::enforce) {
        line.append(". Observing only: ").append(KovraLockLocalKeyWatch::enforceKey);
        line.append(" makes a finding ask for the foreground");
    }
    log(line);
}

void KovraLockController::askForTheForeground(double t)
{
    if (!foregroundAskDue(t, foregroundWantedSince_, foregroundAsks_, lastForegroundAskAt_))
        return;
    lastForegroundAskAt_ = t;
    ++foregroundAsks_;
    fight_.asked();
    covers_->raise();
    if (foregroundAsks_ == 5)
        log("asked the window manager 5 times to bring Kovra forward and another app still holds the "
            "keyboard; asking every 10 s from here");
}

void KovraLockController::applySettings()
{
    idleTimer_.stop();
    if (deps_.mode() == KovraLockMode::off) {
        log("idle locking off (the menu item, Ctrl+Alt+Super+L and the viewer verb still engage it)");
        return;
    }
    ensureWatchdogRegistered();
    restartIdleClock();
    idleTimer_.start();
    const int n = lockIdleMinutes(deps_.idleMinutesSetting());
    std::string line = "armed (" + title(deps_.mode()) + "): engages after " + std::to_string(n)
        + " minute(s) with no input at this computer";
    if (deps_.mode() == KovraLockMode::trusted) {
        const auto networks = KovraLockPolicyStore::shared().policy().networks;
        std::string names;
        for (const auto& network : networks)
            names += (names.empty() ? "" : ", ") + network.name;
        line += ", except on " + std::to_string(networks.size()) + " trusted network(s): " + names;
    }
    log(line);
}

void KovraLockController::idleTick()
{
    if (deps_.mode() == KovraLockMode::off)
        return;
    if (now() - lastWatchdogLookAt_ >= 60) {
        lastWatchdogLookAt_ = now();
        if (deps_.watchdogNeedsRepair()) {
            ensureWatchdogRegistered();
        } else if (watchdogAttempts_ != 0) {
            watchdogAttempts_ = 0;
            watchdogStatus_ = "registered, enabled";
            log("watchdog running again");
        }
    }
    if (engaged_ || idleChecking_)
        return;
    const auto sinceInput = deps_.localIdle();
    if (!sinceInput)
        return; // the input clock does not run: nothing to measure idle time with
    // The system lock screen is asked for off the main loop (a bus call).
    idleChecking_ = true;
    std::weak_ptr<bool> weak = alive_;
    auto systemLocked = deps_.systemLocked;
    std::thread([this, weak, systemLocked, sinceInput] {
        const bool locked = systemLocked();
        QMetaObject::invokeMethod(QCoreApplication::instance(),
            platform::handedOver([this, weak, locked, sinceInput] {
                if (!weak.lock())
                    return;
                idleChecking_ = false;
                if (engaged_ || deps_.mode() == KovraLockMode::off)
                    return;
                if (locked) {
                    restartIdleClock();
                    idleBlipLogged_ = false;
                    return;
                }
                const double t = now();
                const double idle = std::min(t - idleClockAt_, *sinceInput);
                const int n = lockIdleMinutes(deps_.idleMinutesSetting());
                const std::string minutes = std::to_string(n) + " minute(s)";
                if (idle < n * 60.0) {
                    idleTrustLogged_ = idleBlipLogged_ = false;
                    return;
                }
                const bool trustedMode = deps_.mode() == KovraLockMode::trusted;
                if (trustedMode) {
                    const auto trust = deps_.currentTrust(600);
                    const auto lost = deps_.lostTrustAgo();
                    switch (idleNetworkStep(deps_.mode(), trust.trusted, lost)) {
                    case KovraLockIdleStep::stayUnlocked:
                        if (!idleTrustLogged_) {
                            idleTrustLogged_ = true;
                            log("no input for " + minutes + ", and this computer is on a " + trust.summary()
                                + ": staying unlocked");
                        }
                        idleBlipLogged_ = false;
                        return;
                    case KovraLockIdleStep::waitForNetwork:
                        if (!idleBlipLogged_) {
                            idleBlipLogged_ = true;
                            log("no input for " + minutes + "; the trusted network went away "
                                + std::to_string(static_cast<long long>(*lost)) + " s ago (" + trust.summary()
                                + "), so locking waits 300 s in case it comes back");
                        }
                        return;
                    case KovraLockIdleStep::lock:
                        break;
                    }
                    log("no input for " + minutes + ", and the network is " + trust.summary() + ": locking");
                }
                const auto power = KovraLockPower::from(deps_.battery());
                if (!power.mayEngage(deps_.viewerConnected())) {
                    const std::string reading = power.reading();
                    restartIdleClock();
                    lockScreenThen([this, minutes, reading](const platform::ScreenLockOutcome& outcome) {
                        if (outcome.engaged) {
                            log("no input for " + minutes + ", " + reading + ": used the desktop's lock screen instead");
                            restartIdleClock();
                            return;
                        }
                        engage("no input for " + minutes + ", and the desktop's lock screen could not be engaged", false,
                            true);
                    });
                    return;
                }
                engage("no input at this computer for " + minutes, false, false);
                if (engaged_ && trustedMode)
                    engagedForUntrustedNetwork_ = true;
            }),
            Qt::QueuedConnection);
    }).detach();
}

void KovraLockController::clearBootFlag(const std::string& note)
{
    const auto file = KovraLockFlag::lockFile(deps_.flagFolder);
    auto flag = KovraLockFlag::readState(file);
    if (!flag || !flag->locked)
        return;
    flag->locked = false;
    flag->note = note;
    KovraLockFlag::write(*flag, file);
}

void KovraLockController::decideBootLock(int32_t previousPid, double deadline)
{
    const std::string pid = std::to_string(previousPid);
    const auto mode = deps_.mode();
    if (mode == KovraLockMode::trusted) {
        const auto trust = deps_.currentTrust(600);
        if (trust.trusted) {
            clearBootFlag("cleared at launch: the computer restarted with Kovra Lock on (pid " + pid
                + ") and came back on a " + trust.summary());
            log("the computer restarted while Kovra Lock was on (pid " + pid + "); it came back on a "
                + trust.summary() + ", so no lock screen");
            return;
        }
        if (deadline > now()) {
            std::weak_ptr<bool> weak = alive_;
            QTimer::singleShot(2000, this, [this, weak, previousPid, deadline] {
                if (weak.lock())
                    decideBootLock(previousPid, deadline);
            });
            return;
        }
    }
    const std::string head = "the computer restarted while Kovra Lock was on (pid " + pid
        + ") and is not on a trusted network"
        + (mode == KovraLockMode::trusted ? std::string(" after 60 s") : " (mode " + title(mode) + ")");
    lockScreenThen([this, pid, head](const platform::ScreenLockOutcome& outcome) {
        clearBootFlag("cleared at launch after the desktop's lock screen (pid " + pid + ", before this computer restarted)");
        log(head + "; the desktop's lock screen "
            + (outcome.engaged ? "engaged" : "COULD NOT BE ENGAGED (" + outcome.detail + ")"));
        // The session is never left open: without the system's lock screen the app's own goes up.
        if (!outcome.engaged)
            engage("the computer restarted while Kovra Lock was on, and the desktop's lock screen could not be engaged",
                false, true);
    });
}

void KovraLockController::installHotKey()
{
    std::string failure;
    std::weak_ptr<bool> weak = alive_;
    hotKey_ = deps_.grabHotKey(
        [this, weak] {
            if (weak.lock())
                hotKeyPressed();
        },
        &failure);
    if (hotKey_)
        log("shortcut Ctrl+Alt+Super+L registered");
    else
        log("shortcut Ctrl+Alt+Super+L NOT registered (" + failure + ")");
}

void KovraLockController::hotKeyPressed()
{
    if (!engaged_)
        engage("the Ctrl+Alt+Super+L shortcut", false, false);
}

} // namespace kovra
