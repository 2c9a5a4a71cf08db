// What the picture's input view needs of its session: whether it drives the viewed Mac, the host's
// capabilities, and the one road its packets take to the control channel. The session controller
// implements it; tests use a recording one.
#pragma once

#include "app/viewer/support/picture_fit.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kovra::viewer {

/// What an input view drives: the whole desktop, or one torn-off remote window.
struct TarnwellSeat {
    struct Desk {
        bool operator==(const Desk&) const = default;
    };
    struct Window {
        std::uint32_t id = 0;
        bool operator==(const Window&) const = default;
    };
    std::variant<Desk, Window> kind = Desk {};
    bool operator==(const TarnwellSeat&) const = default;
    std::string description() const;
};

class InputSeatController {
public:
    virtual ~InputSeatController() = default;
    /// This session drives the viewed Mac (not viewing only).
    virtual bool controlOn() const = 0;
    virtual bool floorKnown() const = 0;
    /// The host announced this capability word ("pointerSeq" …).
    virtual bool hostCapable(std::string_view word) const = 0;
    /// The app-switcher hold may consume a desk packet; true when it did.
    virtual bool appSwitcherIntercept(const nlohmann::json& packet) = 0;
    /// Queues one control message for the viewed Mac.
    virtual void transmit(const nlohmann::json& packet, bool reliable) = 0;
    virtual void sendWindowInput(
        const nlohmann::json& packet, std::uint32_t windowID, std::optional<PictureHit::Point> pointer)
        = 0;
    /// Input the person gave was not sent (viewing only, or the floor is elsewhere).
    virtual void noteInputSwallowed() = 0;
    /// The key capture level absorbs this Mac's own chords too.
    virtual bool captureAbsorbing() const = 0;

    enum class SmartPaste { pushed, remoteIsNewer, refused };
    /// The clipboard bridge's push before a paste chord; none when the session has no bridge.
    virtual std::optional<SmartPaste> smartPaste() = 0;
    virtual bool imagePushRefused() const = 0;
};

} // namespace kovra::viewer
