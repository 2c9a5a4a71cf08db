#include "app/account/keychain_bound.h"

#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra::account {
namespace {

double uptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string wholeSeconds(double seconds)
{
    return std::to_string(static_cast<long long>(std::trunc(seconds))) + "s";
}

enum class State { waiting, running, withdrawn, done };

struct Call {
    std::uint64_t id = 0;
    std::string what;
    std::function<void()> body;
    State state = State::waiting;
    std::condition_variable finished;
};

struct Stuck {
    std::uint64_t id = 0;
    double since = 0;
    std::string what;
};

} // namespace

struct KeychainBound::Lane {
    std::string label;
    double readBudget = 3;
    std::mutex lock;
    std::condition_variable work;
    std::deque<std::shared_ptr<Call>> queue;
    std::uint64_t nextID = 0;
    std::optional<std::uint64_t> runningID;
    std::string runningWhat;
    std::optional<Stuck> stuck;
    double lastSkipLog = -std::numeric_limits<double>::infinity();
    double lastRefusalLog = -std::numeric_limits<double>::infinity();
    std::int64_t refused = 0;
    bool stopping = false;
    std::function<void()> onRecovered;
    std::function<void(const std::string&)> log;

    void say(const std::string& line)
    {
        std::function<void(const std::string&)> writer;
        {
            std::lock_guard guard(lock);
            writer = log;
        }
        if (writer)
            writer(line);
    }
};

namespace {

thread_local const KeychainBound::Lane* currentLane = nullptr;

void workerLoop(std::shared_ptr<KeychainBound::Lane> lane)
{
    currentLane = lane.get();
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::unique_lock guard(lane->lock);
            lane->work.wait(guard, [&] { return lane->stopping || !lane->queue.empty(); });
            if (lane->queue.empty())
                return; // stopping, nothing left
            call = lane->queue.front();
            lane->queue.pop_front();
            if (call->state != State::waiting)
                continue; // withdrawn: never runs
            call->state = State::running;
            lane->runningID = call->id;
            lane->runningWhat = call->what;
        }
        try {
            call->body();
        } catch (...) {
            // A throwing body gives no value; its caller reads "not answered".
        }
        std::optional<double> recoveredAfter;
        std::function<void()> onRecovered;
        {
            std::lock_guard guard(lane->lock);
            call->state = State::done;
            lane->runningID.reset();
            if (lane->stuck && lane->stuck->id == call->id) {
                recoveredAfter = uptime() - lane->stuck->since;
                lane->stuck.reset();
                onRecovered = lane->onRecovered;
            }
            call->finished.notify_all();
        }
        call->body = nullptr;
        if (recoveredAfter) {
            lane->say("keychain: the service answered again after " + wholeSeconds(*recoveredAfter) + " ("
                + call->what + ")");
            if (onRecovered)
                onRecovered();
        }
    }
}

} // namespace

KeychainBound::KeychainBound(std::string label, double readBudget)
    : lane_(std::make_shared<Lane>())
{
    lane_->label = std::move(label);
    lane_->readBudget = readBudget;
    lane_->onRecovered = [] { viewer::NotificationCenter::shared().post(recovered); };
    lane_->log = [](const std::string& line) { DiagLog::shared().log(line); };
    std::thread(workerLoop, lane_).detach();
}

KeychainBound::~KeychainBound()
{
    // A body still running keeps the lane's state alive until it returns; the worker then ends.
    {
        std::lock_guard guard(lane_->lock);
        lane_->stopping = true;
        for (auto& call : lane_->queue)
            if (call->state == State::waiting)
                call->state = State::withdrawn;
    }
    lane_->work.notify_all();
}

KeychainBound& KeychainBound::dataProtection()
{
    static auto* lane = new KeychainBound("kovra.keychain.dp", 3);
    return *lane;
}

KeychainBound& KeychainBound::legacy()
{
    static auto* lane = new KeychainBound("kovra.keychain.legacy", 3);
    return *lane;
}

void KeychainBound::setOnRecovered(std::function<void()> action)
{
    std::lock_guard guard(lane_->lock);
    lane_->onRecovered = std::move(action);
}

void KeychainBound::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard guard(lane_->lock);
    lane_->log = std::move(log);
}

