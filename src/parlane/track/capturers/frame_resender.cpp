#include "parlane/track/capturers/frame_resender.h"

namespace parlane {

FrameResender::FrameResender(std::function<bool()> action, std::chrono::milliseconds interval)
    : action_(std::move(action))
    , interval_(interval)
{
    thread_ = std::thread([this] { loop(); });
}

FrameResender::~FrameResender()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The action may drop the last owner of this object on the resender's own thread.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void FrameResender::restart()
{
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        deadline_ = std::chrono::steady_clock::now() + interval_;
    }
    wake_.notify_all();
}

void FrameResender::cancel()
{
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }
    wake_.notify_all();
}

void FrameResender::loop()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!armed_) {
            wake_.wait(lock);
            continue;
        }
        if (wake_.wait_until(lock, deadline_) != std::cv_status::timeout
            && std::chrono::steady_clock::now() < deadline_)
            continue; // woken early: re-check the (possibly moved) deadline
        if (stopping_ || !armed_ || std::chrono::steady_clock::now() < deadline_)
            continue;
        deadline_ += interval_;
        auto action = action_;
        lock.unlock();
        const bool goOn = action();
        lock.lock();
        if (!goOn)
            armed_ = false;
    }
}

} // namespace parlane
