#include "app/journal/serial_queue.h"

#include <future>

namespace kovra {

SerialQueue::SerialQueue(Clock clock)
    : clock_(std::move(clock))
    , thread_([this] { run(); })
{
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::promoteDueLocked()
{
    const double now = clock_();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
    }
}

void SerialQueue::post(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        promoteDueLocked();
        ready_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void SerialQueue::postAfter(double seconds, std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(clock_() + seconds, std::move(work));
    }
    wake_.notify_all();
}

void SerialQueue::poke()
{
    wake_.notify_all();
}

bool SerialQueue::drain(std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([done] { done->set_value(); });
    return future.wait_for(timeout) == std::future_status::ready;
}

void SerialQueue::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        promoteDueLocked();
        if (!ready_.empty()) {
            auto work = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            work();
            lock.lock();
            continue;
        }
        if (stopping_)
            return;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            // The clock may be a manual one: look again at least once a second, and on every poke.
            const double wait = std::min(1.0, std::max(0.0, delayed_.begin()->first - clock_()));
            wake_.wait_for(lock, std::chrono::duration<double>(wait));
        }
    }
}

} // namespace kovra
