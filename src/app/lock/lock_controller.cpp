#include "app/lock/lock_controller.h"

#include "app/host/display_keepalive.h"
#include "app/host/host_controller.h"
#include "app/lock/cover_look.h"
#include "app/lock/kovra_lock_auth.h"
#include "app/lock/network_watch.h"
#include "app/services/app_seams.h"
#include "app/services/login_items.h"
#include "app/shell/diag_log.h"
#include "engine/access/kovra_lock_bridge.h"
#include "engine/input/input_clocks.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/defaults.h"
#include "platform/event_tap.h"
#include "platform/lock_screen_process.h"
#include "platform/password_check.h"
#include "platform/paths.h"
#include "platform/secure_input.h"
#include "platform/thread_handover.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {
// Work posted to an object's thread through Qt's queue, the hand-over marked for ThreadSanitizer.
template <typename Work> void postWithHandover(QObject* target, Work work)
{
    QMetaObject::invokeMethod(target, platform::handedOver(std::move(work)), Qt::QueuedConnection);
}
} // namespace

namespace {

std::atomic<bool> engagedFlag { false };

double wallNow()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double bootedAtNow()
{
    timespec boot {};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return wallNow() - (double(boot.tv_sec) + double(boot.tv_nsec) / 1e9);
}

// The passive grab of Control+Alt+Super+L on the root window, with the heartbeat its thread
// wants from the main loop.
std::shared_ptr<void> grabHotKeyX11(std::function<void()> pressed, std::string* failure)
{
    struct Held {
        std::unique_ptr<platform::KeyGrab> grab;
        QTimer beat;
    };
    auto held = std::make_shared<Held>();
    const uint16_t l = 37; // the L key's position code
    const uint64_t chord = LockFlags::control | LockFlags::option | LockFlags::command;
    auto* app = QCoreApplication::instance();
    held->grab = platform::KeyGrab::startX11(
        {},
        [pressed, app, l, chord](const platform::GrabbedKey& k) {
            if (k.type == platform::InputEventType::keyDown && k.macCode == l
                && (k.flags & (LockFlags::control | LockFlags::option | LockFlags::command)) == chord && app)
                postWithHandover(app, pressed);
            return platform::GrabVerdict::swallow;
        },
        [](const platform::KeyGrabNotice&) {}, { std::chrono::milliseconds(3000), "kovra.lockkey" });
    if (!held->grab) {
        if (failure)
            *failure = "no X display";
        return nullptr;
    }
    held->grab->request(platform::KeyGrabMode::chords, { platform::GrabChord { l, chord } });
    QObject::connect(&held->beat, &QTimer::timeout, [grab = held->grab.get()] { grab->heartbeat(); });
    held->beat.start(1000);
    return held;
}

// A window that stays until the person closes it; nothing without a screen.
void tellInAWindow(const std::string& text)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kovra Lock was broken"),
        QString::fromStdString(text), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    // Above the home window, which opens after it, until the person closes it.
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->show();
}

