// While the capture shows one application, the follow looks at its windows every 2 s and tells
// the leg's viewers when their region moved noticeably; when the application quit it goes back
// to the whole display. Steps never overlap: a timer tick that finds the previous step still
// running is skipped. Lives on the thread that runs its event loop (the main thread).
#pragma once

#include "platform/screen_capture.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class FocusFollow : public std::enable_shared_from_this<FocusFollow> {
public:
    static constexpr double tolerance = 0.03;
    static constexpr int intervalMs = 2000;

    struct Hooks {
        /// The application the capture follows now, if any.
        std::function<std::optional<std::string>()> focusedBundle;
        std::function<bool(const std::string& bundle)> isRunning;
        /// During a takeover, hides again the applications that came back.
        std::function<void()> reassertTakeover;
        /// The phone-shaped window's frame as fractions of the captured display, if one is shaped.
        std::function<std::optional<platform::CaptureRect>()> phoneShapeRegion;
        /// The union of the application's windows on the captured display, in the same fractions.
        std::function<QCoro::Task<std::optional<platform::CaptureRect>>()> windowUnion;
        /// Capture the whole display again (which stops the follow and announces it).
        std::function<QCoro::Task<void>()> backToWholeDisplay;
        std::function<QCoro::Task<void>(std::string bundle, platform::CaptureRect region)> sendCaptureTarget;
        std::function<void(const std::string&)> log;
    };

    static std::shared_ptr<FocusFollow> create(Hooks hooks, int intervalMs = FocusFollow::intervalMs);
    ~FocusFollow();

    /// (Re)starts from `last` (the region the viewers were last told; zero: none), first step one
    /// interval from now.
    void start(platform::CaptureRect last = {});
    void stop();
    bool running() const;
    /// One step for `bundle` (what the timer runs).
    QCoro::Task<void> tick(std::string bundle);
    /// Whether `now` differs from `last` by more than the tolerance anywhere (always for a zero `last`).
    static bool changed(const platform::CaptureRect& last, const platform::CaptureRect& now);

private:
    FocusFollow(Hooks hooks, int intervalMs);
    void fire();
    static QCoro::Task<void> runFollowStep(std::shared_ptr<FocusFollow> self, std::string bundle);

    Hooks hooks_;
    QObject context_;
    std::unique_ptr<QTimer> timer_;
    mutable std::mutex lock_;
    platform::CaptureRect lastUnion_ {};
    uint64_t generation_ = 0;
    std::atomic<bool> stepRunning_ { false };
};

} // namespace kovra
