// The web seat's automatic picture size: while the session's quality is "auto", the host is asked
// for a picture no larger than the seat's window ({"t":"quality","maxDim":N,"cropDim":8192}),
// once per settled size, and for its native size again when the seat goes. Main thread.
#pragma once

#include "app/viewer/control/control_timers.h"
#include "app/viewer/web/seat_rules.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::viewer::web {

class AutoQualityController {
public:
    struct Geometry {
        double width = 0; // points
        double height = 0;
        double scale = 1; // pixels per point
    };
    struct Ports {
        std::function<void(const std::string& json)> inject; ///< into the page, encoded
        std::function<void(const std::string& line)> log; ///< the diagnostics log
        std::function<std::string()> quality; ///< the session's quality word
        std::function<void(const std::string&)> setQuality;
        std::function<std::optional<Geometry>()> measure; ///< none while the view has no window
        std::function<void(int width, int height)> resizeWindow; ///< the test choreography's resizes
        std::function<void()> quit; ///< the choreography's end
    };

    AutoQualityController(AutoQualitySwitches switches, Ports ports, control::ControlTimers& timers);
    ~AutoQualityController();

    /// The session's quality changed (called with the current value first).
    void qualityChanged(const std::string& value);
    /// Measures the window; when the size changed, sends it now or after 0.5 s of quiet.
    void recompute(bool immediate);
    /// The seat goes: the host gets its native size back when a size was sent.
    void restoreForTeardown();
    int lastSent() const { return lastSent_; }

private:
    bool live() const;
    void send(int maxDim);
    void runCellChoreography();

    AutoQualitySwitches switches_;
    Ports ports_;
    control::ControlTimers& timers_;
    int lastSent_ = -1;
    std::optional<control::ControlTimers::Id> debounce_;
    std::vector<control::ControlTimers::Id> resends_;
    bool cellStarted_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace kovra::viewer::web