// Fills in every dependency the caller left out with the real facility.
KovraLockController::Dependencies completed(KovraLockController::Dependencies d)
{
    if (!d.uptime)
        d.uptime = &uptimeSeconds;
    if (!d.wallClock)
        d.wallClock = &wallNow;
    if (!d.log)
        d.log = [](const std::string& line) { DiagLog::shared().log(line); };
    if (!d.makeCovers)
        d.makeCovers = &makeWindowLockCovers;
    if (!d.checkPassword)
        d.checkPassword = &KovraLockAuth::verify;
    if (!d.lockScreen) {
        // Counted only when the session's LockedHint turns true within 3 s.
        d.lockScreen = [] { return platform::createScreenLocker()->lockNow(std::chrono::seconds(3)); };
    }
    if (!d.battery || !d.holdAwake || !d.releaseAwake) {
        std::shared_ptr<platform::Power> power = platform::createPower();
        if (!d.battery)
            d.battery = [power] { return power->batteryState(); };
        if (!d.holdAwake)
            d.holdAwake = [power] {
                return power->preventDisplaySleep("Kovra Lock keeps this computer awake for Kovra");
            };
        if (!d.releaseAwake)
            d.releaseAwake = [power](uint32_t id) { power->release(id); };
    }
    if (!d.viewerConnected)
        d.viewerConnected = [] { return false; };
    if (!d.biometrics)
        d.biometrics = platform::createBiometrics();
    if (!d.excludeFromCapture)
        d.excludeFromCapture = [](std::set<uint32_t> ids) {
            CaptureExclusions::set(CaptureExclusions::Owner::lockCovers, std::move(ids));
        };
    if (!d.secureInput) {
        // Unknown reads as free: on X11 the gate floats this computer's devices, so a prompt's
        // grab never receives their keys anyway.
        d.secureInput = [] { return platform::SecureInput::keyboardGrabbedElsewhere().value_or(false); };
    }
    if (!d.ownKeyboardGrab)
        d.ownKeyboardGrab = [] { return QApplication::activePopupWidget() != nullptr; };
    if (!d.engineRemoteAge) {
        d.engineRemoteAge = [] {
            const double last = KovraActivityClock::lastInput();
            return last > 0 ? uptimeSeconds() - last : std::numeric_limits<double>::infinity();
        };
    }
    if (!d.strictSecureInput)
        d.strictSecureInput
            = [] { return platform::Defaults::standard().boolValue(KovraLockSecureInput::strictKey); };
    if (!d.mode)
        d.mode = [] { return KovraLockPolicyStore::shared().policy().mode; };
    if (!d.currentTrust)
        d.currentTrust = [](double maxAge) { return KovraLockNetworkWatch::shared().currentTrust(maxAge); };
    if (!d.lostTrustAgo)
        d.lostTrustAgo = [] { return KovraLockNetworkWatch::shared().lostTrustAgo(); };
    if (!d.localIdle) {
        d.localIdle = [] {
            HardwareInputClock::start();
            return HardwareInputClock::sinceHandsNow();
        };
    }
    if (!d.systemLocked)
        d.systemLocked = [] { return platform::createScreenLocker()->isLocked().value_or(false); };
    if (!d.idleMinutesSetting)
        d.idleMinutesSetting
            = [] { return (long long)platform::Defaults::standard().integer(lockIdleMinutesKey); };
    if (!d.bootedAt)
        d.bootedAt = &bootedAtNow;
    const auto beat = [folder = d.flagFolder]() -> std::optional<WatchdogBeat> {
        const auto read = KovraLockFlag::readWatchdog(KovraLockFlag::watchdogFile(folder));
        if (!read)
            return std::nullopt;
        return WatchdogBeat { read->heartbeat,
            read->pid > 0 && (kill(pid_t(read->pid), 0) == 0 || errno == EPERM) };
    };
    if (!d.watchdogAlive)
        d.watchdogAlive = [beat] { return watchdogAlive(beat(), wallNow()); };
    if (!d.watchdogNeedsRepair)
        d.watchdogNeedsRepair = [beat] { return watchdogNeedsRepair(beat(), wallNow()); };
    // The watchdog's unit is asked about only through the login-item gate.
    if (!d.services)
        d.services = std::make_shared<GatedServiceRegistry>(LoginItemGate::shared(),
            LoginItem::agent(kLockWatchdogUnit),
            std::shared_ptr<platform::ServiceRegistry>(platform::createSystemdUserRegistry()));
    if (!d.mayRegisterWatchdog)
        d.mayRegisterWatchdog = LoginItemGate::shared().mayAsk();
    if (!d.grabHotKey)
        d.grabHotKey = &grabHotKeyX11;
    if (!d.systemKeyDowns) {
        d.systemKeyDowns = [] {
            HardwareInputClock::start();
            return KeyCounter::keyDowns();
        };
    }
    if (!d.postedKeyDowns)
        d.postedKeyDowns = &KovraActivityClock::postedHIDKeyDowns;
    if (!d.resyncModifiers)
        d.resyncModifiers = [](uint64_t seenHeld) { return platform::resyncSessionModifiers(seenHeld); };
    if (!d.sessionCapsLock)
        d.sessionCapsLock = [] { return platform::sessionCapsLock().value_or(false); };
    if (!d.findLockScreen)
        d.findLockScreen = [] { return platform::findLockScreenProcess(); };
    if (!d.tellViewers)
        d.tellViewers = [](const std::string& text) { KovraLockBridge::tell(text); };
    if (!d.tellHere)
        d.tellHere = &tellInAWindow;
    if (!d.keyWatchMode) {
        d.keyWatchMode = [] {
            const auto defaults = platform::Defaults::standard();
            return KovraLockLocalKeyWatch::mode(defaults.boolValue(KovraLockLocalKeyWatch::offKey),
                defaults.boolValue(KovraLockLocalKeyWatch::enforceKey));
        };
    }
    return d;
}

} // namespace

