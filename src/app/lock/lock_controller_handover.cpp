// The hand-over to the desktop's lock screen, watched until the person unlocks it: logind's
// LockedHint says only whether a lock screen is up, never why it went away, so its end is judged
// by how the locker's process ended (KovraLockFlag::judgeLockScreenEnd). A lock screen gone
// without an unlock, or gone in a way nothing can tell, puts Kovra Lock back on.
#include "app/lock/lock_controller.h"

#include "platform/process_table.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <ctime>
#include <thread>

namespace kovra {

namespace {

std::string utcText(double seconds)
{
    const time_t t = time_t(seconds);
    tm parts {};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace

void KovraLockController::beginHandOver(const std::string& reason)
{
    handOver_ = HandOver { reason, nullptr, {} };
    handOverTimer_.start();
}

void KovraLockController::watchHandOver()
{
    if (!handOver_ || handOverReading_)
        return;
    handOverReading_ = true;
    const bool findLocker = !handOver_->locker;
    std::weak_ptr<bool> weak = alive_;
    auto systemLocked = deps_.systemLocked;
    auto findLockScreen = deps_.findLockScreen;
    std::thread([this, weak, systemLocked, findLockScreen, findLocker] {
        const bool locked = systemLocked();
        std::shared_ptr<platform::PeerProcess> locker;
        std::string name;
        // The locker is taken while it runs (its window may come a little after the hint).
        if (locked && findLocker) {
            locker = findLockScreen();
            if (locker)
                name = platform::ProcessTable::name(locker->pid()).value_or("the lock screen") + " (pid "
                    + std::to_string(locker->pid()) + ")";
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(),
            platform::handedOver([this, weak, locked, locker, name] {
                if (!weak.lock())
                    return;
                handOverReading_ = false;
                if (!handOver_)
                    return;
                if (locker && !handOver_->locker) {
                    handOver_->locker = locker;
                    handOver_->lockerName = name;
                    log("the desktop's lock screen is " + name + "; watched until it is unlocked");
                }
                if (locked)
                    return;
                KovraLockFlag::LockScreenSeen seen;
                seen.locker = handOver_->lockerName;
                if (const auto& held = handOver_->locker) {
                    seen.stillRuns = held->running();
                    if (const auto end = held->end()) {
                        if (end->bySignal)
                            seen.signal = end->code;
                        else
                            seen.exitStatus = end->code;
                    }
                }
                lockScreenGone(seen);
            }),
            Qt::QueuedConnection);
    }).detach();
}

void KovraLockController::lockScreenGone(const KovraLockFlag::LockScreenSeen& seen)
{
    const auto verdict = KovraLockFlag::judgeLockScreenEnd(seen);
    const std::string reason = handOver_ ? handOver_->reason : std::string();
    handOver_.reset();
    handOverTimer_.stop();
    if (verdict.end == KovraLockFlag::LockScreenEnd::unlocked) {
        log("the desktop's lock screen was unlocked at this computer (" + verdict.how + "); the hand-over ends");
        if (engaged_)
            release("unlocked at the desktop's lock screen");
        return;
    }
    const bool broken = verdict.end == KovraLockFlag::LockScreenEnd::broken;
    log(std::string(broken ? "the desktop's lock screen went away without an unlock ("
                           : "the desktop's lock screen went away, and whether someone unlocked it cannot be "
                             "told (")
        + verdict.how + ") after Kovra Lock handed this computer to it (" + reason
        + "); Kovra Lock is on again");
    deps_.tellViewers(broken
            ? "Kovra Lock is on again: the lock screen on this computer went away without being unlocked."
            : "Kovra Lock is on again: the lock screen on this computer went away, and whether it was "
              "unlocked cannot be told.");
    if (!engaged_)
        engage("the desktop's lock screen went away after a hand-over", false, true);
}

void KovraLockController::tellBrokenAtLaunch()
{
    const auto file = KovraLockFlag::brokenFile(deps_.flagFolder);
    const auto broken = KovraLockFlag::readBroken(file);
    if (!broken)
        return;
    const std::string text = "Kovra Lock was broken while Kovra Desktop was not running: its watchdog had "
                             "handed this computer to the desktop's lock screen, and at "
        + utcText(broken->at) + " " + broken->how + ".";
    log(text);
    deps_.tellHere(text);
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

} // namespace kovra
