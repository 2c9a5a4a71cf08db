#pragma once

// The change signal of participants and publications: observers learn, on the main
// thread, that the object changed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace parlane {

/// Thread-safe. send() returns at once; observers run later on the main thread
/// (the QCoreApplication's thread), each with no lock held.
class ObjectWillChange {
public:
    using Observer = std::function<void()>;

    ObjectWillChange();
    ObjectWillChange(const ObjectWillChange&) = delete;
    ObjectWillChange& operator=(const ObjectWillChange&) = delete;

    /// Returns an id for disconnect().
    std::uint64_t connect(Observer observer);
    void disconnect(std::uint64_t id);

    /// Queues one delivery to every observer connected when it runs.
    void send();
    /// Delivers at once on the calling thread (callers already on the main thread).
    void sendNow();

private:
    struct Core {
        std::mutex mutex;
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, Observer> observers;
    };
    std::shared_ptr<Core> m_core;
};

} // namespace parlane
