// When the viewed Mac is ignoring this viewer's input because another occupant holds the floor:
// whether the card saying so is up, whom it names, and how a take-control attempt is going.
// A value with no side effects; the session controller applies events and publishes it.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace kovra::viewer {

struct InputIgnoredVerdict {
    struct Card {
        std::string holderLabel;
        std::string holder;
        bool asking = false;
        bool holderBusy = false;
        bool operator==(const Card&) const = default;
    };

    struct Refused {
        std::string verb;
        std::optional<std::string> holder;
        std::optional<std::string> name;
    };
    struct InputSwallowed {
        std::optional<std::string> holder;
        std::optional<std::string> name;
    };
    struct Floor {
        std::optional<std::string> holder;
        std::optional<std::string> name;
        bool mine = false;
    };
    struct TakeControl { };
    struct KeepWatching { };
    struct ControlOff { };
    struct TakeTimedOut { };
    using Event
        = std::variant<Refused, InputSwallowed, Floor, TakeControl, KeepWatching, ControlOff, TakeTimedOut>;

    std::optional<Card> card;
    std::optional<std::string> watchingHolder;
    bool operator==(const InputIgnoredVerdict&) const = default;

    /// Applies one event; true when the card changed (appeared, went, or any field moved).
    bool apply(const Event& event);
    /// The name trimmed of whitespace; "Another device" when absent or blank.
    static std::string label(const std::optional<std::string>& name);

private:
    void raise(const std::optional<std::string>& holder, const std::optional<std::string>& name);
};

} // namespace kovra::viewer
