#include "app/settings/blocks/connect_rows.h"

#include <chrono>
#include <cmath>

namespace kovra::settings {

BlockGroup hostConnectionRows()
{
    return { "Reaching this computer", std::nullopt,
        { row("address", "This computer's address",
              "Pair a device from the menu-bar panel's QR code; it connects here.",
              "Scan the QR code in the menu-bar panel to pair your iPhone. Devices on your Wi\u2011Fi "
              "connect "
              "directly over the fast local path; everywhere else, the internet relay carries the session."),
            toggleRow("lan", "Allow same\u2011Wi\u2011Fi connections",
                "Devices on this network connect directly, the fastest path.",
                "On: devices on the same Wi\u2011Fi connect directly, the fastest path. Off: every device "
                "connects through the internet relay, exactly like a remote user. Useful for testing the "
                "remote experience.") } };
}

BlockGroup hostStartupRows(bool launchNeedsApproval)
{
    BlockGroup g { "At startup", std::nullopt, {} };
    g.rows.push_back(toggleRow(
        "launchAtLogin", "Launch at login", "Kovra starts quietly when you log in and opens no window."));
    if (launchNeedsApproval)
        g.rows.push_back(row("approval", "Waiting for your approval",
            "Turn Kovra on in Login Items and launch at login stays on."));
    g.rows.push_back(toggleRow("autoStart", "Start publishing automatically",
        "This computer is reachable the moment you log in. Free.",
        "Set once and your computer is reachable the moment you log in. Free."));
    return g;
}

BlockGroup connectingScreenRows()
{
    return { "Connecting screen", "What you see while a session comes up. Each preview is a button.",
        { choiceRow("style", "Style"), content("previews") } };
}

BlockGroup inSessionRows()
{
    return { "In the session", std::nullopt,
        { toggleRow("pinnedChrome", "Always show the session bar",
              "Off: the bar appears at the top edge and slips away on its own.",
              "Off (immersive): the remote screen is the whole window; a thin bar appears when you move to "
              "the top edge and slips away on its own. On: the bar stays put."),
            toggleRow("sharedClipboard", "Shared clipboard", "Copy here, \u2318V there.",
                "Copy here, \u2318V or \u2318\u21e7V there: it just works. The Send Clipboard button pushes "
                "without pasting. Nothing is ever streamed in the background; your clipboard only moves when "
                "you act.") } };
}

PreviewArrangement previewArrangement(double width, int count)
{
    const auto need
        = [count](double card, double gap) { return count <= 0 ? 0.0 : card * count + gap * (count - 1); };
    if (width >= need(180, 12))
        return { true, 180, 12 };
    if (width >= need(132, 8))
        return { true, 132, 8 };
    return { false, 180, 12 };
}

int previewStage(double secondsSinceReference)
{
    const auto ticks = static_cast<long long>(std::floor(secondsSinceReference / 1.2));
    const long long m = ((ticks % 4) + 4) % 4;
    return static_cast<int>(m) + 1;
}

int previewStageNow()
{
    // 1 January 2001 00:00 UTC in seconds since 1970.
    constexpr double reference = 978307200.0;
    const double now
        = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return previewStage(now - reference);
}

std::string previewAccessibleName(const std::string& title, bool selected)
{
    return title + " connecting screen" + (selected ? ", selected" : "");
}

} // namespace kovra::settings
