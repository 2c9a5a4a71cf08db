// The words of the picture quality chip: which tier a session runs at, whether automatic quality
// holds the picture below full, what picture actually arrives, and why. Pure: the chip widget
// draws what these give.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

namespace PictureCue {
/// The words for an automatic rung; none unless automatic and held below "full@host".
std::optional<std::string> rungWord(bool isAuto, const std::string& autoRung);
std::string accessibilityLabel(
    const std::string& word, const std::optional<std::string>& rungWord, bool reducedOnAGoodPath);
} // namespace PictureCue

/// The network path's quality, as the session bar rates it.
enum class PathTone { best, good, far };

/// The chip's facts: the front session's telemetry and arriving-picture figures.
struct PictureChipFacts {
    std::string quality; ///< the tier id in force
    std::string autoRung; ///< the automatic policy's rung id
    std::optional<int> otherViewerCount; ///< absent until the host said who watches
    std::string hostName; ///< the host the picture comes from, as its words name it
    std::string res = "–"; ///< arriving picture, "–" when not measured
    std::string fps = "–";
    std::optional<PathTone> pathTone;
    bool canChange = false; ///< the bar lets the person pick a tier here
    /// No picture comes now (the link lost, the host away, a rejoin under way): the chip's colour
    /// must not say the picture is fine.
    bool pictureLost = false;
};

/// Which colour the glyph and arrow take: warn while no picture comes.
enum class ChipDot { accent2, ok, ink3, warn };

struct PictureChipText {
    std::string word;
    std::string glyph; ///< symbol name: "wand.and.stars", "square.grid.3x3.fill" …
    std::optional<std::string> autoRungWord;
    bool reducedOnAGoodPath = false;
    bool reduced = false; ///< the down arrow shows
    ChipDot dot = ChipDot::ok;
    std::optional<std::string> delivered;
    std::string explanation;
    std::string helpText;
    std::string accessibilityLabel;
    std::string accessibilityValue;

    static PictureChipText from(const PictureChipFacts& facts);
};

/// The tier menu, in order: the tier id and its title ("✓ " before the one in force).
struct PictureChipMenuEntry {
    std::string tier;
    std::string title;
};
std::vector<PictureChipMenuEntry> pictureChipMenu(const std::string& quality);

} // namespace kovra::viewer
