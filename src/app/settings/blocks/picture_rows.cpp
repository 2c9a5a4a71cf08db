#include "app/settings/blocks/picture_rows.h"

namespace kovra::settings {

BlockGroup streamQualityRows()
{
    return { "Picture",
        "Every session opens at this. In a session, the ribbon or the Session menu changes it live. On Auto, "
        "Kovra holds the full picture and steps it down only while the connection measures worse than that "
        "picture needs, then brings it back on its own. On a fixed level, Kovra steps down one level only "
        "when the connection is losing data, and comes back once it has been clean for three minutes.",
        { choiceRow("quality", "Stream quality",
              "Auto holds the computer's full picture and manages the connection for you. Sharpest sends the full "
              "picture and leaves it there. Balanced caps it at 1920 pixels wide. Low Bandwidth caps it at "
              "1280 and lighter color, for connections that keep losing data."),
            row("budget", "Bitrate ceiling", "A higher ceiling can cost latency on a slow link."),
            toggleRow("constantFPS", "Constant frame rate",
                "Re-send the last frame at full rate when nothing changes, so motion resumes on pace. Costs "
                "a "
                "little bandwidth.") } };
}

BlockGroup cableDisplayRows()
{
    return { "Thunderbolt display", std::nullopt,
        { toggleRow("cableDisplay", "Native display over Thunderbolt",
            "With a Thunderbolt cable between two computers, the other computer's screen arrives pixel for pixel, at "
            "up "
            "to 120 frames a second.") } };
}

BlockGroup hostScreenRows()
{
    return { "This computer's screen", std::nullopt,
        { toggleRow("shareable", "Keep this computer shareable when its screen is off",
              "A lidded or monitor-less Mac gets a screen of its own to stream.",
              "A lidded or monitor-less Mac has no screen to stream. Kovra makes its own when needed; "
              "nothing "
              "changes while a real display is on."),
            toggleRow("isolated", "Private session",
                "The session runs on its own virtual screen, never on this computer's display.",
                "Host on a dedicated virtual screen, so the session never shows on this computer's own display. "
                "Leave off to share the real screen (someone at the computer can watch and help).") } };
}

BlockGroup plugInScreenRows(bool available, const std::optional<std::string>& lastEvent)
{
    BlockGroup g { "Plug in and go", std::nullopt, {} };
    if (lastEvent)
        g.footnote = "Last: " + *lastEvent;
    g.rows.push_back(toggleRow("plugIn", "Plug in and go",
        available ? "Your iPad becomes a screen the moment you plug it in. Off until you turn it on, so "
                    "charging never moves your windows."
                  : "Needs Apple's Sidecar, which this computer does not offer.",
        std::nullopt, !available));
    return g;
}

std::string budgetLabel(int mbps)
{
    return mbps == 0 ? std::string("Automatic") : std::to_string(mbps) + " Mbps";
}

std::vector<int> budgetRungs(const std::vector<int>& ladder)
{
    std::vector<int> rungs { 0 };
    rungs.insert(rungs.end(), ladder.begin(), ladder.end());
    return rungs;
}

} // namespace kovra::settings
