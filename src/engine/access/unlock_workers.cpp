#include "engine/access/unlock_workers.h"

#include <pthread.h>

namespace kovra {

UnlockWorkers& UnlockWorkers::shared()
{
    // Never destroyed: a job may still be typing when the process exits.
    static UnlockWorkers* workers = new UnlockWorkers;
    return *workers;
}

UnlockWorkers::UnlockWorkers()
{
    for (int i = 0; i < 2; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "kovra.unlock");
            run();
        });
    }
}

bool UnlockWorkers::post(std::function<void()> job)
{
    {
        std::lock_guard guard(lock_);
        if (jobs_.size() >= 16)
            return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void UnlockWorkers::run()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

} // namespace kovra
