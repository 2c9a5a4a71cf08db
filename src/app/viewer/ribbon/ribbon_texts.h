// What each ribbon item says about itself in its reveal label (name and one line of detail), and
// whether it shows as active, from the session's state. Pure; the bar draws the results.
#pragma once

#include "app/viewer/ribbon/ribbon_actions.h"
#include "app/viewer/support/picture_fit.h"

#include <optional>
#include <string>

namespace kovra::viewer {

struct RibbonItemState {
    RibbonContext context;
    std::string deviceName;
    bool controlOn = false;
    bool curtainOn = false;
    PictureFitMode fitMode = PictureFitMode::fit;
    RibbonFacts facts;
    /// Why this viewer's microphone cannot go to the host now, when it cannot.
    std::optional<std::string> micRefusal;
    bool micIsThisMac = false; ///< the host's apps hear this Mac's microphone
};

struct RevealText {
    std::string name;
    std::string detail;
    bool operator==(const RevealText&) const = default;
};

namespace RibbonTexts {
RevealText reveal(StripEntry entry, const RibbonItemState& state);
bool active(StripEntry entry, const RibbonItemState& state);
} // namespace RibbonTexts

} // namespace kovra::viewer
