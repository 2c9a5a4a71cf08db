// A serial work queue on a thread of its own, with delayed and cancellable work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kovra {

/// Runs work one item at a time in the order of due time (submission order among equals).
/// Destroying it waits for the running item and drops the pending ones.
class SerialTimerQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Token = uint64_t;

    /// `name` names the thread (cut to 15 characters).
    explicit SerialTimerQueue(std::string name);
    ~SerialTimerQueue();
    SerialTimerQueue(const SerialTimerQueue&) = delete;
    SerialTimerQueue& operator=(const SerialTimerQueue&) = delete;

    Token async(std::function<void()> work);
    Token after(std::chrono::duration<double> delay, std::function<void()> work);
    /// Drops the item when it has not started; false when it has run or was unknown.
    bool cancel(Token token);
    /// Runs `work` on the queue and waits for it. Never call it from the queue itself.
    void sync(std::function<void()> work);
    bool isCurrent() const;

private:
    void run();
    struct Item {
        Token token;
        std::function<void()> work;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Item> items_;
    Token next_ = 1;
    bool stop_ = false;
    // Set by the queue's thread itself: thread_ is assigned only after the thread started.
    std::atomic<std::thread::id> runningOn_ {};
    std::thread thread_;
};

} // namespace kovra