KovraLockController& KovraLockController::shared()
{
    static auto* controller = [] {
        Dependencies deps;
        deps.viewerConnected = [] { return HostController::shared().displayKeepalive().running(); };
        return new KovraLockController(std::move(deps)); // process-wide, main thread
    }();
    return *controller;
}

bool KovraLockController::engagedNow()
{
    return engagedFlag.load();
}

KovraLockController::KovraLockController(Dependencies deps, QObject* parent)
    : QObject(parent)
    , deps_(completed(std::move(deps)))
{
    gate_ = std::make_unique<KovraLockGate>(
        [this](std::function<void()> work) { postWithHandover(this, std::move(work)); },
        [this](const std::string& line) { log(line); }, deps_.uptime, deps_.startGate);
    covers_ = deps_.makeCovers();
    flagWriter_ = std::make_unique<LockFlagWriter>(KovraLockFlag::lockFile(deps_.flagFolder));
    ticker_.setInterval(100);
    connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
    handOverTimer_.setInterval(1000);
    connect(&handOverTimer_, &QTimer::timeout, this, [this] { watchHandOver(); });
    idleTimer_.setInterval(5000);
    connect(&idleTimer_, &QTimer::timeout, this, [this] { idleTick(); });
    idleClockAt_ = now();
    launchedAt_ = now();
    KovraLockWatchdogLink::Environment link;
    link.services = deps_.services;
    link.mayAsk = *deps_.mayRegisterWatchdog;
    link.sentinelProgram
        = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "kovra-sentinel";
    link.dataFolder = KovraLockFlag::dir(deps_.flagFolder);
    link.needsRepair = deps_.watchdogNeedsRepair;
    link.notAsked = [] { LoginItemGate::shared().skip("register", LoginItem::agent(kLockWatchdogUnit)); };
    watchdog_ = std::make_shared<KovraLockWatchdogLink>(std::move(link));
    // Remote input passes the gate on its own; the input clock tells the gate to count it.
    hotPosted_ = HardwareInputClock::addEventObserver(
        [weak = std::weak_ptr<bool>(alive_), gate = gate_.get()](
            platform::InputEventType type, int64_t pid, int64_t marker) {
            if (pid == 0 || !weak.lock())
                return;
            gate->sawPosted(marker, type == platform::InputEventType::keyDown);
        });
}

KovraLockController::~KovraLockController()
{
    HardwareInputClock::removeEventObserver(hotPosted_);
    if (started_)
        KovraLockBridge::install(nullptr, nullptr);
    alive_.reset();
    if (engaged_)
        release("the app is quitting");
}

void KovraLockController::log(const std::string& text)
{
    deps_.log("kovra lock: " + text);
}

void KovraLockController::writeFlag(bool locked, bool wait)
{
    const KovraLockFlag::State state { locked, int32_t(getpid()), deps_.wallClock(), engagedAt_,
        std::nullopt };
    flagWriter_->write(state, wait);
}

void KovraLockController::start()
{
    if (started_)
        return;
    started_ = true;
    std::weak_ptr<bool> weak = alive_;
    KovraLockBridge::install(
        [this, weak](bool on, const std::string& by) {
            const std::string who = by.empty() ? std::string("a Kovra viewer") : by;
            QMetaObject::invokeMethod(this, platform::handedOver([this, weak, on, who] {
                if (!weak.lock())
                    return;
                if (on)
                    engage(who, true, false);
                else
                    release("released remotely by " + who);
            }),
                Qt::QueuedConnection);
        },
        [] { return engagedFlag.load(); });
    reattachLeftovers();
    tellBrokenAtLaunch();
    applySettings();
    installHotKey();
    const auto flag = KovraLockFlag::readState(KovraLockFlag::lockFile(deps_.flagFolder));
    if (!flag || !flag->locked || flag->pid == getpid())
        return;
    if (deps_.bootedAt() > flag->heartbeat) {
        decideBootLock(flag->pid, now() + 60);
        return;
    }
    // No watchdog took over (it would have marked the flag unlocked): the lock goes up again,
    // saying why, rather than leaving the computer open to whoever sits at it or views it.
    log("a previous run ended while locked (pid " + std::to_string(flag->pid) + "); Kovra Lock is on again");
    engage("a previous run ended while Kovra Lock was on", false, true);
    if (engaged_) {
        coverState_.message = "Kovra Desktop stopped while locked; locked again";
        covers_->update(coverState_);
    }
}

