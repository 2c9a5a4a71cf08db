// The threads remote unlocks run on (never the packet or main thread): two of them, so while one
// attempt types and waits (tens of seconds) another request is answered at once ("busy").
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra {

class UnlockWorkers {
public:
    /// The process's workers; never destroyed, since a job may still be typing when it exits.
    static UnlockWorkers& shared();
    ~UnlockWorkers() = delete;
    UnlockWorkers(const UnlockWorkers&) = delete;
    UnlockWorkers& operator=(const UnlockWorkers&) = delete;
    /// Queues one job; false (nothing queued) while 16 wait already, so a flood cannot grow.
    bool post(std::function<void()> job);

private:
    UnlockWorkers();
    void run();
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
};

} // namespace kovra
