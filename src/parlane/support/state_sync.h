// StateSync: the lock-guarded record in which an object keeps its mutable fields.
#pragma once

#include "parlane/support/lock.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace parlane {

/// Holds one copyable record and serialises every access through its own lock.
/// A change observer (new, old) may be set; it runs on the mutating thread while
/// the lock is still held, so it must be quick and must not touch this container.
/// Safe to use from any thread.
template <typename State> class StateSync {
public:
    using Observer = std::function<void(const State& newState, const State& oldState)>;

    explicit StateSync(State state, Observer onDidMutate = {})
        : m_state(std::move(state))
        , m_lock(createLock())
        , m_onDidMutate(std::move(onDidMutate))
    {
    }

    StateSync(const StateSync&) = delete;
    StateSync& operator=(const StateSync&) = delete;

    /// Runs `block(State&)` in place under the lock. When it returns, the observer
    /// sees (new, old) before the lock is released. When it throws, the exception
    /// is passed on, changes made before the throw stay and the observer is not called.
    template <typename Block> auto mutate(Block&& block)
    {
        std::lock_guard<Lock> guard(*m_lock);
        const State old = m_state;
        if constexpr (std::is_void_v<decltype(block(m_state))>) {
            block(m_state);
            const State updated = m_state;
            if (m_onDidMutate)
                m_onDidMutate(updated, old);
        } else {
            auto result = block(m_state);
            const State updated = m_state;
            if (m_onDidMutate)
                m_onDidMutate(updated, old);
            return result;
        }
    }

    /// Runs `block(const State&)` on a copy taken under the lock; never notifies.
    template <typename Block> auto read(Block&& block) const
    {
        std::lock_guard<Lock> guard(*m_lock);
        const State copy = m_state;
        return block(copy);
    }

    /// A copy of the whole record.
    State copy() const
    {
        std::lock_guard<Lock> guard(*m_lock);
        return m_state;
    }

    /// One field, read atomically (two reads in a row are not one snapshot).
    template <typename Field> Field get(Field State::*field) const
    {
        std::lock_guard<Lock> guard(*m_lock);
        const State copy = m_state;
        return copy.*field;
    }

    Observer onDidMutate() const
    {
        std::lock_guard<Lock> guard(*m_lock);
        return m_onDidMutate;
    }

    void setOnDidMutate(Observer observer)
    {
        std::lock_guard<Lock> guard(*m_lock);
        m_onDidMutate = std::move(observer);
    }

    /// "StateSync(" + the record's text form + ")" for records that can be streamed.
    std::string description() const
    {
        std::ostringstream out;
        out << "StateSync(" << copy() << ")";
        return out.str();
    }

private:
    State m_state;
    std::unique_ptr<Lock> m_lock;
    Observer m_onDidMutate;
};

} // namespace parlane
