// The host pointer for a leg's viewers: a sampler on its own thread reads the pointer about
// thirty times a second while the leg has viewers (once a second after two idle seconds) and
// sends "ptr" with its position in fractions of the picture the viewers see (the captured display
// narrowed by the applied crop), only when the rounded position changed. The position rule and
// the crop echo message are pure.
#pragma once

#include "platform/screen_capture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kovra {

class PointerStream {
public:
    struct Hooks {
        std::function<bool()> watched;
        /// The pointer and the captured display's bounds, in the same global coordinates.
        std::function<std::optional<std::pair<double, double>>()> pointer;
        std::function<std::optional<platform::CaptureRect>()> displayBounds;
        /// The crop the capture applies, in fractions of the display.
        std::function<platform::CaptureRect()> crop;
        /// Sends one "ptr" message (lossy).
        std::function<void(const nlohmann::json&)> send;
        /// False keeps the 33 ms period without viewers (KOVRA_PTR_IDLE_SLOW=0).
        bool slowWhenIdle = true;
        std::chrono::milliseconds firstTick { 1000 };
    };

    /// The message position: fractions of the crop, three decimals; none when the pointer is off
    /// the display or a rectangle is degenerate.
    static std::optional<std::pair<double, double>> position(std::pair<double, double> pointer,
        const platform::CaptureRect& display, const platform::CaptureRect& crop);
    /// The tick period in milliseconds.
    static int periodMs(bool watched, std::chrono::nanoseconds sinceWatched, bool slowWhenIdle);
    /// {"t":"crop",x,y,w,h,pxW,pxH} with "v" only when above 0.
    static nlohmann::json cropMessage(const platform::CaptureRect& crop, int pxW, int pxH, int version);

    explicit PointerStream(Hooks hooks);
    /// Stops the sampler thread.
    ~PointerStream();
    PointerStream(const PointerStream&) = delete;
    PointerStream& operator=(const PointerStream&) = delete;

    /// Starts the sampler once; its first tick comes after `firstTick`.
    void start();
    /// A viewer arrived: back to the watched period at once.
    void wake();
    int currentPeriodMs() const;

private:
    // Shared with the sampler thread, which keeps it alive: a hook that drops the last reference
    // to the stream's owner may destroy the stream on that very thread.
    struct Core {
        Hooks h;
        mutable std::mutex lock;
        std::condition_variable changed;
        bool stopping = false;
        bool woken = false;
        int periodMs = 33;
        std::chrono::steady_clock::time_point lastWatched = std::chrono::steady_clock::now();
        std::pair<double, double> last { -1, -1 };
    };
    static void run(const std::shared_ptr<Core>& core);
    static void tick(Core& core);

    std::shared_ptr<Core> core_;
    std::thread thread_;
    bool started_ = false;
};

} // namespace kovra
