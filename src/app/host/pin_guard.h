// How many viewer-page PIN tries the gateway lets through, whatever the source: per address, per
// network (an IPv4 /24, an IPv6 /64; IPv4-mapped IPv6 counts as IPv4) and in all, with a growing
// pause once the overall limit is reached, and when to draw a new PIN. No I/O; the clock is a
// parameter.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace kovra {

class PinGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int perAddress = 10;
        int perNetwork = 15;
        int overall = 20;
        std::chrono::seconds window { 60 };
        /// The pause after the overall limit is reached; each further trip doubles it up to the cap.
        std::chrono::seconds firstPause { 60 };
        std::chrono::seconds longestPause { 3600 };
        /// A trip this long after the last pause ended starts again from the first pause.
        std::chrono::seconds calmAfter { 3600 };
        /// Wrong PINs after which a new PIN is drawn.
        int wrongBeforeNewPin = 50;
    };

    enum class Verdict { allowed, addressLimit, networkLimit, overallLimit, pausing };

    struct Decision {
        Verdict verdict = Verdict::allowed;
        /// While refused: how long until this source may try again (at least).
        Clock::duration retryAfter {};
        bool allowed() const { return verdict == Verdict::allowed; }
    };

    PinGuard() = default;
    explicit PinGuard(Limits limits)
        : limits_(limits)
    {
    }

    /// Whether a try from `address` (any text form; unreadable text is its own network) may be
    /// checked at `now`. Only allowed tries are counted.
    Decision admit(const std::string& address, Clock::time_point now);
    /// A checked try was wrong; true when a new PIN is due now (the count starts again).
    bool noteWrong();
    /// A new PIN was drawn for another reason: the wrong count starts again.
    void pinReplaced() { wrong_ = 0; }
    /// While the overall pause lasts: the time it has left; none otherwise.
    std::optional<Clock::duration> pauseLeft(Clock::time_point now) const;
    /// The person at the host lifted the pause (with a new PIN): tries are checked again at once
    /// and the overall window starts empty; the next trip still pauses longer than the last.
    void liftPause(Clock::time_point now);

    /// The network an address belongs to: "v4 a.b.c.0/24", "v6 xxxx:xxxx:xxxx:xxxx::/64", or the
    /// text itself when it is no address.
    static std::string networkOf(const std::string& address);

    const Limits& limits() const { return limits_; }
    std::int64_t allowedTries() const { return allowed_; }
    std::int64_t refusedTries() const { return refused_; }
    int wrongSincePin() const { return wrong_; }
    /// Sources currently tracked (bounded by the tries allowed within one window).
    size_t trackedSources() const { return perAddress_.size() + perNetwork_.size(); }

private:
    using Times = std::deque<Clock::time_point>;
    void forgetBefore(Clock::time_point cutoff);
    static int live(Times& times, Clock::time_point cutoff);
    Decision refuse(Verdict verdict, Clock::duration retryAfter);

    Limits limits_;
    std::map<std::string, Times> perAddress_;
    std::map<std::string, Times> perNetwork_;
    Times overall_;
    Clock::time_point pauseUntil_ {};
    Clock::duration pause_ {};
    bool paused_ = false;
    int wrong_ = 0;
    std::int64_t allowed_ = 0;
    std::int64_t refused_ = 0;
};

} // namespace kovra
