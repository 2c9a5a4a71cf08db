// The text-caret report of one leg: a click, a focus move or a caret move schedules one debounced
// evaluation; the accessibility reads run off the main thread through the desktop's caret reader,
// and a caret inside the captured display goes to the leg's viewers as "caret" {x, y, h} in
// fractions of that display. Without a reader on this desktop the leg says so once.
#pragma once

#include "engine/control/caret_geometry.h"
#include "engine/control/focus_follow.h"
#include "engine/control/responder_link.h"
#include "platform/text_caret.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kovra {

class CaretWatch : public std::enable_shared_from_this<CaretWatch> {
public:
    struct Hooks {
        ResponderLink link; // the leg log and its control outbox
        std::shared_ptr<platform::CaretReader> reader; // default: the desktop's
        std::function<bool()> hasViewers;
        /// Someone used this machine's own keyboard or pointer within that many seconds.
        std::function<bool(double seconds)> physicalUserActive;
        /// The captured display's bounds in desktop points.
        std::function<std::optional<platform::CaptureRect>()> capturedDisplayBounds;
        std::function<double()> uptime; // default: the monotonic clock
    };

    /// Made on the main thread; it joins the reader's focus and caret moves.
    static std::shared_ptr<CaretWatch> create(Hooks hooks);
    ~CaretWatch();

    /// After a click: a forced report 0.12 s from now.
    void refreshSoon();
    /// A focus or caret moved: a report 0.06 s from now, dropped when similar to the last.
    void moved();

    /// The desktop's reader, opened once on first use (main thread).
    static std::shared_ptr<platform::CaretReader> desktopReader();
    /// "caret" for a caret inside the display, else nothing.
    static std::optional<nlohmann::json> caretMessage(
        const CaretBox& caret, const platform::CaptureRect& display);
    /// Left edge, top, width and height each within 4 points.
    static bool similar(const CaretBox& a, const CaretBox& b);
    /// The caret (or, forced, the field) of the focused element of the focused application.
    static std::optional<CaretBox> readCaret(platform::CaretReader& reader, bool force);

private:
    explicit CaretWatch(Hooks hooks);
    bool wanted() const;
    void evaluate(bool force);
    void deliver(std::optional<CaretBox> caret, bool force, uint64_t generation);

    Hooks hooks_;
    std::unique_ptr<CaretTrigger> trigger_;
    std::atomic<bool> unavailableSaid_ { false };
    std::mutex lock_;
    uint64_t generation_ = 0;
    std::optional<CaretBox> lastCaret_;
    double lastLineAt_ = -1e9;
};

} // namespace kovra