// Devices a run that died left floating are given back at once: nobody could type otherwise.
void KovraLockController::reattachLeftovers()
{
    const auto file = KovraLockFlag::floatRecordFile(deps_.flagFolder);
    const auto record = platform::readFloatRecord(file);
    if (!record || record->pid == getpid())
        return;
    if (record->pid > 0 && kill(pid_t(record->pid), 0) == 0)
        return; // its owner still runs (another copy): it gives them back itself
    if (auto hierarchy = platform::openX11Hierarchy(record->display)) {
        const auto back = platform::reattachDevices(*hierarchy, record);
        log("gave back " + std::to_string(back.size()) + " input device(s) a previous run (pid "
            + std::to_string(record->pid) + ") left held");
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

void KovraLockController::lockScreenThen(std::function<void(const platform::ScreenLockOutcome&)> then)
{
    std::weak_ptr<bool> weak = alive_;
    auto lockScreen = deps_.lockScreen;
    std::thread([weak, lockScreen, then = std::move(then)] {
        const auto outcome = lockScreen();
        // The application object outlives the controller; the controller is asked for only on
        // the main thread, where it is destroyed.
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([weak, then, outcome] {
            if (weak.lock())
                then(outcome);
        }),
            Qt::QueuedConnection);
    }).detach();
}

void KovraLockController::engage(const std::string& by, bool fromViewer, bool force)
{
    if (engaged_)
        return;
    const auto power = KovraLockPower::from(deps_.battery());
    if (!force && !power.mayEngage(deps_.viewerConnected())) {
        const std::string reading = power.reading();
        if (fromViewer) {
            log("refused " + by + ", " + reading + "; it needs the charger at 75% or more");
            KovraLockBridge::announce();
            return;
        }
        lockScreenThen([this, by, reading](const platform::ScreenLockOutcome& outcome) {
            if (outcome.engaged) {
                log(by + ", " + reading + ": the desktop's lock screen engaged instead");
                return;
            }
            engage(by + ", and the desktop's lock screen could not be engaged", false, true);
        });
        return;
    }
    log("engaging (" + by + ")");
    gate_->onKey = [this](const LockKey& k) { key(k); };
    gate_->onLocalActivity = [this] { noteLocalActivity(); };
    gate_->onPointer = [this](const KovraLockGate::Pointer& p) { pointer(p); };
    gate_->onCapsLock = [this](bool on) { capsLock(on); };
    const bool capsOn = deps_.sessionCapsLock();
    std::string failure;
    if (!gate_->start(&failure, capsOn)) {
        log("the input gate could not start (" + failure + "); using the desktop's lock screen instead");
        lockScreenThen([this](const platform::ScreenLockOutcome& outcome) {
            if (!outcome.engaged)
                log("fail-safe: the input gate could not start; the desktop's lock screen COULD NOT BE "
                    "ENGAGED ("
                    + outcome.detail + ")");
            else
                beginHandOver("the input gate could not start");
        });
        return;
    }
    engagedAt_ = deps_.wallClock();
    engaged_ = true;
    // Kovra Lock guards again: a lock screen still up is no longer watched for its end.
    handOver_.reset();
    handOverTimer_.stop();
    engagedFlag = true;
    writeFlag(true);
    platform::PasswordCheck::wipe(password_);
    coverState_ = KovraLockCoverState {};
    coverState_.touchID = !deps_.biometrics->unavailable().has_value();
    coverState_.capsLock = capsOn;
    fieldAwakeUntil_ = 0;
    keyLogged_ = false;
    clickLogged_ = false;
    touchRefreshLogged_ = false;
    covers_->build(coverState_);
    deps_.excludeFromCapture(covers_->windowIDs());
    covers_->raise();
    covers_->showWallpapers([this](const std::string& line) { log(line); });
    awake_ = deps_.holdAwake();
    startTouchID();
    powerWatch_.badSince.reset();
    backoff_ = {};
    secureYielding_ = false;
    foregroundWanted_ = false;
    foregroundAsks_ = 0;
    lastForegroundAskAt_ = 0;
    fight_ = {};
    secureNow_ = false;
    lastWatchMode_.reset(); // the first tick resets the local key watch
    lastBeat_ = now();
    watchdogSeen_ = false;
    ticker_.start();
    KovraLockBridge::announce();
    emit engagedChanged(true);
    log("ENGAGED on " + std::to_string(covers_->count()) + " display(s); gate live "
        + (gate_->live() ? "true" : "false") + "; idle watch " + (deps_.localIdle() ? "on" : "off")
        + "; holding " + std::to_string(gate_->floated().size()) + " input device(s)");
    ensureWatchdogRegistered();
    confirmWatchdog(now() + 10);
}

void KovraLockController::ensureWatchdogRegistered()
{
    if (watchdogPassInFlight_)
        return;
    watchdogPassInFlight_ = true;
    const double t = now();
    const bool settled = t - lastWatchdogAttemptAt_ >= 15 && t - launchedAt_ >= 15;
    const bool gapPassed = t - lastWatchdogAttemptAt_ >= watchdogAttemptGap(watchdogAttempts_);
    std::weak_ptr<bool> weak = alive_;
    // The worker shares the link, so a controller gone meanwhile leaves it nothing dangling.
    std::shared_ptr<const KovraLockWatchdogLink> link = watchdog_;
    std::thread([this, weak, link, settled, gapPassed] {
        const auto result = link->pass(settled, gapPassed);
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([this, weak, result] {
            if (!weak.lock())
                return;
            watchdogPassInFlight_ = false;
            if (result.text != watchdogStatus_)
                log("watchdog " + result.text);
            watchdogStatus_ = result.text;
            if (result.step == WatchdogStep::healthy)
                watchdogAttempts_ = 0;
            if (result.attempted) {
                lastWatchdogAttemptAt_ = now();
                ++watchdogAttempts_;
            }
            if (result.step == WatchdogStep::wait || result.attempted) {
                const auto step = result.step;
                QTimer::singleShot(16000, this, [this, weak, step] {
                    if (!weak.lock() || deps_.mode() == KovraLockMode::off)
                        return;
                    if (deps_.watchdogAlive()) {
                        watchdogAttempts_ = 0;
                        if (step == WatchdogStep::rebind)
                            log("watchdog running again after the re-registration");
                        watchdogStatus_ = "registered, enabled";
                    } else {
                        ensureWatchdogRegistered();
                    }
                });
            }
            emit watchdogChecked();
        }),
            Qt::QueuedConnection);
    }).detach();
}

