// The Keyboard pane's blocks as rows: which keys and gestures go across, the viewer's own
// shortcuts (one row each, with its reset button and refusal line), and dictation with the
// microphone the driven computer hears. Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"

#include <vector>

namespace kovra::settings {

/// The Accessibility warning stands between the choice and the gestures switch while the grant
/// is missing; the gestures switch is dimmed while the level absorbs nothing.
BlockGroup keyboardCaptureRows(bool accessibilityTrusted, bool captureAbsorbing);

struct ShortcutLine {
    std::string id;
    std::string title;
    std::string detail;
};
BlockGroup keyboardShortcutsRows(const std::vector<ShortcutLine>& shortcuts);
/// "Go back to <default chord>".
std::string resetTooltip(const std::string& defaultChord);
/// "Reset <title> to <default chord>".
std::string resetAccessibleName(const std::string& title, const std::string& defaultChord);
/// "Not saved: <refusal>".
std::string refusalAccessibleName(const std::string& refusal);

struct DictationFacts {
    std::optional<std::string> dictationDetail; ///< the chosen dictation option's detail
    std::string detectedDictation;
    std::optional<std::string> micDetail; ///< the chosen microphone option's detail, none when empty
    std::optional<std::string> micBlocked;
};
BlockGroup dictationRows(const DictationFacts& facts);

} // namespace kovra::settings
