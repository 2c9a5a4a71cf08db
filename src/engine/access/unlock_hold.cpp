#include "engine/access/unlock_hold.h"

#include "engine/access/rfb_socket.h"
#include "engine/input/input_clocks.h"
#include "engine/log/engine_log.h"
#include "platform/property_list.h"
#include "platform/screen_locker.h"

#include <QFile>

#include <chrono>
#include <cmath>
#include <pthread.h>

namespace kovra {

namespace {

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

UnlockHold::Hooks completed(UnlockHold::Hooks h)
{
    if (!h.readState)
        h.readState = [] { return HostStateWatch::shared().readNow(); };
    if (!h.leavesUnlocked)
        h.leavesUnlocked = [] { return UnlockHold::macOSLeavesUnlocked(UnlockHold::remoteManagementFile); };
    if (!h.lockNow) {
        h.lockNow = [] {
            const auto outcome = platform::createScreenLocker()->lockNow(std::chrono::seconds(3));
            return outcome.engaged ? std::string("locked it") : "the lock did not take: " + outcome.detail;
        };
    }
    if (!h.pause)
        h.pause = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    if (!h.log)
        h.log = [](const std::string& line) { EngineLog::shared().log(line); };
    if (!h.clock)
        h.clock = &steadySeconds;
    return h;
}

} // namespace

UnlockHold& UnlockHold::shared()
{
    static UnlockHold* hold = new UnlockHold(Hooks {});
    return *hold;
}

UnlockHold::UnlockHold(Hooks hooks)
    : hooks_(completed(std::move(hooks)))
{
    lastViewer_ = hooks_.clock();
    if (hooks_.ownThread) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "kovra.unlock.ho");
            run();
        });
    }
}

UnlockHold::~UnlockHold()
{
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void UnlockHold::post(std::function<void()> work)
{
    if (!hooks_.ownThread) {
        work();
        return;
    }
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void UnlockHold::run()
{
    std::unique_lock guard(lock_);
    while (!stop_) {
        if (!work_.empty()) {
            auto work = std::move(work_.front());
            work_.pop_front();
            guard.unlock();
            work();
            guard.lock();
            continue;
        }
        if (timerRunning_) {
            const double wait = nextTick_ - hooks_.clock();
            if (wait <= 0) {
                nextTick_ += tickSeconds;
                guard.unlock();
                tick();
                guard.lock();
                continue;
            }
            wake_.wait_for(guard, std::chrono::duration<double>(wait));
        } else {
            wake_.wait(guard);
        }
    }
}

void UnlockHold::setViewers(std::function<int()> viewers)
{
    std::lock_guard guard(lock_);
    viewers_ = std::move(viewers);
}

int UnlockHold::viewers()
{
    std::function<int()> count;
    {
        std::lock_guard guard(lock_);
        count = viewers_;
    }
    return count ? count() : 0;
}

bool UnlockHold::holding() const
{
    std::lock_guard guard(lock_);
    return holding_;
}

void UnlockHold::hold(std::shared_ptr<RFBSocket> session)
{
    // The work is copied into the queue, so the connection travels in a shared slot.
    post([this, session = std::move(session)]() mutable { holdNow(std::move(session)); });
}

void UnlockHold::holdNow(std::shared_ptr<RFBSocket> session)
{
    if (hooks_.leavesUnlocked()) {
        if (session)
            session->close();
        if (session_)
            session_->close();
        session_.reset();
        heldSomething_ = false;
        std::lock_guard guard(lock_);
        timerRunning_ = false;
        holding_ = false;
        hooks_.log("unlock: the desktop is set to stay unlocked after a VNC session; nothing to hold, and no lock "
                   "from Kovra");
        return;
    }
    if (session_)
        session_->close();
    const bool connection = session != nullptr;
    session_ = std::move(session);
    heldSomething_ = true;
    lastViewer_ = hooks_.clock();
    hooks_.log(connection ? "unlock: holding the Screen Sharing session while Kovra is in use"
                          : "unlock: keeping the session unlocked while Kovra is in use");
    {
        std::lock_guard guard(lock_);
        holding_ = true;
        if (!timerRunning_) {
            timerRunning_ = true;
            nextTick_ = hooks_.clock() + tickSeconds;
        }
    }
    wake_.notify_all();
}

void UnlockHold::tick()
{
    if (!heldSomething_)
        return;
    if (hooks_.leavesUnlocked()) {
        if (session_)
            session_->close();
        session_.reset();
        heldSomething_ = false;
        {
            std::lock_guard guard(lock_);
            timerRunning_ = false;
            holding_ = false;
        }
        hooks_.log("unlock: released the VNC session (the desktop is now set to stay unlocked); no lock "
                   "from Kovra");
        return;
    }
    const int n = viewers();
    const double now = hooks_.clock();
    if (n > 0)
        lastViewer_ = now;
    if (hooks_.readState() == HostState::locked)
        release("the computer locked again");
    else if (n == 0 && now - lastViewer_ >= graceSeconds)
        release("no viewer for 10 minutes");
}

void UnlockHold::release(const std::string& reason)
{
    std::string action;
    if (hooks_.readState() == HostState::locked) {
        action = "already locked";
    } else {
        action = hooks_.lockNow();
        if (session_)
            hooks_.pause(1); // locked while the connection is still open, closed a second later
    }
    const bool connection = session_ != nullptr;
    if (session_)
        session_->close();
    session_.reset();
    heldSomething_ = false;
    {
        std::lock_guard guard(lock_);
        timerRunning_ = false;
        holding_ = false;
    }
    hooks_.log(std::string("unlock: released the ")
        + (connection ? "Screen Sharing session" : "unlocked session") + " (" + reason + "); " + action);
}

bool UnlockHold::macOSLeavesUnlocked(const std::filesystem::path& plistPath)
{
    QFile file(QString::fromStdString(plistPath.string()));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const auto dictionary = platform::decodePropertyList(file.read(1 << 20));
    if (!dictionary)
        return false;
    const auto it = dictionary->find(QStringLiteral("RestoreMachineState"));
    if (it == dictionary->end() || it->typeId() != QMetaType::Bool)
        return false;
    return !it->toBool();
}

std::optional<long long> HIDIdle::seconds()
{
    const auto idle = HardwareInputClock::sinceHandsNow();
    if (!idle || *idle >= HardwareInputClock::neverSeen)
        return std::nullopt;
    return static_cast<long long>(std::floor(*idle));
}

} // namespace kovra
