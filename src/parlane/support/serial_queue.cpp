#include "parlane/support/serial_queue.h"

#include "parlane/support/logger.h"
#include "platform/thread_handover.h"

#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace parlane {

namespace {
QThreadPool& workerPool()
{
    // Serial queues need only short work items, but a blocked item must not starve
    // other queues, so the pool may grow well beyond the core count.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(32);
        p->setExpiryTimeout(10'000);
        return p;
    }();
    return *pool;
}

thread_local const void* currentQueue = nullptr;
} // namespace

struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
    std::string label;
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool draining = false;

    void drain()
    {
        currentQueue = this;
        std::unique_lock lock(mutex);
        while (!items.empty()) {
            auto work = std::move(items.front());
            items.pop_front();
            lock.unlock();
            try {
                work();
            } catch (const std::exception& error) {
                PARLANE_LOG_ERROR("SerialQueue", label + ": work item threw: " + error.what());
            } catch (...) {
                PARLANE_LOG_ERROR("SerialQueue", label + ": work item threw");
            }
            // The item ends before the lock is taken back: what it captured may be the last hold
            // on an object whose ending posts to this queue, or waits on a thread that does.
            work = nullptr;
            lock.lock();
        }
        draining = false;
        currentQueue = nullptr;
    }
};

SerialQueue::SerialQueue(std::string label)
    : m_impl(std::make_shared<Impl>())
{
    m_impl->label = std::move(label);
}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::label() const
{
    return m_impl->label;
}

void SerialQueue::async(std::function<void()> work)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->items.push_back(std::move(work));
    if (m_impl->draining)
        return;
    m_impl->draining = true;
    // The pool's own locks are invisible to thread checkers: the drain is handed over with a mark.
    workerPool().start(kovra::platform::handedOver([impl = m_impl] { impl->drain(); }));
}

void SerialQueue::sync(std::function<void()> work)
{
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

bool SerialQueue::isCurrent() const
{
    return currentQueue == m_impl.get();
}

} // namespace parlane
