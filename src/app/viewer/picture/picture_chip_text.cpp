#include "app/viewer/picture/picture_chip_text.h"

namespace kovra::viewer {

namespace {

struct TierLook {
    const char* tier;
    const char* word;
    const char* glyph;
    const char* menuTitle; // nullptr: not offered in the menu
};

constexpr TierLook kTiers[] = {
    { "autoSharp", "Auto", "wand.and.stars", "Auto (Full Sharpness)" },
    { "full", "Sharpest", "square.grid.3x3.fill", "Sharpest (native)" },
    { "balanced", "Balanced", "square.grid.2x2.fill", "Balanced (1920)" },
    { "fast", "Low Bandwidth", "square.fill", "Low Bandwidth (1280)" },
    { "auto", "Match Window Size", "macwindow", nullptr },
};

const TierLook& lookOf(const std::string& tier)
{
    for (const auto& look : kTiers)
        if (tier == look.tier)
            return look;
    return kTiers[1]; // anything else is shown like "full"
}

std::string explanationFor(
    const PictureChipFacts& f, const std::optional<std::string>& rungWord, bool goodPath)
{
    // The host, by its name: "this computer" is the one the person sits at.
    const std::string host = f.hostName.empty() ? std::string("the host") : f.hostName;
    if (f.quality == "fast")
        return goodPath
            ? "Low Bandwidth is for a connection that cannot carry the full picture. This one can: the "
              "full picture fits anyway, so a smaller one costs you sharpness and buys little. Switch "
              "back to Sharpest until the network is the limit."
            : "Low Bandwidth sends a smaller picture at " + host
                + "'s own frame rate, so there is less to carry when the connection is what limits you. Same "
                  "smoothness, fewer pixels.";
    if (f.quality == "balanced")
        return goodPath ? "Balanced sends a 1920-wide picture at " + host
                + "'s own frame rate. On a connection this good the full picture fits anyway, so this one is "
                  "softer for no gain you would notice."
                        : "Balanced sends a 1920-wide picture at " + host + "'s own frame rate.";
    if (f.quality == "auto")
        return "Match Window Size sends the picture at this window's size, so every pixel sent is one the "
               "window "
               "can show.";
    if (f.quality == "autoSharp") {
        if (f.otherViewerCount && *f.otherViewerCount == 0) {
            if (!rungWord)
                return "Auto sends the screen at its native size and the host's own frame rate, and steps "
                       "down "
                       "only when the link measures worse than that picture needs.";
            return "Auto is holding the picture at " + *rungWord
                + " because the link measured worse than the full picture needs. It moves back up on its own "
                  "once "
                  "the link carries it.";
        }
        const std::string who = f.otherViewerCount
            ? std::to_string(*f.otherViewerCount + 1) + " devices are viewing " + host
            : host + " has not said who else is watching";
        return "Auto is holding the picture where it is because " + who
            + ", and one picture serves everyone. Pick a level by hand to change it for the room.";
    }
    return "Sharpest sends the screen at its native size and the host's own frame rate, with full color "
           "detail.";
}

} // namespace

std::optional<std::string> PictureCue::rungWord(bool isAuto, const std::string& autoRung)
{
    if (!isAuto || autoRung.empty() || autoRung == "full@host")
        return std::nullopt;
    if (autoRung == "full@30")
        return "native at 30 fps";
    if (autoRung == "balanced@host")
        return "1920";
    if (autoRung == "balanced@30")
        return "1920 at 30 fps";
    if (autoRung == "low@30")
        return "1280 at 30 fps";
    return autoRung;
}

std::string PictureCue::accessibilityLabel(
    const std::string& word, const std::optional<std::string>& rungWord, bool reducedOnAGoodPath)
{
    std::string label = "Picture quality: " + word;
    if (rungWord)
        label += ", reduced picture, holding at " + *rungWord;
    else if (reducedOnAGoodPath)
        label += ", reduced picture on a fast connection";
    return label;
}

PictureChipText PictureChipText::from(const PictureChipFacts& f)
{
    PictureChipText t;
    const auto& look = lookOf(f.quality);
    t.word = look.word;
    t.glyph = look.glyph;
    t.autoRungWord = PictureCue::rungWord(f.quality == "autoSharp", f.autoRung);
    t.reducedOnAGoodPath = f.pathTone == PathTone::best && (f.quality == "fast" || f.quality == "balanced");
    t.reduced = t.reducedOnAGoodPath || t.autoRungWord.has_value();
    if (f.pictureLost)
        t.dot = ChipDot::warn;
    else if (t.reduced)
        t.dot = ChipDot::accent2;
    else if (f.quality == "full" || f.quality == "auto" || f.quality == "autoSharp")
        t.dot = ChipDot::ok;
    else
        t.dot = ChipDot::ink3;

    if (f.res != "–" || f.fps != "–") {
        std::string parts;
        if (f.res != "–")
            parts = f.res;
        if (f.fps != "–")
            parts += (parts.empty() ? "" : " · ") + f.fps + " fps";
        t.delivered = parts;
    }
    t.explanation = explanationFor(f, t.autoRungWord, t.reducedOnAGoodPath);
    t.helpText = "Picture: " + t.word;
    if (t.autoRungWord)
        t.helpText += " (" + *t.autoRungWord + ")";
    if (f.pictureLost)
        t.helpText += ": no picture is arriving now";
    else if (t.delivered)
        t.helpText += ": " + *t.delivered;
    t.helpText += "\n\n" + t.explanation;
    if (f.canChange)
        t.helpText += "\n\nClick to change it.";
    t.accessibilityLabel = PictureCue::accessibilityLabel(t.word, t.autoRungWord, t.reducedOnAGoodPath);
    t.accessibilityValue = f.pictureLost ? "no picture arriving" : t.delivered.value_or("");
    return t;
}

std::vector<PictureChipMenuEntry> pictureChipMenu(const std::string& quality)
{
    std::vector<PictureChipMenuEntry> menu;
    for (const auto& look : kTiers)
        if (look.menuTitle)
            menu.push_back({ look.tier, (quality == look.tier ? "✓ " : "") + std::string(look.menuTitle) });
    return menu;
}

} // namespace kovra::viewer
