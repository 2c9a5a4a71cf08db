#pragma once
// Work handed to another thread through Qt's event queue, with the hand-over made visible to
// ThreadSanitizer. Qt is not built for it, so the queue's own locks order nothing in its eyes:
// what the posting thread wrote before the post would look unordered with the call.

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kovra::platform {

namespace detail {
// Released by every hand-over once its queued call is built, acquired before any call runs.
inline std::atomic<std::uint64_t> queueHandovers { 0 };

struct HandoverMark {
    HandoverMark() = default;
    HandoverMark(const HandoverMark&) { queueHandovers.fetch_add(1, std::memory_order_release); }
    HandoverMark(HandoverMark&&) noexcept { queueHandovers.fetch_add(1, std::memory_order_release); }
    HandoverMark& operator=(const HandoverMark&) = delete;
    static void received() { queueHandovers.load(std::memory_order_acquire); }
};
} // namespace detail

/// A callable for QMetaObject::invokeMethod(..., Qt::QueuedConnection) that runs `fn` and marks
/// the hand-over; build it with handedOver(fn).
template <typename F> struct HandedOver {
    F fn;
    detail::HandoverMark mark {}; // last: its copy or move into Qt's call object marks the post

    void operator()()
    {
        detail::HandoverMark::received();
        fn();
    }
};

/// Wraps `fn` so the thread that runs it sees everything done before it was posted.
template <typename F> HandedOver<std::decay_t<F>> handedOver(F&& fn)
{
    return { std::forward<F>(fn) };
}

} // namespace kovra::platform
