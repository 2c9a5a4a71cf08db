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
// One atomic for every hand-over: released when work or data is handed over, acquired where it
// is picked up.
inline std::atomic<std::uint64_t> queueHandovers { 0 };
} // namespace detail

/// For hand-overs through other libraries' queues and callbacks (GStreamer, GLib): call it once
/// the data is ready, before it is given away.
inline void handoverSent()
{
    detail::queueHandovers.fetch_add(1, std::memory_order_release);
}
/// Where another thread picks handed-over data up (a callback's first step, before freeing it).
inline void handoverReceived()
{
    detail::queueHandovers.load(std::memory_order_acquire);
}

/// For a callback another library runs on its own thread (a pad probe): picks handed-over data up
/// on entry and hands the callback's own work on at exit, so the thread that later frees the data
/// sees both.
class HandoverScope {
public:
    HandoverScope() { handoverReceived(); }
    ~HandoverScope() { handoverSent(); }
    HandoverScope(const HandoverScope&) = delete;
    HandoverScope& operator=(const HandoverScope&) = delete;
};

namespace detail {
struct HandoverMark {
    HandoverMark() = default;
    HandoverMark(const HandoverMark&) { handoverSent(); }
    HandoverMark(HandoverMark&&) noexcept { handoverSent(); }
    HandoverMark& operator=(const HandoverMark&) = delete;
};
} // namespace detail

/// A callable for QMetaObject::invokeMethod(..., Qt::QueuedConnection) or a thread pool that runs
/// `fn` with the hand-over marked; build it with handedOver(fn). Qt may drop its last reference
/// to the call on the posting thread after the call ran on the other, so destruction is marked
/// as well.
template <typename F> class HandedOver {
public:
    explicit HandedOver(F f)
        : fn_(std::move(f))
    {
    }
    HandedOver(const HandedOver&) = default;
    HandedOver(HandedOver&&) = default;
    HandedOver& operator=(const HandedOver&) = delete;
    ~HandedOver() { handoverReceived(); }

    void operator()()
    {
        handoverReceived();
        fn_();
        handoverSent();
    }

private:
    F fn_;
    detail::HandoverMark mark_ {}; // last: its copy or move into the queued call marks the post
};

/// Wraps `fn` so the thread that runs it sees everything done before it was posted.
template <typename F> HandedOver<std::decay_t<F>> handedOver(F&& fn)
{
    return HandedOver<std::decay_t<F>>(std::forward<F>(fn));
}

} // namespace kovra::platform
