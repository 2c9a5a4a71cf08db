#include "parlane/support/cancel_token.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace parlane {

struct CancelToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> handlers;
    // Set while cancel() runs the handlers, so that a registration being destroyed
    // on another thread can wait for a running handler to finish.
    std::thread::id runningOn;
    std::uint64_t runningId = 0;
    std::condition_variable_any handlerDone;
    CancelRegistration parentLink;
};

CancelToken CancelToken::create()
{
    return CancelToken(std::make_shared<State>());
}

CancelToken CancelToken::child() const
{
    CancelToken token = create();
    if (!m_state)
        return token;
    std::weak_ptr<State> weakChild = token.m_state;
    token.m_state->parentLink = onCancel([weakChild] {
        if (auto child = weakChild.lock())
            CancelToken(child).cancel();
    });
    return token;
}

void CancelToken::cancel() const
{
    if (!m_state)
        return;
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    m_state->runningOn = std::this_thread::get_id();
    while (!m_state->handlers.empty()) {
        auto node = m_state->handlers.extract(m_state->handlers.begin());
        m_state->runningId = node.key();
        lock.unlock();
        node.mapped()();
        lock.lock();
        m_state->runningId = 0;
        m_state->handlerDone.notify_all();
    }
    m_state->runningOn = {};
}

bool CancelToken::isCancelled() const
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

void CancelToken::checkCancellation() const
{
    if (isCancelled())
        throw CancellationError();
}

CancelRegistration CancelToken::onCancel(std::function<void()> handler) const
{
    if (!m_state || !handler)
        return {};
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled) {
        lock.unlock();
        handler();
        return {};
    }
    const auto id = m_state->nextId++;
    m_state->handlers.emplace(id, std::move(handler));
    return CancelRegistration(m_state, id);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(other.m_id)
{
    other.m_id = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

CancelRegistration::~CancelRegistration()
{
    reset();
}

void CancelRegistration::reset()
{
    auto state = m_state.lock();
    m_state.reset();
    const auto id = m_id;
    m_id = 0;
    if (!state || id == 0)
        return;
    std::unique_lock lock(state->mutex);
    state->handlers.erase(id);
    // A handler running on another thread finishes before we return; on the
    // cancelling thread itself (a handler dropping its own registration) we cannot wait.
    state->handlerDone.wait(
        lock, [&] { return state->runningId != id || state->runningOn == std::this_thread::get_id(); });
}

} // namespace parlane
