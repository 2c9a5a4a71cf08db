// How much of the keyboard a session window captures for the viewed computer, what kind of key
// event is being judged, and what happens to it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::platform {
class Defaults;
}

namespace kovra::viewer {

enum class CaptureLevel { off, shortcuts, immersive, locked };

inline constexpr std::array<CaptureLevel, 4> kAllCaptureLevels { CaptureLevel::off, CaptureLevel::shortcuts,
    CaptureLevel::immersive, CaptureLevel::locked };

/// "off", "shortcuts", "immersive", "locked".
std::string_view rawValue(CaptureLevel level);
/// Exactly the four raw values (case-sensitive); anything else gives none.
std::optional<CaptureLevel> captureLevelFromRaw(std::string_view raw);
std::string_view title(CaptureLevel level);
std::string_view summary(CaptureLevel level);
/// The levels that take system keys and gestures away from this computer.
constexpr bool absorbing(CaptureLevel level)
{
    return level == CaptureLevel::immersive || level == CaptureLevel::locked;
}

/// The sentence that explains a level; `remote`/`local` are display names. Only absorbing levels
/// carry the escape sentence, naming `releaseChordText` (the printed release chord in force).
std::string blurb(CaptureLevel level, std::string_view remote, std::string_view local, bool withEscape,
    std::string_view releaseChordText);
/// The same, naming the release chord currently installed.
std::string blurb(CaptureLevel level, std::string_view remote, std::string_view local, bool withEscape);

enum class KeyEventKind { down, up, flags };

enum class CaptureVerdict { local, forward, mirrorAndPass, releaseChord, armChord };

/// The level a session starts in and returns to: "viewer.capture.level" unless absent, unknown or
/// "locked" (never stored; entered only for a while); then the older "viewer.systemKeys.off".
CaptureLevel standingLevel(const platform::Defaults& defaults);
/// Stores a standing level (and "viewer.systemKeys.off" = level is off). `locked` is not stored.
void storeStandingLevel(const platform::Defaults& defaults, CaptureLevel level);

} // namespace kovra::viewer
