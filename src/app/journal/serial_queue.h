// A worker thread that runs submitted work one item at a time, and delayed work when a clock of
// the owner's choosing reaches its time (a manual clock in tests: `poke()` after moving it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kovra {

class SerialQueue {
public:
    using Clock = std::function<double()>; ///< seconds; any origin
    explicit SerialQueue(Clock clock);
    /// Runs what was submitted before, then stops the thread; later delayed work is dropped.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Queues `work` behind everything already queued (delayed work that is due included). Any thread.
    void post(std::function<void()> work);
    /// Queues `work` once the clock has moved `seconds` on. Any thread.
    void postAfter(double seconds, std::function<void()> work);
    /// Wakes the thread to look at the clock again (after a manual clock moved).
    void poke();
    /// Waits up to `timeout` for everything queued so far to have run; false when it ran out.
    bool drain(std::chrono::milliseconds timeout);
    /// Whether the caller is this queue's thread.
    bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    void promoteDueLocked();

    Clock clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::multimap<double, std::function<void()>> delayed_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kovra
