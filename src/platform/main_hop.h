#pragma once
// The bounded hop: runs work on the thread of a Qt object (the application's main thread unless
// another is named), waits at most a given time and says exactly what became of the work: it ran
// (with its result), it never started and never will (withdrawn), or it started and had not
// finished in time (it goes on; its result is dropped). Called on the main thread for the main
// thread, the work runs at once without a limit. Any thread.

#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace kovra::platform {

/// What became of hopped work. `value` is set only for `ran`.
template <typename T> struct HopOutcome {
    enum class Kind { ran, notRun, unfinished };
    Kind kind = Kind::notRun;
    std::optional<T> value;
    bool ran() const { return kind == Kind::ran; }
};

class MainHop {
public:
    /// The result type of `work`; work without a result gives std::monostate.
    template <typename F>
    using Result = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
        std::invoke_result_t<F&>>;

    /// Runs `work` on the thread of `on` (the application object when null) within `within`.
    template <typename F>
    static HopOutcome<Result<F>> run(std::chrono::milliseconds within, QObject* on, F work)
    {
        using T = Result<F>;
        auto* app = QCoreApplication::instance();
        QObject* target = on ? on : app;
        if (!target)
            return {};
        if (target == app && QThread::currentThread() == app->thread())
            return { HopOutcome<T>::Kind::ran, call(work) };
        auto hop = std::make_shared<State<T>>();
        const bool posted
            = QMetaObject::invokeMethod(target, handedOver([hop, work = std::move(work)]() mutable {
                  {
                      std::lock_guard guard(hop->lock);
                      if (hop->stage != Stage::waiting)
                          return;
                      hop->stage = Stage::running;
                  }
                  T result = call(work);
                  std::lock_guard guard(hop->lock);
                  hop->value = std::move(result);
                  hop->finished.notify_all();
              }),
                Qt::QueuedConnection);
        std::unique_lock guard(hop->lock);
        if (!posted) {
            hop->stage = Stage::withdrawn;
            return {};
        }
        // The wait runs on the steady clock, which does not jump with the wall clock.
        if (hop->finished.wait_for(guard, within, [&] { return hop->value.has_value(); }))
            return { HopOutcome<T>::Kind::ran, std::move(hop->value) };
        if (hop->stage == Stage::waiting) {
            hop->stage = Stage::withdrawn;
            return { HopOutcome<T>::Kind::notRun, std::nullopt };
        }
        if (hop->value)
            return { HopOutcome<T>::Kind::ran, std::move(hop->value) };
        return { HopOutcome<T>::Kind::unfinished, std::nullopt };
    }

    /// The same on the application's main thread.
    template <typename F> static HopOutcome<Result<F>> run(std::chrono::milliseconds within, F work)
    {
        return run(within, nullptr, std::move(work));
    }

private:
    enum class Stage { waiting, running, withdrawn };
    template <typename T> struct State {
        std::mutex lock;
        std::condition_variable finished;
        Stage stage = Stage::waiting;
        std::optional<T> value;
    };
    template <typename F> static Result<F> call(F& work)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            return std::monostate {};
        } else {
            return work();
        }
    }
};

} // namespace kovra::platform
