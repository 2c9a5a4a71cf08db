// What the system key tap asks of the key decision: per key event, does it stay on this machine,
// go to the viewed Mac, or run one of the capture chords. The decision itself is the capture
// rules' (a pure function over their snapshot); the tap holds it through this interface.
#pragma once

#include "app/viewer/input/capture_level.h"
#include "platform/event_tap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::viewer {

class TapDecider {
public:
    /// How much of the keyboard is taken, least first (the capture rules' levels).
    using Level = CaptureLevel;
    using Kind = KeyEventKind;
    using Verdict = CaptureVerdict;
    struct Decision {
        Verdict verdict = Verdict::local;
        /// Why a key stays local (a short label); none for keys that are simply not taken.
        std::optional<std::string> why;
        bool operator==(const Decision&) const = default;
    };

    virtual ~TapDecider() = default;
    /// Called on the tap thread for every grabbed key: must not block and must be thread-safe.
    virtual Decision explain(Level level, Kind kind, uint16_t code, uint64_t flags) const = 0;
    /// The chords taken from this desktop at the shortcuts level (passive grabs).
    virtual std::vector<platform::GrabChord> systemChords() const = 0;
    /// The release chord as the person reads it ("Ctrl+Alt+Shift+Esc").
    virtual std::string releaseChordText() const = 0;
    /// The lock chord as the person reads it ("Ctrl+Alt+Shift+K").
    virtual std::string lockChordText() const = 0;
};

class HotkeyRefreshQueue;

/// The decision of the capture rules over the process-wide sources of chords kept here.
class CaptureRulesDecider final : public TapDecider {
public:
    /// `refresh`: asked on every key-down to bring the sources up to date (at most every 2 s).
    explicit CaptureRulesDecider(std::shared_ptr<HotkeyRefreshQueue> refresh = nullptr);
    Decision explain(Level level, Kind kind, uint16_t code, uint64_t flags) const override;
    std::vector<platform::GrabChord> systemChords() const override;
    std::string releaseChordText() const override;
    std::string lockChordText() const override;

private:
    std::shared_ptr<HotkeyRefreshQueue> refresh_;
};

} // namespace kovra::viewer
