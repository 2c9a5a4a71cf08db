#pragma once
// A small fixed team of threads that runs one piece of work in slices at once, for conversions
// cut into horizontal bands.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra::platform {

/// Runs one piece of work on `count` threads at once (the caller's and count − 1 of its own) and
/// returns when every slice is done. Callers from several threads take turns.
class SliceWorkers {
public:
    explicit SliceWorkers(int count);
    ~SliceWorkers();
    SliceWorkers(const SliceWorkers&) = delete;
    SliceWorkers& operator=(const SliceWorkers&) = delete;

    int count() const { return count_; }
    /// Calls work(0 … count − 1), slice 0 on the caller's thread; waits for a caller before it.
    void run(const std::function<void(int)>& work);
    /// As run, but returns false at once, having called nothing, while another caller runs.
    bool tryRun(const std::function<void(int)>& work);

private:
    void runLocked(const std::function<void(int)>& work);
    void loop(int index);

    const int count_;
    std::mutex turn_; // one caller at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* work_ = nullptr;
    uint64_t generation_ = 0;
    int remaining_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kovra::platform