std::int64_t KeychainBound::refusedCalls() const
{
    std::lock_guard guard(lane_->lock);
    return lane_->refused;
}

bool KeychainBound::stuck() const
{
    std::lock_guard guard(lane_->lock);
    return lane_->stuck.has_value();
}

bool KeychainBound::runErased(
    const std::string& what, std::optional<double> budget, std::function<void()> body)
{
    Lane& lane = *lane_;
    if (currentLane == &lane) {
        body();
        return true;
    }
    const double now = uptime();
    const double limit = budget.value_or(lane.readBudget);
    std::unique_lock guard(lane.lock);
    if (lane.stuck) {
        const double sinceLog = now - lane.lastSkipLog;
        if (sinceLog > 60)
            lane.lastSkipLog = now;
        const Stuck stuck = *lane.stuck;
        guard.unlock();
        if (sinceLog > 60)
            lane.say("keychain: " + what + " skipped; the keyring service has not answered " + stuck.what
                + " for " + wholeSeconds(now - stuck.since) + ". It is read again once that call returns.");
        return false;
    }
    if (lane.queue.size() >= static_cast<std::size_t>(kMaxPending)) {
        ++lane.refused;
        const bool sayIt = now - lane.lastRefusalLog > 60;
        if (sayIt)
            lane.lastRefusalLog = now;
        const auto refused = lane.refused;
        guard.unlock();
        if (sayIt)
            lane.say("keychain: " + what + " refused; " + std::to_string(kMaxPending)
                + " calls already wait on " + lane.label + " (" + std::to_string(refused)
                + " refused so far). Treated as unavailable.");
        return false;
    }
    auto call = std::make_shared<Call>();
    call->id = ++lane.nextID;
    call->what = what;
    call->body = std::move(body);
    lane.queue.push_back(call);
    lane.work.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    call->finished.wait_until(guard, deadline, [&] { return call->state == State::done; });
    switch (call->state) {
    case State::done:
        return true;
    case State::waiting: {
        call->state = State::withdrawn;
        std::erase(lane.queue, call);
        if (!lane.stuck && lane.runningID)
            lane.stuck = Stuck { *lane.runningID, now, lane.runningWhat };
        const std::string ahead = lane.runningWhat;
        guard.unlock();
        lane.say("keychain: " + what + " was still queued behind " + ahead + " after " + wholeSeconds(limit)
            + "; withdrawn, it will not run. Treated as unavailable (not signed out).");
        return false;
    }
    case State::running:
        if (!lane.stuck)
            lane.stuck = Stuck { call->id, now, what };
        guard.unlock();
        lane.say("keychain: the keyring service did not answer " + what + " within " + wholeSeconds(limit)
            + "; treated as unavailable (not signed out). That call may still finish on its own.");
        return false;
    case State::withdrawn:
        return false;
    }
    return false;
}

void KeychainBound::fireAndForget(const std::string& what, std::function<void()> body)
{
    // Queued like any call but with no waiter (no thread parked for the 30 s budget); a stuck lane
    // or a full queue drops it.
    std::lock_guard guard(lane_->lock);
    if (lane_->stuck || lane_->stopping)
        return;
    if (lane_->queue.size() >= static_cast<std::size_t>(kMaxPending)) {
        ++lane_->refused;
        return;
    }
    auto call = std::make_shared<Call>();
    call->id = ++lane_->nextID;
    call->what = what;
    call->body = std::move(body);
    lane_->queue.push_back(std::move(call));
    lane_->work.notify_one();
}

