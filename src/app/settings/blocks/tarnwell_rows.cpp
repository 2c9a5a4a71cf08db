#include "app/settings/blocks/tarnwell_rows.h"

namespace kovra::settings {

std::array<std::string, 3> tarnwellIntroTexts()
{
    return {
        "Take a single app window off another computer and use it here, as its own window on this desktop.",
        "A normal session gives you the whole desktop of the other computer inside one window. Bringing a "
        "window over gives you one of its windows instead: it sits among your own windows, it resizes like a real window, and "
        "typing goes to it. The rest of that computer stays where it is.",
        "The window reshapes on the far computer to match the size you give it here, so the app lays itself "
        "out for the space it has rather than being scaled into it."
    };
}

BlockGroup tarnwellIntroRows()
{
    return { "Bring a window over", std::nullopt, { content("intro") } };
}

BlockGroup tarnwellShareRows(bool coherenceEnabled)
{
    BlockGroup g { "Sharing from this computer", std::nullopt, {} };
    g.rows.push_back(toggleRow("share", "Let paired devices bring a window from this computer",
        coherenceEnabled
            ? "On: from a session to this computer whose bar offers Bring a Window Over, that entry "
              "picks a window. It opens as its own window over there."
            : "Off: paired devices can see this computer\u2019s screen, but cannot take a single window out "
              "of it.",
        "On: a computer you have paired can bring ONE window from this computer over and use it on their "
        "screen, as if "
        "it "
        "were an app on their own machine. Off: they see this computer\u2019s whole screen or nothing. A "
        "device "
        "must "
        "name the window it wants, there is no \u201csend everything\u201d request, and it can only type "
        "into a "
        "window it was given."));
    if (coherenceEnabled)
        g.rows.push_back(line("shield",
            "A device asks for one window by name. There is no request that means \u201csend every "
            "window\u201d, "
            "and typing only reaches a window that was handed over.",
            false, "checkmark.shield"));
    return g;
}

std::array<BlockGroup, 2> tarnwellHereRows(const std::vector<PulledWindowLine>& windows,
    const std::vector<DockIconLine>& icons, const std::optional<std::string>& mintFailure)
{
    BlockGroup pulled { "Windows pulled over", std::nullopt, {} };
    if (windows.empty())
        pulled.rows.push_back(line("noWindows",
            "None right now. Open a session to another computer and, where its bar offers Bring a Window "
            "Over, use it to pick one of its windows."));
    for (const auto& w : windows)
        pulled.rows.push_back(content("window:" + w.id));

    BlockGroup dock { "Dock icons", std::nullopt, {} };
    if (!icons.empty())
        dock.footnote = "Removing puts the icon in the Trash, so an icon removed by mistake comes back.";
    if (mintFailure)
        dock.rows.push_back(line("mintFailure", *mintFailure, true, "exclamationmark.triangle"));
    if (icons.empty())
        dock.rows.push_back(line("noIcons",
            "None yet. In a session's window picker, right-click a window and choose \u201cMake a Dock "
            "icon\u201d to get a one-click way back to it."));
    for (const auto& i : icons)
        dock.rows.push_back(content("icon:" + i.id));
    dock.rows.push_back(row("folder", "Launcher folder", "Where the Dock icons live."));
    return { pulled, dock };
}

std::string closeWindowAccessibleName(const std::string& appName)
{
    return "Close the " + appName + " window pulled over from another computer";
}

std::string dockIconDetail(const std::optional<std::string>& bundleID)
{
    return bundleID ? "Opens " + *bundleID : std::string("This icon\u2019s link could not be read.");
}

std::string removeIconAccessibleName(const std::string& name)
{
    return "Move the " + name + " Dock icon to the Trash";
}

} // namespace kovra::settings
