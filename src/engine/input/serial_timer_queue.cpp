#include "engine/input/serial_timer_queue.h"

#include <future>
#include <pthread.h>

namespace kovra {

SerialTimerQueue::SerialTimerQueue(std::string name)
{
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

SerialTimerQueue::~SerialTimerQueue()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

SerialTimerQueue::Token SerialTimerQueue::async(std::function<void()> work)
{
    return after(std::chrono::duration<double>(0), std::move(work));
}

SerialTimerQueue::Token SerialTimerQueue::after(
    std::chrono::duration<double> delay, std::function<void()> work)
{
    Token token = 0;
    {
        std::lock_guard lock(mutex_);
        token = next_++;
        const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
        items_.emplace(due, Item { token, std::move(work) });
    }
    wake_.notify_all();
    return token;
}

bool SerialTimerQueue::cancel(Token token)
{
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->second.token == token) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

void SerialTimerQueue::sync(std::function<void()> work)
{
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialTimerQueue::isCurrent() const
{
    return std::this_thread::get_id() == runningOn_.load();
}

void SerialTimerQueue::run()
{
    runningOn_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (items_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = items_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        auto work = std::move(items_.begin()->second.work);
        items_.erase(items_.begin());
        lock.unlock();
        work();
        lock.lock();
    }
}

} // namespace kovra