int KeychainBound::selftestCLI()
{
    using namespace std::chrono_literals;
    std::vector<std::string> failures;
    std::mutex logLock;
    std::vector<std::string> lines;
    std::mutex recoveredLock;
    std::condition_variable recoveredSignal;
    bool recoveredSeen = false;

    KeychainBound lane("kovra.keychain.selftest", 0.5);
    lane.setLog([&](const std::string& line) {
        std::lock_guard guard(logLock);
        lines.push_back(line);
    });
    lane.setOnRecovered([&] {
        std::lock_guard guard(recoveredLock);
        recoveredSeen = true;
        recoveredSignal.notify_all();
    });

    // 1. Control.
    if (lane.run<int>("control", std::nullopt, [] { return 42; }).value != std::optional<int>(42))
        failures.push_back("a fast call did not answer 42");

    // 2. A decoy that sleeps 3 s, and a call queued behind it 0.1 s later.
    std::mutex flagLock;
    bool lateRun = false;
    std::mutex queuedLock;
    std::condition_variable queuedSignal;
    std::string queuedRecord = "none";
    bool queuedDone = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread queued([&] {
        std::this_thread::sleep_for(100ms);
        const auto outcome = lane.run<int>("queued-write", std::nullopt, [&] {
            std::lock_guard guard(flagLock);
            lateRun = true;
            return 5;
        });
        std::lock_guard guard(queuedLock);
        queuedRecord = outcome.answered() ? "answered" : "unanswered";
        queuedDone = true;
        queuedSignal.notify_all();
    });
    const auto decoy = lane.run<int>("decoy", std::nullopt, [] {
        std::this_thread::sleep_for(3s);
        return 1;
    });
    const double decoySeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (decoy.answered())
        failures.push_back("a 3 s call answered inside a 0.5 s budget");
    if (decoySeconds > 1.2) {
        char text[128];
        std::snprintf(
            text, sizeof text, "the caller waited %.1fs for a stuck call (budget 0.5 s)", decoySeconds);
        failures.push_back(text);
    }

    // 3. The queued call gave up.
    {
        std::unique_lock guard(queuedLock);
        queuedSignal.wait_for(guard, 2s, [&] { return queuedDone; });
        if (queuedRecord != "unanswered")
            failures.push_back("a call queued behind a stuck one was " + queuedRecord + ", not unanswered");
    }

    // 4. Behind a stuck call: unanswered at once.
    const auto behindStart = std::chrono::steady_clock::now();
    const auto behind = lane.run<int>("behind", std::nullopt, [] { return 7; });
    if (behind.answered())
        failures.push_back("a call behind a stuck one answered");
    if (std::chrono::steady_clock::now() - behindStart > 200ms)
        failures.push_back("a call behind a stuck one waited instead of failing at once");

    // 5. Recovery announced.
    {
        std::unique_lock guard(recoveredLock);
        if (!recoveredSignal.wait_for(guard, 5s, [&] { return recoveredSeen; }))
            failures.push_back("no recovery was announced when the stuck call returned");
    }

    // 6. The withdrawn call never ran.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard guard(flagLock);
        if (lateRun)
            failures.push_back("a queued call whose caller was told 'unanswered' ran late anyway");
    }
    queued.join();

    // 7. Answered again.
    if (lane.run<int>("after", std::nullopt, [] { return 9; }).value != std::optional<int>(9))
        failures.push_back("calls did not answer again after recovery");

    // 8. The lines.
    {
        std::lock_guard guard(logLock);
        int unavailable = 0;
        int answeredAgain = 0;
        for (const auto& line : lines) {
            unavailable += line.find("not signed out") != std::string::npos;
            answeredAgain += line.find("answered again") != std::string::npos;
        }
        if (unavailable == 0)
            failures.push_back("the timeout was not logged as unavailable-not-signed-out");
        if (answeredAgain != 1)
            failures.push_back(
                "recovery was announced " + std::to_string(answeredAgain) + " times, not once");
    }

    // 9. A stuck lane never blocks another.
    KeychainBound a("kovra.keychain.selftest2", 0.5);
    a.setLog([](const std::string&) {});
    KeychainBound b("kovra.keychain.selftest3", 0.3);
    b.setLog([](const std::string&) {});
    b.setOnRecovered([] {});
    b.run<int>("wedge", std::nullopt, [] {
        std::this_thread::sleep_for(1500ms);
        return 0;
    });
    if (a.run<int>("dp read", std::nullopt, [] { return 3; }).value != std::optional<int>(3))
        failures.push_back("a stuck lane blocked the other lane");

    if (failures.empty()) {
        std::printf("keyring lanes selftest: all passed (decoy returned in %.2fs)\n", decoySeconds);
        std::fflush(stdout);
        return 0;
    }
    std::printf("keyring lanes selftest FAILED (%zu)\n", failures.size());
    for (const auto& failure : failures)
        std::printf("  - %s\n", failure.c_str());
    std::fflush(stdout);
    return 1;
}

} // namespace kovra::account
