// What a finger on a touch screen means for the viewed Mac: presses, drags and releases of one
// finger (a second finger hands the gesture off), and whether a click the system made from the
// same touches may be used, so a touch is never sent twice. Pure; every call carries the time.
#pragma once

#include <optional>
#include <variant>
#include <vector>

namespace kovra::viewer {

struct TouchPoint {
    double x = 0, y = 0;
    bool operator==(const TouchPoint&) const = default;
};

struct TouchIntent {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Pending {
        TouchPoint at;
        double since = 0;
        bool operator==(const Pending&) const = default;
    };
    struct Pressing {
        TouchPoint at;
        bool operator==(const Pressing&) const = default;
    };
    struct HandedOff {
        bool operator==(const HandedOff&) const = default;
    };
    using State = std::variant<Idle, Pending, Pressing, HandedOff>;

    struct Out {
        enum class Kind { down, drag, up };
        Kind kind;
        TouchPoint at;
        int clicks = 0; ///< for `down`
        bool operator==(const Out&) const = default;
    };

    struct LastTap {
        double time = 0;
        TouchPoint at;
    };

    static constexpr double slop = 10;
    static constexpr double holdDelay = 0.45;
    static constexpr double doubleTapWindow = 0.35;
    static constexpr double doubleTapDistance = 24;

    State state = Idle {};
    std::optional<LastTap> lastTap;

    bool active() const { return !std::holds_alternative<Idle>(state); }
    std::vector<Out> began(int fingers, TouchPoint at, double time);
    std::vector<Out> moved(int fingers, TouchPoint to, double time);
    std::vector<Out> ended(TouchPoint at, double time, bool cancelled);
    std::vector<Out> held(double time);
};

struct TouchClickOwnership {
    enum class Owner { none, touches, systemClicks };
    static constexpr double tail = 0.5;

    Owner owner = Owner::none;
    double touchesEndedAt = -1e300;

    /// False while the system's own clicks own the pointer.
    bool touchesBegan();
    void touchesEnded(double time);
    bool acceptSystemClick(bool isDown, bool isUp, double time);
};

} // namespace kovra::viewer
