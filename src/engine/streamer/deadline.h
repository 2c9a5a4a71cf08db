// A time limit around a call that can hang (stopping or starting a capture stream, a display
// handshake): the caller gets the call's result within the limit, or Deadline::Exceeded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace kovra::Deadline {

/// The limit passed before the operation returned. Text: "<what> did not return within 5.0s".
class Exceeded : public std::runtime_error {
public:
    Exceeded(std::string what, double seconds);
    const std::string& operation() const { return what_; }
    double seconds() const { return seconds_; }
    std::string description() const { return std::runtime_error::what(); }

private:
    std::string what_;
    double seconds_;
};

/// `seconds` in its shortest round-trip decimal form, always with a fractional part ("5.0", "2.5").
std::string secondsText(double seconds);

namespace detail {
template <typename T> struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value {};
    std::exception_ptr error;
    std::stop_source stop;
};
} // namespace detail

/// Runs `operation` on a thread of its own and waits at most `seconds` (negative or NaN: 0) for
/// it. Returns its value or rethrows its error when it ends first; throws Exceeded otherwise and
/// asks the operation to stop through its stop token. A timed-out operation keeps running to its
/// end on its thread, its late result dropped, so it must own everything it touches (capture
/// shared or weak pointers, never a raw `this`). Blocks the calling thread: call it from a worker
/// or capture-control thread, never from the main loop.
template <typename T>
T run(const std::string& what, double seconds, std::function<T(std::stop_token)> operation)
{
    auto shared = std::make_shared<detail::Shared<T>>();
    std::thread([shared, operation = std::move(operation)]() mutable {
        const std::stop_token token = shared->stop.get_token();
        try {
            if constexpr (std::is_void_v<T>) {
                operation(token);
                std::lock_guard lock(shared->mutex);
                if (!shared->done) {
                    shared->done = true;
                    shared->value = true;
                }
            } else {
                T result = operation(token);
                std::lock_guard lock(shared->mutex);
                if (!shared->done) {
                    shared->done = true;
                    shared->value.emplace(std::move(result));
                }
            }
        } catch (...) {
            std::lock_guard lock(shared->mutex);
            if (!shared->done) {
                shared->done = true;
                shared->error = std::current_exception();
            }
        }
        shared->finished.notify_all();
    }).detach();

    const double limit = seconds > 0 ? seconds : 0.0; // NaN and negatives count as 0
    std::unique_lock lock(shared->mutex);
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(limit, 1.0e9)));
    if (!shared->finished.wait_for(lock, wait, [&] { return shared->done; })) {
        shared->done = true;
        lock.unlock();
        shared->stop.request_stop();
        throw Exceeded(what, seconds);
    }
    if (shared->error)
        std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*shared->value);
}

} // namespace kovra::Deadline