// An engaged lock stands at most about ten seconds without a watchdog that is seen running.
void KovraLockController::confirmWatchdog(double deadline)
{
    std::weak_ptr<bool> weak = alive_;
    const double engagedAt = engagedAt_;
    QTimer::singleShot(500, this, [this, weak, deadline, engagedAt] {
        if (!weak.lock() || !engaged_ || engagedAt_ != engagedAt)
            return;
        if (deps_.watchdogAlive()) {
            log("watchdog confirmed");
            watchdogSeen_ = true;
            return;
        }
        if (deadline > now()) {
            confirmWatchdog(deadline);
            return;
        }
        log("Kovra Lock Watchdog is not running (" + watchdogStatus_
            + "); handing this computer to the desktop's lock screen");
        fallBackToSystemLock("the watchdog was not running");
    });
}

void KovraLockController::release(const std::string& reason)
{
    if (!engaged_)
        return;
    writeFlag(false);
    engaged_ = false;
    engagedFlag = false;
    ticker_.stop();
    giveInputBack();
    // A late answer of a read started before is ignored by its generation.
    ++touchGeneration_;
    deps_.biometrics->cancel(std::exchange(touchRead_, 0));
    touchArmed_ = false;
    touchLastUnavailable_.clear();
    covers_->tearDown();
    deps_.excludeFromCapture({});
    if (awake_) {
        deps_.releaseAwake(awake_);
        awake_ = 0;
    }
    platform::PasswordCheck::wipe(password_);
    engagedForUntrustedNetwork_ = false;
    restartIdleClock();
    KovraLockBridge::announce();
    emit engagedChanged(false);
    const auto counts = gate_->counts();
    log("RELEASED (" + reason + "); held " + std::to_string(counts.held) + " local event(s), passed "
        + std::to_string(counts.passed) + " remote event(s) while engaged");
    // The lock held a waiting update back: it may go in once nothing else is live; without one,
    // the check the lock held back runs now.
    auto& seams = AppSeams::shared();
    if (seams.updateHeld && seams.updateHeld()) {
        if (seams.armUpdateWhenIdle)
            seams.armUpdateWhenIdle("Kovra Lock was released");
    } else if (seams.checkForUpdates) {
        seams.checkForUpdates(false);
    }
}

