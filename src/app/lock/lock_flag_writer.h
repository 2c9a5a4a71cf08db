#pragma once
// Writes the lock flag on a thread of its own: each write syncs the file, which must not hold the
// main loop once a second. Writes keep their order; a heartbeat not written yet is replaced by the
// next write.

#include "app/shell/kovra_lock_flag.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace kovra {

class LockFlagWriter {
public:
    explicit LockFlagWriter(std::filesystem::path file);
    /// Writes what is still queued, then ends the thread.
    ~LockFlagWriter();
    LockFlagWriter(const LockFlagWriter&) = delete;
    LockFlagWriter& operator=(const LockFlagWriter&) = delete;

    /// Queues `state`; with `wait`, returns once it is on disk (or its write failed).
    void write(const KovraLockFlag::State& state, bool wait);

private:
    void run();

    std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<KovraLockFlag::State> pending_;
    uint64_t queued_ = 0;
    uint64_t done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace kovra
