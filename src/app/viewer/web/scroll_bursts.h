// Scrolling of the web seat as messages for the host: wheel clicks go at once, trackpad changes
// (and momentum changes) are summed into one message per 16 ms burst, a gesture's begin and end go
// at once and in order. Pure: the view runs the timer and sends what a step returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer::web {

struct ScrollEvent {
    enum class Phase { none, mayBegin, began, changed, ended, cancelled };
    Phase phase = Phase::none;
    Phase momentum = Phase::none; // none, began, changed or ended
    bool precise = false;
    double dx = 0;
    double dy = 0;
};

/// {"t":"scroll","dx":…,"dy":…} (a wheel) or with "u":"px" and "ph" when given (precise).
std::string scrollMessage(double dx, double dy, bool precise, const std::optional<std::string>& phase);
inline constexpr const char* kScrollCancelled = R"({"t":"scroll","dx":0,"dy":0,"u":"px","ph":"e"})";

class ScrollBursts {
public:
    static constexpr double kFlushSeconds = 0.016;
    struct Step {
        std::vector<std::string> send; // in order
        bool startTimer = false; // start the one-shot flush timer
        bool stopTimer = false; // the running flush timer is no longer needed
    };

    /// One scroll event; `controlEnabled` false drops it.
    Step take(const ScrollEvent& event, bool controlEnabled);
    /// The flush timer fired (or a flush is wanted): the pending burst, if any.
    std::optional<std::string> flush();
    bool timerRunning() const { return timerRunning_; }

private:
    double accX_ = 0;
    double accY_ = 0;
    std::optional<std::string> accPhase_;
    bool timerRunning_ = false;
};

} // namespace kovra::viewer::web
