#include "platform/slice_workers.h"

#include <algorithm>

namespace kovra::platform {

SliceWorkers::SliceWorkers(int count)
    : count_(std::max(1, count))
{
    for (int i = 1; i < count_; ++i)
        threads_.emplace_back([this, i] { loop(i); });
}

SliceWorkers::~SliceWorkers()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void SliceWorkers::run(const std::function<void(int)>& work)
{
    std::lock_guard turn(turn_);
    runLocked(work);
}

bool SliceWorkers::tryRun(const std::function<void(int)>& work)
{
    std::unique_lock turn(turn_, std::try_to_lock);
    if (!turn.owns_lock())
        return false;
    runLocked(work);
    return true;
}

void SliceWorkers::runLocked(const std::function<void(int)>& work)
{
    {
        std::lock_guard lock(mutex_);
        work_ = &work;
        remaining_ = count_ - 1;
        ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return remaining_ == 0; });
    work_ = nullptr;
}

void SliceWorkers::loop(int index)
{
    uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* work = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            work = work_;
        }
        (*work)(index);
        {
            std::lock_guard lock(mutex_);
            --remaining_;
        }
        done_.notify_one();
    }
}

} // namespace kovra::platform
