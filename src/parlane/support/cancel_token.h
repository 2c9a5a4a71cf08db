// Cooperative cancellation of asynchronous work: a token, its handlers and the cancellation error.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace parlane {

/// Thrown by cancelled work ("the task-cancellation error").
class CancellationError final : public std::exception {
public:
    const char* what() const noexcept override { return "CancellationError"; }
};

class CancelRegistration;

/// A shared cancellation flag. Copies share one state; a default-constructed token
/// is never cancelled. cancel() runs every registered handler once, on the thread
/// that cancels. Child tokens are cancelled with their parent. Thread-safe.
class CancelToken {
public:
    /// A token that can never be cancelled.
    CancelToken() = default;
    /// A fresh, cancellable token.
    static CancelToken create();

    /// A new token cancelled when this one is (or at once if this one already is).
    CancelToken child() const;

    /// Marks the token cancelled and runs the handlers; later calls do nothing.
    void cancel() const;
    bool isCancelled() const;
    /// Throws CancellationError when cancelled.
    void checkCancellation() const;
    bool canBeCancelled() const { return static_cast<bool>(m_state); }

    /// Runs `handler` once when the token is cancelled: immediately on this thread
    /// if it already is. The handler is dropped when the registration is destroyed.
    /// Handlers must not throw and must not block.
    [[nodiscard]] CancelRegistration onCancel(std::function<void()> handler) const;

    bool operator==(const CancelToken& other) const { return m_state == other.m_state; }

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<State> m_state;
    friend class CancelRegistration;
};

/// Keeps a cancellation handler registered; destroying it removes the handler. Once
/// the destructor returns, the handler is not running and will not run.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    void reset();

private:
    friend class CancelToken;
    CancelRegistration(std::weak_ptr<CancelToken::State> state, std::uint64_t id)
        : m_state(std::move(state))
        , m_id(id)
    {
    }
    std::weak_ptr<CancelToken::State> m_state;
    std::uint64_t m_id = 0;
};

} // namespace parlane
