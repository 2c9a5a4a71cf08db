#pragma once
// The lock controller over sims: a recording cover, a gate that floats nothing, a manual clock,
// a scripted password check and lock screen. Keys and clicks go in through the gate's own
// decision path, as the platform gate hands them over.
#include "app/lock/lock_controller.h"
#include "app/lock/lock_launch.h"
#include "engine/access/kovra_lock_bridge.h"
#include "platform/password_check.h"
#include "platform/service_registry.h"
#include "support/async_wait.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace kovra::test {

struct CoverLog {
    int builds = 0;
    int tearDowns = 0;
    KovraLockCoverState last;
    bool flagLockedAtBuild = false;
    bool screensChanged = false; ///< the next needsRebuild() says so
    int raises = 0;
    int wallpaperAsks = 0;
};

class RecordingCovers final : public KovraLockCovers {
public:
    RecordingCovers(CoverLog& log, std::function<bool()> flagLocked)
        : log_(log)
        , flagLocked_(std::move(flagLocked))
    {
    }
    void build(const KovraLockCoverState& s) override
    {
        ++log_.builds;
        log_.last = s;
        log_.flagLockedAtBuild = flagLocked_();
        log_.screensChanged = false;
        up_ = true;
    }
    void update(const KovraLockCoverState& s) override { log_.last = s; }
    void tearDown() override
    {
        ++log_.tearDowns;
        up_ = false;
    }
    void raise() override { ++log_.raises; }
    bool needsRebuild() const override { return log_.screensChanged; }
    std::set<uint32_t> windowIDs() const override
    {
        return up_ ? std::set<uint32_t> { 11, 12 } : std::set<uint32_t> {};
    }
    int count() const override { return up_ ? 2 : 0; }
    KovraLockHit pointerDown(QPointF p) override
    {
        return p.x() > 500 ? KovraLockHit::submit : KovraLockHit::field;
    }
    void pointerDragged(QPointF) override { }
    std::optional<std::string> pointerUp(QPointF) override { return std::nullopt; }
    bool cancelDrag() override { return false; }
    void showWallpapers(std::function<void(const std::string&)>) override { ++log_.wallpaperAsks; }

private:
    CoverLog& log_;
    std::function<bool()> flagLocked_;
    bool up_ = false;
};

class IdleGate final : public platform::InputGate {
public:
    std::vector<int> floated() const override { return {}; }
    bool live() const override { return alive; }
    void release() override { }
    bool alive = true;
};

class LockControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = dir.path().toStdString();
        KovraLockController::Dependencies d;
        d.flagFolder = folder;
        d.uptime = [this] { return clock; };
        d.wallClock = [this] { return 1'700'000'000.0 + clock; };
        d.log = [this](const std::string& line) { lines.push_back(line); };
        d.makeCovers = [this] {
            return std::make_unique<RecordingCovers>(covers, [this] {
                const auto f = KovraLockFlag::readState(KovraLockFlag::lockFile(folder));
                return f && f->locked;
            });
        };
        d.startGate = [this](platform::InputGate::Sink,
                          std::string* failure) -> std::unique_ptr<platform::InputGate> {
            if (!gateStarts) {
                *failure = "no display";
                return nullptr;
            }
            auto g = std::make_unique<IdleGate>();
            gate = g.get();
            return g;
        };
        d.checkPassword = [hold = checkHold](std::string& pw) {
            hold->enter();
            const bool ok = pw == "right horse";
            pw.assign(pw.size(), '\0');
            return ok;
        };
        d.lockScreen = [this] {
            ++lockScreenCalls;
            if (lockScreenWorks)
                systemLocked = true; // as logind's LockedHint says of a lock screen that came up
            return platform::ScreenLockOutcome { lockScreenWorks.load(),
                lockScreenWorks ? "" : "no locker answered" };
        };
        d.battery = [this] { return battery; };
        d.viewerConnected = [this] { return viewer; };
        d.holdAwake = [this] { return ++awakeHeld; };
        d.releaseAwake = [this](uint32_t) { ++awakeReleased; };
        d.excludeFromCapture = [this](std::set<uint32_t> ids) { excluded = ids; };
        d.biometrics = bio;
        d.secureInput = [this] { return secure; };
        d.ownKeyboardGrab = [this] { return ownGrab; };
        d.engineRemoteAge = [this] { return engineAge; };
        d.strictSecureInput = [this] { return strict; };
        d.mode = [this] { return mode; };
        d.currentTrust = [this](double) { return trust; };
        d.lostTrustAgo = [this] { return lostAgo; };
        d.localIdle = [this] { return localIdle; };
        d.sessionCapsLock = [this] { return sessionCaps; };
        d.systemLocked = [this] { return systemLocked.load(); };
        d.idleMinutesSetting = [this] { return idleMinutes; };
        d.bootedAt = [this] { return bootedAt; };
        d.watchdogAlive = [this] { return watchdogRuns.load(); };
        d.watchdogNeedsRepair = [this] { return !watchdogRuns.load(); };
        d.services = services;
        d.mayRegisterWatchdog = installedCopy;
        d.grabHotKey = [this](std::function<void()> pressed, std::string*) -> std::shared_ptr<void> {
            hotKey = std::move(pressed);
            return std::make_shared<int>(1);
        };
        d.systemKeyDowns = [this]() -> std::optional<uint32_t> {
            if (!keyCounterRuns)
                return std::nullopt;
            return systemKeys;
        };
        d.postedKeyDowns = [this] { return postedKeys; };
        d.keyWatchMode = [this] { return watchMode; };
        d.resyncModifiers = [this](uint64_t seenHeld) -> std::optional<platform::ModifierResync> {
            resyncSeen.push_back(seenHeld);
            const uint64_t stale = sessionModifiers & ~seenHeld & ~uint64_t(LockFlags::capsLock);
            if (!stale)
                return std::nullopt;
            platform::ModifierResync r { sessionModifiers, sessionModifiers & ~stale };
            sessionModifiers = r.after;
            return r;
        };
        adjust(d);
        controller = std::make_unique<KovraLockController>(std::move(d));
    }
    /// A subclass swaps sims for real parts here.
    virtual void adjust(KovraLockController::Dependencies&) { }
    void TearDown() override
    {
        checkHold->set(false);
        controller.reset();
        KovraLockBridge::resetForTest();
        // The bridge's announcements are posted: one left queued would reach the next case's
        // observer.
        QCoreApplication::processEvents();
    }

    std::optional<KovraLockFlag::State> flag() const
    {
        return KovraLockFlag::readState(KovraLockFlag::lockFile(folder));
    }
    bool logged(const std::string& text) const
    {
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    void pump() { QCoreApplication::processEvents(); }
    // A key-down at this computer as the platform gate reports it (X keycode, typed text).
    void press(uint32_t xKeycode, const std::string& text = {})
    {
        platform::HeldInput in;
        in.kind = platform::HeldInput::Kind::keyDown;
        in.detail = xKeycode;
        in.text = text;
        controller->gate().held(in);
        pump();
    }
    void type(const std::string& word)
    {
        for (char c : word)
            press(c == ' ' ? 65 : 38, std::string(1, c)); // any character key; the text is what counts
    }
    bool submitAndWait()
    {
        bool done = false;
        auto c
            = QObject::connect(controller.get(), &KovraLockController::checked, [&](bool) { done = true; });
        press(36); // Return
        const bool ok = test::pumpUntil([&] { return done; }, std::chrono::seconds(5));
        QObject::disconnect(c);
        return ok;
    }

    QTemporaryDir dir;
    std::filesystem::path folder;
    double clock = 100;
    std::vector<std::string> lines;
    CoverLog covers;
    IdleGate* gate = nullptr;
    bool gateStarts = true;
    std::atomic<int> lockScreenCalls { 0 };
    std::atomic<bool> lockScreenWorks { true };
    // Password checks start here; while held they wait (on their worker threads) for a release.
    struct CheckHold {
        std::mutex lock;
        std::condition_variable wake;
        bool held = false;
        int started = 0;
        void enter()
        {
            std::unique_lock guard(lock);
            ++started;
            wake.notify_all();
            wake.wait(guard, [&] { return !held; });
        }
        void set(bool on)
        {
            std::lock_guard guard(lock);
            held = on;
            wake.notify_all();
        }
        int count()
        {
            std::lock_guard guard(lock);
            return started;
        }
    };
    std::shared_ptr<CheckHold> checkHold = std::make_shared<CheckHold>();
    platform::BatteryState battery;
    bool viewer = false;
    uint32_t awakeHeld = 0;
    int awakeReleased = 0;
    std::set<uint32_t> excluded;
    std::shared_ptr<platform::SimBiometrics> bio = std::make_shared<platform::SimBiometrics>();
    bool secure = false;
    bool ownGrab = false;
    double engineAge = std::numeric_limits<double>::infinity();
    bool strict = false;
    KovraLockMode mode = KovraLockMode::always;
    KovraLockTrust trust = KovraLockTrust::no("no trusted network");
    std::optional<double> lostAgo;
    std::optional<double> localIdle = 0.0;
    bool sessionCaps = false; ///< Caps Lock in the session as the lock goes up
    std::atomic<bool> systemLocked { false };
    long long idleMinutes = 0;
    double bootedAt = 0;
    std::atomic<bool> watchdogRuns { true };
    std::shared_ptr<platform::SimServiceRegistry> services = std::make_shared<platform::SimServiceRegistry>();
    bool installedCopy = true;
    std::function<void()> hotKey;
    // The desktop's key counter, the posted presses and the watch's mode.
    bool keyCounterRuns = true;
    uint32_t systemKeys = 1000;
    uint64_t postedKeys = 0;
    KovraLockLocalKeyWatch::Mode watchMode = KovraLockLocalKeyWatch::Mode::observe;
    // The session's modifiers as the resync sees them, and what the gate told it each time.
    uint64_t sessionModifiers = 0;
    std::vector<uint64_t> resyncSeen;
    std::unique_ptr<KovraLockController> controller;
};

} // namespace kovra::test
