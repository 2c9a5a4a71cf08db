// A serial work queue off the caller's thread (the package's dispatch-queue analogue).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace parlane {

/// Runs submitted work items one at a time, in submission order, on a shared pool
/// of worker threads; different queues run independently. Work items must not
/// throw (a thrown exception is caught and logged). Safe to use from any thread.
/// Items already submitted still run after the queue object is destroyed.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    /// Queues `work` and returns at once.
    void async(std::function<void()> work);
    /// Queues `work`, waits until it has run and passes on what it throws. Never call
    /// it from this queue's own work.
    void sync(std::function<void()> work);
    /// Whether the calling code runs inside one of this queue's work items.
    bool isCurrent() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace parlane