void KovraLockController::giveInputBack()
{
    gate_->stop();
    if (const auto resync = deps_.resyncModifiers(gate_->localModifiers())) {
        char text[96];
        std::snprintf(text, sizeof text, "released modifiers the session still held (0x%llx -> 0x%llx)",
            static_cast<unsigned long long>(resync->before), static_cast<unsigned long long>(resync->after));
        log(text);
    }
}

void KovraLockController::tick()
{
    if (!engaged_)
        return;
    const double t = now();
    if (engagedForUntrustedNetwork_ && deps_.mode() == KovraLockMode::trusted && t - lastTrustRecheck_ >= 2) {
        lastTrustRecheck_ = t;
        const auto trust = deps_.currentTrust(600);
        const auto mode = deps_.mode();
        if (mode == KovraLockMode::off || (mode == KovraLockMode::trusted && trust.trusted)) {
            release("this computer is back on a " + trust.summary()
                + "; the idle lock engaged only because it was off its trusted networks");
            return;
        }
    }
    if (t - lastBeat_ >= 1) {
        lastBeat_ = t;
        writeFlag(true, false); // a heartbeat: the main loop does not wait for the disk
        covers_->tick();
        if (!touchRead_) {
            if (t - lastTouchCheck_ >= 2) {
                lastTouchCheck_ = t;
                startTouchID();
            }
        } else if (KovraLockTouchRead::restart(t - touchStartedAt_, false)
            == KovraLockTouchRead::Restart::tenMinutes) {
            refreshTouchID("ten minutes old");
        }
        if (!gate_->live()) {
            std::string why;
            gate_->stop();
            if (gate_->start(&why, deps_.sessionCapsLock()) && gate_->live()) {
                log("the input gate went down and came back");
            } else {
                // The covers stay up until the system's lock confirms.
                fallBackToSystemLock("the input gate went down and would not come back");
                return;
            }
        }
        // The watchdog must outlive the lock, not only be there when it went up.
        if (watchdogSeen_ && !deps_.watchdogAlive()) {
            watchdogSeen_ = false;
            log("Kovra Lock Watchdog stopped while Kovra Lock was on; it is asked for again");
            ensureWatchdogRegistered();
            confirmWatchdog(t + 10);
        }
        secureNow_ = deps_.secureInput();
        if (t - lastPowerCheck_ >= 5) {
            lastPowerCheck_ = t;
            const auto power = KovraLockPower::from(deps_.battery());
            switch (powerWatch_.read(power, deps_.viewerConnected(), t)) {
            case KovraLockPowerWatch::Step::turnedBad:
                log("power: " + power.reading());
                break;
            case KovraLockPowerWatch::Step::handOver:
                fallBackToSystemLock("power: " + power.reading());
                break;
            case KovraLockPowerWatch::Step::fine:
            case KovraLockPowerWatch::Step::bad:
                break;
            }
        }
    }
    if (!engaged_)
        return;
    // Password field caret and sleep.
    if (coverState_.fieldAwake) {
        if (t >= fieldAwakeUntil_) {
            coverState_.fieldAwake = false;
            coverState_.caretOn = false;
            covers_->update(coverState_);
        } else if (t - lastCaret_ >= 0.5) {
            lastCaret_ = t;
            coverState_.caretOn = !coverState_.caretOn;
            covers_->update(coverState_);
        }
    }
    secureInputStep(t);
    if (!engaged_)
        return;
    if (covers_->needsRebuild()) {
        covers_->build(coverState_);
        deps_.excludeFromCapture(covers_->windowIDs());
        log("screens changed; cover rebuilt on " + std::to_string(covers_->count()) + " display(s)");
        covers_->showWallpapers([this](const std::string& line) { log(line); });
    } else if (t - lastReassert_ >= 0.5) {
        lastReassert_ = t;
        covers_->raise();
    }
}

