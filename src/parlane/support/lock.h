// Non-re-entrant locks used by every lock-guarded container of the client package.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace parlane {

/// A plain mutual-exclusion lock. Not re-entrant: a body run by sync() must never
/// call sync() on the same lock again, directly or through a container using it.
class Lock {
public:
    virtual ~Lock() = default;

    /// Runs `body` while holding the lock and returns its result. The lock is
    /// released before the result is handed back, also when the body throws.
    template <typename Body> decltype(auto) sync(Body&& body)
    {
        std::lock_guard<Lock> guard(*this);
        return std::forward<Body>(body)();
    }

    // BasicLockable, so std::lock_guard and std::unique_lock work on a Lock.
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

/// The one lock kind on Linux: a std::mutex (futex based, no fairness queue).
class MutexWrapper final : public Lock {
public:
    void lock() override { m_mutex.lock(); }
    void unlock() override { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

/// Returns a fresh, unlocked lock owned by the caller.
std::unique_ptr<Lock> createLock();

} // namespace parlane
