#include "app/lock/lock_flag_writer.h"

#include <pthread.h>

namespace kovra {

LockFlagWriter::LockFlagWriter(std::filesystem::path file)
    : file_(std::move(file))
    , thread_([this] { run(); })
{
    pthread_setname_np(thread_.native_handle(), "Kovra Lock flag");
}

LockFlagWriter::~LockFlagWriter()
{
    {
        std::lock_guard guard(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LockFlagWriter::write(const KovraLockFlag::State& state, bool wait)
{
    std::unique_lock lock(mutex_);
    pending_ = state;
    const uint64_t mine = ++queued_;
    changed_.notify_all();
    if (wait)
        changed_.wait(lock, [&] { return done_ >= mine; });
}

void LockFlagWriter::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return pending_.has_value() || stop_; });
        if (!pending_)
            return; // stopping with nothing left to write
        const KovraLockFlag::State state = *std::exchange(pending_, std::nullopt);
        const uint64_t upTo = queued_;
        lock.unlock();
        KovraLockFlag::write(state, file_); // failures are dropped: the next heartbeat tries again
        lock.lock();
        done_ = upTo;
        changed_.notify_all();
    }
}

} // namespace kovra