void KovraLockController::fallBackToSystemLock(const std::string& reason)
{
    if (handingOver_)
        return; // one request at a time; a later reason asks again once this one answered
    handingOver_ = true;
    lockScreenThen([this, reason](const platform::ScreenLockOutcome& outcome) {
        handingOver_ = false;
        if (!outcome.engaged) {
            // The host lock stays up: covers and gate keep holding the computer.
            log("fail-safe: " + reason + "; the desktop's lock screen COULD NOT BE ENGAGED (" + outcome.detail
                + ")");
            return;
        }
        log("fail-safe: " + reason + "; the desktop's lock screen engaged");
        beginHandOver(reason);
        std::weak_ptr<bool> weak = alive_;
        QTimer::singleShot(1000, this, [this, weak, reason] {
            // Not when the lock screen already went away meanwhile (its end was judged).
            if (weak.lock() && handOver_)
                release("handed to the desktop's lock screen: " + reason);
        });
    });
}

void KovraLockController::startTouchID()
{
    const int generation = ++touchGeneration_;
    deps_.biometrics->cancel(std::exchange(touchRead_, 0));
    std::weak_ptr<bool> weak = alive_;
    std::string whyNot;
    touchRead_ = deps_.biometrics->start(
        "unlock Kovra Lock",
        [this, weak, generation](bool ok, const std::string& error) {
            QMetaObject::invokeMethod(QCoreApplication::instance(),
                platform::handedOver([this, weak, generation, ok, error] {
                    if (weak.lock())
                        touchReply(generation, ok, error);
                }),
                Qt::QueuedConnection);
        },
        &whyNot);
    touchStartedAt_ = now();
    if (!touchRead_ && whyNot != touchLastUnavailable_) {
        log("fingerprint reader not listening: " + (whyNot.empty() ? std::string("not available") : whyNot));
        touchLastUnavailable_ = whyNot;
    }
    setTouchArmed(touchRead_ != 0);
}

void KovraLockController::setTouchArmed(bool armed)
{
    if (armed && !touchArmed_) {
        log("fingerprint reader listening");
        touchLastUnavailable_.clear();
    }
    touchArmed_ = armed;
    if (coverState_.touchID != armed) {
        coverState_.touchID = armed;
        covers_->update(coverState_);
    }
}

void KovraLockController::refreshTouchID(const std::string& why)
{
    if (!(touchRefreshLogged_ && why == "ten minutes old")) {
        touchRefreshLogged_ = true;
        log("fingerprint read started again (" + why + ")");
    }
    const int generation = ++touchGeneration_;
    deps_.biometrics->cancel(std::exchange(touchRead_, 0));
    lastTouchCheck_ = touchStartedAt_ = now();
    // The old panel goes away before a new read is asked for, so two never overlap.
    std::weak_ptr<bool> weak = alive_;
    QTimer::singleShot(
        static_cast<int>(KovraLockTouchRead::restartGap * 1000), this, [this, weak, generation] {
            if (weak.lock() && engaged_ && !touchRead_ && touchGeneration_ == generation)
                startTouchID();
        });
}

void KovraLockController::touchReply(int generation, bool ok, const std::string& error)
{
    if (!engaged_ || generation != touchGeneration_)
        return;
    if (ok) {
        log("unlocked at the computer with a fingerprint");
        release("fingerprint");
        return;
    }
    log("fingerprint read ended: " + error);
    touchRead_ = 0;
    lastTouchCheck_ = now();
    touchArmed_ = false;
    if (coverState_.touchID) {
        coverState_.touchID = false;
        covers_->update(coverState_);
    }
}

void KovraLockController::showField()
{
    coverState_.dots = characterCount(password_);
    coverState_.message.clear();
    coverState_.messageIsWarning = false;
    covers_->update(coverState_);
}

void KovraLockController::showWait(double wait)
{
    coverState_.dots = characterCount(password_);
    coverState_.message = lockWaitMessage(wait);
    coverState_.messageIsWarning = true;
    covers_->update(coverState_);
}

void KovraLockController::key(const LockKey& k)
{
    if (!engaged_)
        return;
    if (!keyLogged_) {
        keyLogged_ = true;
        log(std::string("the first key at the computer reached the cover; the keyboard ")
            + (secureNow_ ? "grabbed by another program" : "not grabbed by another program"));
    }
    if (k.kind == LockKey::Kind::escape && covers_->cancelDrag())
        return;
    // One check at a time: a Return while one runs tries nothing and keeps the field, so the wait
    // a wrong password earns always comes before the next try.
    if (k.kind == LockKey::Kind::submit && checking_)
        return;
    const double wait = std::max(0.0, backoff_.blockedUntil - now());
    auto outcome = applyPasswordKey(password_, k, wait);
    switch (outcome.show) {
    case PasswordKeyOutcome::Show::nothing:
        break;
    case PasswordKeyOutcome::Show::field:
        showField();
        break;
    case PasswordKeyOutcome::Show::wait:
        showWait(wait);
        break;
    case PasswordKeyOutcome::Show::submit:
        submit(outcome.submitted);
        platform::PasswordCheck::wipe(outcome.submitted);
        break;
    }
}

void KovraLockController::submit(const std::string& password)
{
    coverState_.dots = 0;
    coverState_.message = "Checking…";
    coverState_.messageIsWarning = false;
    covers_->update(coverState_);
    checking_ = true;
    std::weak_ptr<bool> weak = alive_;
    auto check = deps_.checkPassword;
    // One copy on the heap for the worker (moving the thread's function moves only the pointer);
    // the check wipes it, and so does the worker after it.
    auto secret = std::make_shared<std::string>(password);
    std::thread([this, weak, check, secret] {
        const bool ok = check(*secret);
        platform::PasswordCheck::wipe(*secret);
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([this, weak, ok] {
            if (weak.lock())
                verdict(ok);
        }),
            Qt::QueuedConnection);
    }).detach();
}

void KovraLockController::verdict(bool ok)
{
    checking_ = false;
    if (engaged_) {
        if (ok) {
            log("unlocked at the computer with the account password");
            release("unlocked at the computer");
        } else {
            const double t = now();
            const bool hand = backoff_.fail(t);
            log("unlock attempt at the computer failed (" + std::to_string(backoff_.failures) + " in a row)");
            if (hand) {
                fallBackToSystemLock(std::to_string(backoff_.failures) + " wrong passwords in a row");
            }
            const double left = backoff_.blockedUntil - t;
            coverState_.dots = characterCount(password_);
            coverState_.message = left > 0 ? lockWaitMessage(left) : "That password is not right. Try again.";
            coverState_.messageIsWarning = true;
            covers_->update(coverState_);
        }
    }
    emit checked(ok);
}

void KovraLockController::pointer(const KovraLockGate::Pointer& p)
{
    if (!engaged_)
        return;
    const QPointF at(p.x, p.y);
    switch (p.kind) {
    case KovraLockGate::Pointer::Kind::down: {
        const KovraLockHit hit = covers_->pointerDown(at);
        if (!clickLogged_) {
            clickLogged_ = true;
            const char* name = hit == KovraLockHit::submit ? "submit"
                : hit == KovraLockHit::field               ? "field"
                : hit == KovraLockHit::label               ? "label"
                                                           : "elsewhere";
            log(std::string("the first click at the computer landed on: ") + name);
        }
        if (hit == KovraLockHit::submit)
            key({ LockKey::Kind::submit, {} });
        break;
    }
    case KovraLockGate::Pointer::Kind::dragged:
        covers_->pointerDragged(at);
        break;
    case KovraLockGate::Pointer::Kind::up:
        // A drop on the spot it already had stores and logs nothing.
        if (auto spot = covers_->pointerUp(at); spot && *spot != BadgeSpots::rawValue(BadgeSpots::saved())) {
            platform::Defaults::standard().setString(BadgeSpots::savedKey, *spot);
            log("the label moved to " + *spot);
        }
        break;
    }
}

void KovraLockController::noteLocalActivity()
{
    if (!engaged_)
        return;
    covers_->raise();
    const double t = now();
    if (!coverState_.fieldAwake && touchRead_
        && KovraLockTouchRead::restart(t - touchStartedAt_, true) == KovraLockTouchRead::Restart::arrival)
        refreshTouchID("someone arrived at the computer");
    fieldAwakeUntil_ = t + 30;
    lastCaret_ = t;
    if (coverState_.fieldAwake && coverState_.caretOn)
        return;
    coverState_.fieldAwake = true;
    coverState_.caretOn = true;
    covers_->update(coverState_);
}

void KovraLockController::capsLock(bool on)
{
    if (!engaged_ || coverState_.capsLock == on)
        return;
    coverState_.capsLock = on;
    covers_->update(coverState_);
}

} // namespace kovra
